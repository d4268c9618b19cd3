// The GM function list filled by subject: each fills the slots of its own operations. Connection,
// information, applications, containers and PINs are filled in gm_funlist.cpp; keys, signing and session
// keys, and files, objects and fingerprints in gm_funlist_keys_files.cpp (one file per owner, so the two
// halves change without touching each other); the operations the card does not offer in gm_not_offered.cpp.
#pragma once

#include "token/funclist/token_funclist.h"

namespace qe::gm {

void FillTokenOperations(BlkTokenFunListTag *list);
void FillAppOperations(BlkTokenFunListTag *list);
void FillPinOperations(BlkTokenFunListTag *list);
void FillKeyOperations(BlkTokenFunListTag *list);
void FillFileOperations(BlkTokenFunListTag *list);
// The operations that answer a fixed code (gm_not_offered.cpp).
void FillNotOfferedOperations(BlkTokenFunListTag *list);

}  // namespace qe::gm
