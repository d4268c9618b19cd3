// The GM function list filled by subject: each fills the slots of its own operations over the shared default
// that GMTokenGetFunList wrote first. Connection, information, applications, containers and PINs are filled
// in gm_funlist.cpp; keys, signing and session keys, and files, objects and fingerprints in
// gm_funlist_keys_files.cpp (one file per owner, so the two halves change without touching each other).
#pragma once

#include "token/funclist/token_funclist.h"

namespace qe::gm {

void FillTokenOperations(BlkTokenFunListTag *list);
void FillAppOperations(BlkTokenFunListTag *list);
void FillPinOperations(BlkTokenFunListTag *list);
void FillKeyOperations(BlkTokenFunListTag *list);
void FillFileOperations(BlkTokenFunListTag *list);

}  // namespace qe::gm
