// Text from outside decoded as Base64 (both alphabets) and Base32; decoded bytes encoded again, also as
// Base58, and Base64 checked to give the same bytes back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/asn1/qe_base_n.h"
#include "common/runtime/qe_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  const char *text = reinterpret_cast<const char *>(data);
  u32 len = static_cast<u32>(size);
  std::vector<u8> out((size + 3) / 4 * 3 + 1);
  for (auto decode : {QeBase64Decode, QeBase64UrlDecode}) {
    u32 n = decode(text, len, out.data());
    if (n == 0) continue;
    std::vector<char> again(n / 3 * 4 + 8);
    u32 chars = QeBase64Encode(out.data(), n, again.data(), static_cast<u32>(again.size()));
    std::vector<u8> back(chars);
    if (chars == 0 || QeBase64Decode(again.data(), chars, back.data()) != n ||
        std::memcmp(back.data(), out.data(), n) != 0) {
      __builtin_trap();
    }
    std::vector<char> b58(n * 2 + 2);
    u32 b58Len = static_cast<u32>(b58.size());
    QeBase58Encode(out.data(), n, b58.data(), &b58Len);
  }
  std::string zeroEnded(text, size);
  u32 need = 0;
  if (QeBase32Decode(zeroEnded.c_str(), nullptr, &need) == QE_OK) {
    std::vector<u8> bytes(need);
    QeBase32Decode(zeroEnded.c_str(), bytes.data(), &need);
  }
  return 0;
}
