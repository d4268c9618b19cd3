#include "vemora/facade/token_operations.h"

#include "vemora/foundation/wipe.h"
#include "vemora/monitor/monitor_exports.h"

namespace vemora {

bool UnavailableTokenOperations::judgeExistService() {
  unsigned char key[16];
  unsigned int length = 0;
  bool answered = VM_Prtcl_GetSessKey(key, &length) != 0;
  wipeMemory(key, sizeof key);
  return answered;
}

}  // namespace vemora
