// Answers of the token, outside data that reaches the library through the monitor service: the first byte
// picks the parser, the rest is the answer.
#include <cstddef>
#include <cstdint>

#include "vemora/token/token_command.h"
#include "vemora/token/vm_token_operations.h"
#include "vemora/transport/secure_messaging.h"

using namespace vemora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t *body = data + 1;
  uint32_t length = static_cast<uint32_t>(size - 1);
  ByteString answer(body, length);
  switch (data[0] % 5) {
    case 0: {
      // An enciphered SM answer under a key taken from its first 16 bytes.
      if (length < 16) break;
      uint8_t plain[1024];
      smUnwrap(body + 16, length - 16, plain, sizeof plain, body);
      break;
    }
    case 1: {
      VMTokenInfo info;
      info.parse(answer);
      break;
    }
    case 2: derTotalLength(answer); break;
    case 3: {
      ByteString names;
      copyNameList(body, length, length > 0 ? body[0] % 8 : 0, names);
      break;
    }
    default: hexToBytes(reinterpret_cast<const char *>(body), length); break;
  }
  return 0;
}
