// SKF blobs from outside callers: SM2 cipher blobs of any claimed length, token cipher texts of any length,
// and key blobs of any BitLen, each read only as far as the bytes handed in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "slot/skf/skf_convert.h"

using namespace qe::skf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The input as a caller's ECCCIPHERBLOB of exactly `size` bytes.
  if (size >= sizeof(ECCCIPHERBLOB) - 1) {
    std::vector<uint8_t> blob(data, data + size);
    const auto *cipher = reinterpret_cast<const ECCCIPHERBLOB *>(blob.data());
    u32 len = 0;
    if (SkfEccCipher2SlotSm2Cipher(cipher, blob.size(), nullptr, &len) == 0) {
      std::vector<uint8_t> out(len);
      SkfEccCipher2SlotSm2Cipher(cipher, blob.size(), out.data(), &len);
    }
  }
  // The input as the token's C1 C3 C2, into a blob with room for a cipher of at most 64 bytes.
  {
    std::vector<uint8_t> room(offsetof(ECCCIPHERBLOB, Cipher) + 64);
    SlotSm2Cipher2SkfEccCipher(data, static_cast<u32>(size), reinterpret_cast<ECCCIPHERBLOB *>(room.data()),
                               room.size());
  }
  // The input as key blobs (padded with zeros to the blob's size).
  {
    std::vector<uint8_t> padded(sizeof(RSAPRIVATEKEYBLOB), 0);
    std::memcpy(padded.data(), data, size < padded.size() ? size : padded.size());
    auto key = std::make_unique<BlkAsymKeyTag>();
    for (u32 isPrivate = 0; isPrivate < 2; ++isPrivate) {
      if (SkfAsymmKey2SlotAsymmKey(padded.data(), kSkfFamilyRsa, isPrivate, key.get()) == 0) {
        RSAPRIVATEKEYBLOB back;
        SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilyRsa, isPrivate, &back);
      }
      if (SkfAsymmKey2SlotAsymmKey(padded.data(), kSkfFamilySm2, isPrivate, key.get()) == 0) {
        ECCPUBLICKEYBLOB back;
        SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilySm2, isPrivate, &back);
      }
    }
    // The input as a key record from the token side (type and length words first).
    std::memset(key.get(), 0, sizeof *key);
    std::memcpy(key.get(), data, size < sizeof *key ? size : sizeof *key);
    RSAPRIVATEKEYBLOB out;
    SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilyRsa, 1, &out);
    SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilySm2, 0, &out);
  }
  return 0;
}
