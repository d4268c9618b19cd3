// The GM family's token operations as the slot layer reaches them: through the family's function list.
#pragma once

#include "token/funclist/token_funclist.h"

QE_API u32 GMTokenGetFunList(BlkTokenFunListTag *list);
