// The GM wrapped key-pair blob: its lengths come from outside, so every malformed form is refused before any
// part of it is used; and the KSPA path's algorithm check.
#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/qe_asym_key.h"
#include "token/shared/slot_key_records.h"
#include "slot/pkcs11/pkcs_platform_hooks.h"
#include "tests/pkcs11/attribute_list_builder.h"

namespace talv::pkcs11_testing {
namespace {

// Appends the low byte first: 0x10007 becomes 07 00 01 00.
void Le32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// version, wrapping mechanism, symmetric mechanism, L1 + wrapped key, L2 + enciphered part.
Bytes Blob(uint16_t version, uint32_t wrapping, uint32_t l1, uint32_t l2, uint32_t symmetric = 0x10007) {
  // The fixed fields take 2+4+4+4 = 14 bytes, so the wrapped key starts at 14, L2 at 14+L1 and the
  // enciphered part at 18+L1.
  Bytes b = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8)};
  Le32(b, wrapping);
  Le32(b, symmetric);
  Le32(b, l1);
  b.insert(b.end(), l1, 0xAA);
  Le32(b, l2);
  // Each byte holds its own index, so a test can tell from a value which offset it was taken from.
  for (uint32_t i = 0; i < l2; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(GmWrappedKeyBlob, MalformedBlobsAreRefusedBeforeUse) {
  struct Case {
    const char *name;
    Bytes blob;
    u32 rc;
  };
  Bytes oneMore = Blob(1, 1, 128, 40);
  // This makes 187 bytes where the lengths add up to 18+128+40 = 186; the case that drops two
  // bytes from it has 185.
  oneMore.push_back(0);
  Bytes hugeL1 = Blob(1, 1, 128, 40);
  // L1 sits at offset 10, behind the version and the two mechanisms.
  hugeL1[10] = hugeL1[11] = hugeL1[12] = hugeL1[13] = 0xFF;
  Bytes wrappingL2 = Blob(1, 0x10001, 16, 100);
  // 16 + 0xFFFFFFFF + 18 comes to 33 in 32 bits, while the blob really has 134 bytes.
  std::memset(wrappingL2.data() + 14 + 16, 0xFF, 4);  // L1 + L2 + 18 wraps in 32 bits
  // Lengths that contradict the blob's size, or leave no room for a key and the point, give 0x112;
  // a wrong version, mechanism or RSA key length gives 0x110.
  const Case cases[] = {
      {"18 bytes", Bytes(18, 0), 0x112},
      {"version 2", Blob(2, 1, 128, 40), 0x110},
      {"one byte more than L1 + L2 + 18", oneMore, 0x112},
      {"one byte less", Bytes(oneMore.begin(), oneMore.end() - 2), 0x112},
      {"L1 beyond the blob", hugeL1, 0x112},
      {"L2 that wraps the total", wrappingL2, 0x112},
      {"RSA wrapped key of 100 bytes", Blob(1, 1, 100, 40), 0x110},
      {"unknown wrapping mechanism", Blob(1, 3, 128, 40), 0x110},
      {"symmetric mechanism other than SM4 ECB", Blob(1, 1, 128, 40, 0x10008), 0x110},
      {"SM2 part of 64 bytes: no key in front of the point", Blob(1, 0x10001, 113, 64), 0x112},
      {"SM2 part shorter than the point", Blob(1, 0x10001, 113, 10), 0x112},
  };
  for (const Case &c : cases) {
    std::vector<u8> blob(c.blob);  // exactly its size, so that ASan sees any read past it
    BlkCntEnvelopeTag envelope{};
    BlkAsymKeyTag key{};
    bool withKey = false;
    EXPECT_EQ(qe::pkcs11::ParseGmWrappedKeyBlob(blob.data(), static_cast<u32>(blob.size()), &envelope, &key, &withKey),
              c.rc)
        << c.name;
  }
}

TEST(GmWrappedKeyBlob, WellFormedBlobsBecomeEnvelopes) {
  struct Case {
    u32 wrapping, l1, l2;
    u32 code, keyPairLen;
    bool withKey;
  };
  // RSA wrapped keys of 128, 256 and 512 bytes map to codes 0, 1 and 2. With SM2 the last 64 of
  // the 112 bytes are the public point, which leaves 48 for the key pair.
  const Case cases[] = {
      {1, 128, 40, 0, 40, false}, {1, 256, 40, 1, 40, false}, {1, 512, 40, 2, 40, false},
      {0x10001, 113, 112, 128, 48, true},
  };
  for (const Case &c : cases) {
    const Bytes blob = Blob(1, c.wrapping, c.l1, c.l2);
    BlkCntEnvelopeTag envelope{};
    BlkAsymKeyTag key{};
    bool withKey = false;
    ASSERT_EQ(qe::pkcs11::ParseGmWrappedKeyBlob(blob.data(), static_cast<u32>(blob.size()), &envelope, &key, &withKey),
              0u);
    EXPECT_EQ(envelope.selector, 8u);
    EXPECT_EQ(envelope.wrapAlgorithm, c.code);
    // The envelope points into the blob and copies nothing, so the blob has to outlive it.
    EXPECT_EQ(envelope.wrappedKey, blob.data() + 14);
    EXPECT_EQ(envelope.wrappedKeyLen, c.l1);
    EXPECT_EQ(envelope.keyPair, blob.data() + 18 + c.l1);
    EXPECT_EQ(envelope.keyPairLen, c.keyPairLen);
    EXPECT_EQ(withKey, c.withKey);
    if (c.withKey) {
      EXPECT_EQ(key.type, 2u);
      // X starts at index 112-64 = 48, and the last byte of Y is index 111.
      EXPECT_EQ(key.body.sm2.x[0], 48) << "the last 64 bytes: X then Y";
      EXPECT_EQ(key.body.sm2.y[31], 111);
    }
  }
}

TEST(KspaImport, OnlyRsaAndSm2KeysAreImported) {
  const u8 blob[8] = {};
  // The zeroed blob is no envelope either, so 0x63 shows that the algorithm is checked first.
  EXPECT_EQ(PlatformPkcsImportKeyPairKSPA(1, 3, 1, 1, blob, sizeof blob), 0x63u);
  EXPECT_NE(PlatformPkcsImportKeyPairKSPA(1, 1, 1, 1, blob, sizeof blob), 0u) << "not an envelope";
}

}  // namespace
}  // namespace talv::pkcs11_testing
