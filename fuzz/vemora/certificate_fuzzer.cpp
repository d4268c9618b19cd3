// Certificates read from the token are outside data: the parser must refuse any malformed one without
// reading outside its input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vemora/asn1/x509_certificate.h"
#include "vemora/facade/ukey_manager.h"

using namespace vemora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteString der(data, static_cast<u32>(size));
  std::string texts[5];
  VMUkeyManager::parseCert(der, texts[0], texts[1], texts[2], texts[3], texts[4]);
  X509Certificate pieces;
  pieces.parse(data, static_cast<u32>(size / 2));
  pieces.parse(data + size / 2, static_cast<u32>(size - size / 2));
  return 0;
}
