/*
 * Sends the fallback object's service check to VMSecureTransport, its one answer that isn't fixed.
 */
#include "vemora/facade/token_operations.h"

#include "vemora/transport/secure_transport.h"

namespace vemora {

bool UnavailableTokenOperations::judgeExistService() { return VMSecureTransport::judgeExistService(); }

}  // namespace vemora
