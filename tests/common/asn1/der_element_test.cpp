/*
 * Table-driven checks of the DER element layer: hex text becomes bytes, one call encodes or reads
 * them, and the result is compared as hex text or as a length. The encoder returns the number of
 * octets written, with 0 as its refusal. The readers work on a cursor and a count of bytes
 * remaining, so the checks also follow how far a call moves the cursor, on refusals as well as on
 * success.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/asn1/qe_der.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/hex.h"

using asn1_test::Bytes;
using asn1_test::Hex;
using asn1_test::ToHex;

namespace {

struct EncodeCase {
  const char *name;
  u32 tag;
  const char *value;  // hex, or OID text for tag 6; NULL: no value
  u32 len;            // used when value is NULL
  const char *expected;  // NULL: refused
};

TEST(DerEncode, OneElementPerTagRule) {
  const EncodeCase cases[] = {
      {"integer minimised", 2, "00 00 80", 0, "02 02 00 80"},
      {"integer zero", 2, "00 00", 0, "02 01 00"},
      {"integer small", 2, "05", 0, "02 01 05"},
      {"bit string", 3, "FF", 0, "03 02 00 FF"},
      {"oid", 6, "1.2.840.113549", 0, "06 06 2A 86 48 86 F7 0D"},
      {"null", 5, nullptr, 0, "05 00"},
      {"null with a length", 5, nullptr, 1, nullptr},
      {"two-octet tag", 0x9F21, "AA", 0, "9F 21 01 AA"},
      {"not a two-octet tag", 0x1234, "AA", 0, nullptr},
      {"bad oid text", 6, "1", 0, nullptr},
      {"oid with arc 3", 6, "3.1", 0, nullptr},
  };
  for (const auto &c : cases) {
    Bytes value;
    const u8 *v = nullptr;
    u32 len = c.len;
    // OID text goes in as a plain C string with length 0, so the encoder has to find its end by
    // itself. Other values are hex and carry their real length.
    if (c.value != nullptr && c.tag == 6) {
      v = reinterpret_cast<const u8 *>(c.value);
      len = 0;
    } else if (c.value != nullptr) {
      value = Hex(c.value);
      v = value.data();
      len = static_cast<u32>(value.size());
    }
    u8 out[64] = {};
    u32 n = QeDerEncode(c.tag, v, len, out);
    if (c.expected == nullptr) {
      EXPECT_EQ(n, 0u) << c.name;
    } else {
      EXPECT_EQ(ToHex(out, n), c.expected) << c.name;
    }
  }
}

TEST(DerEncode, LengthFieldsAndLimits) {
  Bytes value(70000, 0x11);
  Bytes out(70010);
  u32 n = QeDerEncode(4, value.data(), 200, out.data());
  // 1 tag octet, 2 length octets (81 C8) and 200 value octets make 203.
  EXPECT_EQ(n, 203u);
  EXPECT_EQ(ToHex(out.data(), 3), "04 81 C8");
  n = QeDerEncode(4, value.data(), 300, out.data());
  EXPECT_EQ(ToHex(out.data(), 4), "04 82 01 2C");
  // A length above 65,535 has no room in the two-octet field: refused instead of cut.
  EXPECT_EQ(QeDerEncode(4, value.data(), 70000, out.data()), 0u);
  // Output overlapping the value: the value is moved before the header is written.
  std::memcpy(out.data(), value.data(), 9000);
  out[0] = 0x80;
  // The 0x80 in front has its top bit set, so an INTEGER needs a 00 before it: 9001 content octets
  // (0x2329) plus a 4-octet header give 9005. The last value octet moves from index 8999 to 9004.
  n = QeDerEncode(2, out.data(), 9000, out.data());
  ASSERT_EQ(n, 9005u);
  EXPECT_EQ(ToHex(out.data(), 6), "02 82 23 29 00 80");
  EXPECT_EQ(out[9004], 0x11);
  EXPECT_EQ(QeDerEncode(4, value.data(), 4, nullptr), 0u);
}

TEST(DerHeader, ElementLengthsAndSkips) {
  u32 field = 0;
  Bytes data = Hex("30 82 01 00");
  // The buffer holds just the header, so the length must come from the header alone: 4 octets plus
  // 0x0100 = 256 make 260. The field count of 3 covers 82 01 00, without the tag.
  EXPECT_EQ(QeDerGetElementLen(data.data(), &field), 260u);
  EXPECT_EQ(field, 3u);
  data = Hex("02 85 01 00 00 00 00");
  EXPECT_EQ(QeDerGetElementLen(data.data(), nullptr), 0u);

  data = Hex("02 01 07 04 02 AA BB");
  const u8 *p = data.data();
  u32 remaining = static_cast<u32>(data.size());
  // A tag mismatch must leave the cursor and count alone, because the next skip starts from the
  // same place: 7 bytes less the 3 of 02 01 07 leave 4.
  EXPECT_EQ(QeDerSkipTlv(&p, &remaining, 4), QE_ERR_INVALID_DATA);
  ASSERT_EQ(QeDerSkipTlv(&p, &remaining, 2), QE_OK);
  EXPECT_EQ(remaining, 4u);
  u16 tag = 0;
  u32 valueLen = 0, headerLen = 0;
  ASSERT_EQ(QeDerGetTagAndLen(p, remaining, &tag, &valueLen, &headerLen), QE_OK);
  EXPECT_EQ(tag, 4);
  EXPECT_EQ(valueLen, 2u);
  EXPECT_EQ(QeDerGetTagAndLen(p, 3, &tag, &valueLen, &headerLen), QE_ERR_INVALID_DATA);
  EXPECT_EQ(QeDerGetTagAndLen(p, 0, &tag, &valueLen, &headerLen), QE_ERR_INVALID_PARAM);
}

TEST(DerBigInt, StripsLeadingZerosAndAdvances) {
  struct {
    const char *data;
    u32 room;
    u32 rc;
    const char *value;
    u32 consumed;
  } cases[] = {
      {"02 03 00 00 05 FF", 8, QE_OK, "05", 5},
      {"02 02 00 00", 8, QE_OK, "", 4},
      {"02 03 01 02 03", 2, QE_ERR_BUFFER_TOO_SMALL, nullptr, 5},
      {"04 01 05", 8, QE_ERR_INVALID_DATA, nullptr, 0},
      {"02 05 01", 8, QE_ERR_INVALID_DATA, nullptr, 0},
  };
  for (const auto &c : cases) {
    Bytes data = Hex(c.data);
    const u8 *p = data.data();
    u32 remaining = static_cast<u32>(data.size());
    u8 out[8];
    u32 outLen = c.room;
    EXPECT_EQ(QeDerDecodeBigInt(&p, &remaining, out, &outLen), c.rc) << c.data;
    // A value too large for the room is still stepped over: 02 03 01 02 03 moves the cursor by 5.
    // A wrong tag or a truncated element moves it by 0.
    EXPECT_EQ(p - data.data(), c.consumed) << c.data;
    if (c.rc == QE_OK) {
      EXPECT_EQ(ToHex(out, outLen), ToHex(Hex(c.value))) << c.data;
    }
  }
}

}  // namespace
