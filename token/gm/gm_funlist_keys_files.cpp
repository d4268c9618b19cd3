// The GM function-list slots of keys, signing and session keys (slots 47 to 63, 95 to 107, 112) and of files,
// objects and fingerprints (slots 77 to 94, 104 to 111, 116 to 123). They keep the shared default until
// those operations are part of the build.
#include "token/gm/gm_funlist_parts.h"

namespace qe::gm {

void FillKeyOperations(BlkTokenFunListTag *) {}

void FillFileOperations(BlkTokenFunListTag *) {}

}  // namespace qe::gm
