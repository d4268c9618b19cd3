// Card answers the Fat family parses: key blocks, the allocation-table header and the device-signature TLVs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "token/fat/cos_commands.h"
#include "token/fat/fat_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const u8 kind = data[0] % 3;
  const u8 *p = data + 1;
  const u32 n = static_cast<u32>(size - 1);
  if (kind == 0) {
    BlkAsymKeyTag key;
    if (PubKeyFromCos(p, n, &key) == 0 && n > 8) PriKeyFromCos(p + n / 2, n - n / 2, &key);
  } else if (kind == 1) {
    std::vector<u8> header(225, 0);
    std::memcpy(header.data(), p, n < 225 ? n : 225);
    BlkFatLayoutTag layout;
    if (qe::fat::LayoutFromHeader(header.data(), &layout) == 0) {
      // Everything the layout names must fit the block it sizes.
      if (layout.end > layout.total || layout.region2 + layout.r2 > layout.total) __builtin_trap();
    }
  } else {
    u8 a[8], b[16], c[4];
    u32 al = sizeof a, bl = sizeof b, cl = sizeof c;
    BlkCosDevSigOutTag out{{a, b, c}, {&al, &bl, &cl}};
    qe::fat::ParseDeviceSignatureAnswer(p, n, &out);
  }
  return 0;
}
