/*
 * Checks the translation between dotted OID text, its DER form and the library's numbers for
 * algorithm class, hash, cipher and mode. Most tests walk a table and print the row's OID or bytes
 * on failure. OidNode encodes a text and parses the result into a node, so the tests that map
 * nodes to numbers also depend on the encoder checked first, and they must free each node with
 * QeBerTreeFree. The last test writes a list file into the build folder, compares it with a stored
 * copy and removes it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/hex.h"

using asn1_test::Bytes;
using asn1_test::Hex;
using asn1_test::ToHex;

namespace {

struct OidCase {
  const char *text;
  const char *der;  // NULL: refused with 0xE0600003
};

// Texts that encode, and the text each element decodes back to.
const OidCase kOids[] = {
    {"1.2", "06 01 2A"},
    {"2.16.840.1.101.3.4.2.1", "06 09 60 86 48 01 65 03 04 02 01"},
    {"1.2.128", "06 03 2A 81 00"},
    {"1.2.2147483647", "06 06 2A 87 FF FF FF 7F"},
    {"0.39", "06 01 27"},
    {"2.999.3", "06 03 88 37 03"},
    {"2.100", "06 02 81 34"},  // 180 takes two bytes; one byte would wrap
    {"2.25.4294967296", "06 06 69 90 80 80 80 00"},
    {"1.2.840.113549.1.1.11", "06 09 2A 86 48 86 F7 0D 01 01 0B"},
};

BlkBerNodeTag *OidNode(const char *text) {
  u8 der[140];
  u32 len = 0;
  if (QeDerOidStr2Hex(text, der, &len) != QE_OK) return nullptr;
  BlkBerNodeTag *node = nullptr;
  QeBerTreeDeflat(der, len, &node);
  return node;
}

TEST(OidText, EncodesAndDecodesByTheStandardRules) {
  for (const auto &c : kOids) {
    u8 der[140];
    u32 len = 0;
    ASSERT_EQ(QeDerOidStr2Hex(c.text, der, &len), QE_OK) << c.text;
    // The first two arcs share one value, 40 * first + second: 1.2 gives 42 = 2A and 2.999 gives
    // 1079 = 88 37. Values go in groups of seven bits, with the high bit set on each byte but the
    // last.
    EXPECT_EQ(ToHex(der, len), c.der) << c.text;
    char text[kOidTextRoom];
    // No length is passed, so the decoder takes it from the DER header.
    ASSERT_EQ(QeDerOidHex2Str(der, text, sizeof(text)), QE_OK) << c.text;
    EXPECT_STREQ(text, c.text);
  }
}

TEST(OidText, RefusesWhatItCannotEncodeExactly) {
  // Some of these would collide with other OIDs if encoded: 3.1 would give 121, the value of 2.41,
  // and 1.40 would give 80, the value of 2.0.
  const char *bad[] = {
      "1", "1.", "1..2", "3.1", "1.40", "a.b", "1.2.", "1.2.-3", "",
      "1.2.99999999999999999999999",
      // 64 characters: refused rather than cut to a different OID.
      "1.2.840.113549.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1",
  };
  for (const char *text : bad) {
    u32 len = 0;
    // A null output asks for the length alone, and the text is checked even then.
    EXPECT_EQ(QeDerOidStr2Hex(text, nullptr, &len), QE_ERR_INVALID_DATA) << text;
  }
  u32 len = 0;
  EXPECT_EQ(QeDerOidStr2Hex("1.2.840.113549.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.", nullptr, &len),
            QE_ERR_INVALID_DATA);
  EXPECT_EQ(QeDerOidStr2Hex("1.2.840.113549.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.11", nullptr, &len),
            QE_OK);
  // Header, the six bytes of 1.2.840.113549, 23 arcs of 1 and the final 11.
  EXPECT_EQ(len, 2u + 6u + 23u + 1u);
}

TEST(OidText, DecodingChecksItsInputAndItsRoom) {
  struct {
    const char *value;
    // Counts the terminating null: 1.2.840 has 7 characters, so 7 is too small and 8 fits.
    u32 room;
    u32 rc;
    const char *text;
  } cases[] = {
      {"2A 86", 64, QE_ERR_INVALID_DATA, ""},  // unterminated sub-identifier
      {"2A 86 48", 64, QE_OK, "1.2.840"},
      {"2A 86 48", 7, QE_ERR_BUFFER_TOO_SMALL, ""},
      {"2A 86 48", 8, QE_OK, "1.2.840"},
      {"69 83 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 7F", 64, QE_OK,
       "2.25.340282366920938463463374607431768211455"},
  };
  for (const auto &c : cases) {
    // The last row needs more than 64-bit arithmetic: 69 is 105 = 80 + 25, hence 2.25, and the
    // other 19 bytes hold 2^128 - 1.
    Bytes value = Hex(c.value);
    char out[64];
    EXPECT_EQ(QeDerOidHexValue2Str(value.data(), static_cast<u32>(value.size()), out, c.room), c.rc) << c.value;
    // Checked on failure too: out is uninitialised, so the decoder must leave an empty string
    // there and no partial text.
    EXPECT_STREQ(out, c.text) << c.value;
  }
  Bytes notOid = Hex("04 01 2A");
  char out[16];
  // The content is a valid 1.2; only the OCTET STRING tag is wrong.
  EXPECT_EQ(QeDerOidHex2Str(notOid.data(), out, sizeof(out)), QE_ERR_INVALID_DATA);
}

struct AlgCase {
  const char *oid;
  u32 rc;
  u32 algClass;
  u32 hash;
};

// Class 3 is an elliptic-curve OID that names no curve; 257 to 261 and 273 to 275 name one. Hash
// is 0 where the OID states none. ecdsa-with-SHA512, 1.2.840.10045.4.3.4, is accepted while its
// neighbour ending in 5 is refused.
TEST(AlgId, MapsSignatureHashAndCurveOids) {
  const AlgCase cases[] = {
      {"1.2.840.113549.1.1.1", QE_OK, 1, 0},
      {"1.3.14.3.2.26", QE_OK, 0, 0x80000002},
      {"1.2.156.10197.1.301.3", QE_OK, 2, 0},
      {"1.2.156.10197.1.401", QE_OK, 0, 0x80000006},
      {"1.3.14.3.2.29", QE_OK, 1, 0x80000002},
      {"1.2.840.113549.1.1.4", QE_OK, 1, 0x80000001},
      {"1.2.840.113549.1.1.13", QE_OK, 1, 0x80000005},
      {"1.2.156.10197.1.501", QE_OK, 2, 0x80000006},
      {"1.2.156.10197.1.504", QE_OK, 1, 0x80000006},
      {"1.3.6.1.4.1.4929.1.7", QE_OK, 4, 0},
      {"1.2.840.113549.2.5", QE_OK, 1, 0x80000001},
      {"2.16.840.1.101.3.4.2.3", QE_OK, 0, 0x80000005},
      {"1.2.840.10045.2.1", QE_OK, 3, 0},
      {"1.3.132.0.31", QE_OK, 273, 0},
      {"1.2.840.10045.3.1.1", QE_OK, 257, 0},
      {"1.3.132.0.32", QE_OK, 274, 0},
      {"1.3.132.0.33", QE_OK, 258, 0},
      {"1.3.132.0.10", QE_OK, 275, 0},
      {"1.2.840.10045.3.1.7", QE_OK, 259, 0},
      {"1.3.132.0.34", QE_OK, 260, 0},
      {"1.3.132.0.35", QE_OK, 261, 0},
      {"1.2.840.10045.4.1", QE_OK, 3, 0x80000002},
      {"1.2.840.10045.4.3.4", QE_OK, 3, 0x80000005},
      {"1.2.840.10045.4.3.5", QE_ERR_INVALID_DATA, 0, 0},
      {"1.2.840.113549.1.1.10", QE_ERR_INVALID_DATA, 0, 0},
  };
  for (const auto &c : cases) {
    BlkBerNodeTag *node = OidNode(c.oid);
    ASSERT_NE(node, nullptr) << c.oid;
    u32 algClass = 0xDEAD, hash = 0xDEAD;
    EXPECT_EQ(QeDerOid2QeAlgId(node, &algClass, &hash), c.rc) << c.oid;
    if (c.rc == QE_OK) {
      EXPECT_EQ(algClass, c.algClass) << c.oid;
      EXPECT_EQ(hash, c.hash) << c.oid;
    }
    QeBerTreeFree(node);
  }
}

TEST(AlgId, MapsPbeAndCipherOids) {
  struct {
    const char *oid;
    // Mode is 0 for the ECB OIDs, such as 2.16.840.1.101.3.4.1.1, and 1 for the others. Plain
    // cipher OIDs name no hash and give 0.
    u32 hash, symm, mode;
  } cases[] = {
      {"1.2.840.113549.1.12.1.1", 0x80000002, 2048, 1}, {"1.2.840.113549.1.12.1.2", 0x80000002, 4096, 1},
      {"1.2.840.113549.1.12.1.3", 0x80000002, 4, 1},    {"1.2.840.113549.1.12.1.4", 0x80000002, 2, 1},
      {"1.2.840.113549.1.12.1.5", 0x80000002, 8192, 1}, {"1.2.840.113549.1.5.11", 0x80000002, 8192, 1},
      {"1.2.840.113549.1.12.1.6", 0x80000002, 32768, 1}, {"1.2.840.113549.1.5.3", 0x80000001, 1, 1},
      {"1.2.840.113549.1.5.6", 0x80000001, 8192, 1},    {"1.2.840.113549.1.5.10", 0x80000002, 1, 1},
      {"2.16.840.1.101.3.4.1.2", 0, 8, 1},              {"2.16.840.1.101.3.4.1.1", 0, 8, 0},
      {"2.16.840.1.101.3.4.1.22", 0, 16, 1},            {"2.16.840.1.101.3.4.1.21", 0, 16, 0},
      {"2.16.840.1.101.3.4.1.41", 0, 32, 0},            {"2.16.840.1.101.3.4.1.42", 0, 32, 1},
      {"1.3.14.3.2.6", 0, 1, 0},                        {"1.3.14.3.2.7", 0, 1, 1},
      {"1.2.840.113549.3.7", 0, 4, 1},
  };
  for (const auto &c : cases) {
    BlkBerNodeTag *node = OidNode(c.oid);
    u32 hash = 7, symm = 7, mode = 7;
    ASSERT_EQ(QeDerOid2PBEQeAlgId(node, &hash, &symm, &mode), QE_OK) << c.oid;
    EXPECT_EQ(hash, c.hash) << c.oid;
    EXPECT_EQ(symm, c.symm) << c.oid;
    EXPECT_EQ(mode, c.mode) << c.oid;
    QeBerTreeFree(node);
  }
  BlkBerNodeTag *node = OidNode("1.2.3");
  u32 mode = 7;
  EXPECT_EQ(QeDerOid2PBEQeAlgId(node, nullptr, nullptr, &mode), QE_ERR_INVALID_DATA);
  // An unknown OID still sets mode to 1, so the return code, not the outputs, tells success; the
  // other two outputs may be null.
  EXPECT_EQ(mode, 1u);
  QeBerTreeFree(node);
}

TEST(AlgId, AlgorithmIdentifiersWithCurveParameters) {
  struct {
    const char *der;
    u32 rc;
    u32 algClass;
    u32 rc2;  // the stricter form that requires the curve
  } cases[] = {
      {"30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07", QE_OK, 259, QE_OK},
      {"30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D", QE_OK, 2, QE_OK},
      {"30 0B 06 07 2A 86 48 CE 3D 02 01 05 00", QE_OK, 3, QE_ERR_INVALID_DATA},
      {"30 10 06 07 2A 86 48 CE 3D 02 01 06 05 2B 81 04 00 63", QE_ERR_INVALID_DATA, 0, QE_ERR_INVALID_DATA},
      {"30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00", QE_OK, 1, QE_OK},
      {"30 00", QE_ERR_INVALID_DATA, 0, QE_ERR_INVALID_DATA},
  };
  for (const auto &c : cases) {
    Bytes der = Hex(c.der);
    BlkBerNodeTag *node = nullptr;
    ASSERT_EQ(QeBerTreeDeflat(der.data(), static_cast<u32>(der.size()), &node), QE_OK) << c.der;
    u32 algClass = 0, hash = 0;
    // A curve in the parameters refines the class: id-ecPublicKey gives 3 alone, 259 with P-256
    // and 2 with the SM2 curve. An unknown curve is an error and does not fall back to 3.
    EXPECT_EQ(QeDerGetAlgIdFromAlgSequence(node, &algClass, &hash), c.rc) << c.der;
    if (c.rc == QE_OK) {
      EXPECT_EQ(algClass, c.algClass) << c.der;
    }
    EXPECT_EQ(QeDerGetAsymAlgIdFromSequence(der.data(), static_cast<u32>(der.size()), &algClass), c.rc2) << c.der;
    QeBerTreeFree(node);
  }
  Bytes truncated = Hex("30 0D 06 09 2A 86 48");
  u32 algClass = 0;
  EXPECT_EQ(QeDerGetAsymAlgIdFromSequence(truncated.data(), static_cast<u32>(truncated.size()), &algClass),
            QE_ERR_INVALID_DATA);
}

TEST(AlgId, EncodesAlgorithmIdentifiers) {
  u32 len = 0;
  ASSERT_EQ(QeDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, nullptr, &len), QE_OK);
  // 2 header bytes, 11 for the OID and 2 for the NULL written when no parameters are given.
  EXPECT_EQ(len, 15u);
  u8 out[32];
  u32 small = 14;
  EXPECT_EQ(QeDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, out, &small), QE_ERR_BUFFER_TOO_SMALL);
  // A failed call reports the needed length, so the caller can retry.
  EXPECT_EQ(small, 15u);
  ASSERT_EQ(QeDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, out, &len), QE_OK);
  EXPECT_EQ(ToHex(out, len), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
  Bytes curve = Hex("06 08 2A 81 1C CF 55 01 82 2D");
  // len is the room on entry and the size on return, so it must be raised from 15 before the
  // 21-byte result.
  len = sizeof(out);
  ASSERT_EQ(QeDerEncodeAlg("1.2.840.10045.2.1", curve.data(), static_cast<u32>(curve.size()), out, &len), QE_OK);
  EXPECT_EQ(ToHex(out, len), "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D");
  EXPECT_EQ(QeDerEncodeAlg("1", nullptr, 0, out, &len), QE_ERR_INVALID_DATA);
}

TEST(AlgId, SignatureOidTextForClassAndHash) {
  // Curves 259 to 261 share the ECDSA OIDs; hash 0 gives their bare prefix. Classes 0, 3 and 4
  // give the OID of the hash alone. An unknown hash fails with a different code for class 0 than
  // for 1 and 2.
  struct {
    u32 algClass, hash, rc;
    const char *oid;
  } cases[] = {
      {2, 0, QE_OK, "1.2.156.10197.1.301.1"},
      {2, 0x80000006, QE_OK, "1.2.156.10197.1.501"},
      {2, 0x80000003, QE_ERR_INVALID_PARAM, ""},
      {1, 0, QE_OK, "1.2.840.113549.1.1.1"},
      {1, 0x80000001, QE_OK, "1.2.840.113549.1.1.4"},
      {1, 0x80000002, QE_OK, "1.2.840.113549.1.1.5"},
      {1, 0x80000003, QE_OK, "1.2.840.113549.1.1.11"},
      {1, 0x80000004, QE_OK, "1.2.840.113549.1.1.12"},
      {1, 0x80000005, QE_OK, "1.2.840.113549.1.1.13"},
      {1, 0x80000006, QE_OK, "1.2.156.10197.1.504"},
      {1, 0x80000008, QE_ERR_INVALID_PARAM, ""},
      {259, 0, QE_OK, "1.2.840.10045.4.3"},
      {260, 0x80000002, QE_OK, "1.2.840.10045.4.1"},
      {261, 0x80000005, QE_OK, "1.2.840.10045.4.3.4"},
      {0, 0x80000002, QE_OK, "1.3.14.3.2.26"},
      {3, 0x80000003, QE_OK, "2.16.840.1.101.3.4.2.1"},
      {4, 0x80000006, QE_OK, "1.2.156.10197.1.401"},
      {0, 0x80000008, QE_ERR_NOT_FOUND, ""},
  };
  for (const auto &c : cases) {
    char out[64] = "x";
    EXPECT_EQ(QeAlgId2StrOid(c.algClass, c.hash, out, sizeof(out)), c.rc) << c.algClass << "/" << c.hash;
    if (c.rc == QE_OK) {
      EXPECT_STREQ(out, c.oid);
    }
  }
  char small[10];
  EXPECT_EQ(QeAlgId2StrOid(1, 0, small, sizeof(small)), QE_ERR_BUFFER_TOO_SMALL);
  // A 20-character OID must not be cut to fit, as the shortened text would name another one.
  EXPECT_STREQ(small, "");
}

TEST(AlgOidList, WritesTheGoldenTable) {
  std::string path = std::string(TALV_BINARY_DIR) + "/alg_oid_list.txt";
  ASSERT_EQ(QeBuildAlgOidList(path.c_str()), QE_OK);
  std::ifstream produced(path, std::ios::binary);
  std::stringstream a;
  a << produced.rdbuf();
  std::ifstream golden(std::string(TALV_SOURCE_DIR) + "/tests/common/asn1/data/alg_oid_list.txt", std::ios::binary);
  std::stringstream b;
  b << golden.rdbuf();
  EXPECT_EQ(a.str(), b.str());
  std::remove(path.c_str());
  EXPECT_EQ(QeBuildAlgOidList("/nonexistent-dir/x"), 0xE0600015u);
  char code[9];
  u8 bytes[] = {0x06, 0xAB};
  // Four characters per byte: 2 * 4 = 8, and code needs a ninth for the null.
  EXPECT_EQ(QeHex2Code(bytes, 2, code), 8u);
  EXPECT_STREQ(code, "\\x06\\xAB");
}

}  // namespace
