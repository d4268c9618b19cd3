// Initial-PIN blocks as callers hand them to the token initialisation: deciphered and unpadded under a key,
// then (masked form) unmasked four bytes at a time. Neither may read or write outside the block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/MatrixCrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kKey = 16, kMatrix = 8;
  if (size < kKey + kMatrix || size > 4096) return 0;
  const std::vector<uint8_t> key(data, data + kKey);
  const std::vector<uint8_t> matrix(data + kKey, data + kKey + kMatrix);
  const std::vector<uint8_t> block(data + kKey + kMatrix, data + size);  // exactly the block, nothing beyond
  std::vector<uint8_t> plain(block.size());
  Tokra::u32 plainLength = 0;
  const Tokra::u32 length = static_cast<Tokra::u32>(block.size());
  if (Tokra::InitialPinDecipher(key.data(), block.data(), length, plain.data(), &plainLength) == 1 &&
      plainLength > block.size())
    __builtin_trap();
  for (size_t at = 0; at + 4 <= block.size(); at += 4) Tokra::CMatrixCrypt::DecryptByte(block.data() + at, matrix.data());
  try {
    Tokra::FullPinBuff(block.data(), length, Tokra::PAD_USER_PIN);
  } catch (const LGN::CLgnException&) {
  }
  return 0;
}
