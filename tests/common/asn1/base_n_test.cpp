/*
 * Checks the Base64, Base58 and Base32 codecs against known texts, then at the edges of their
 * buffers and on input they must refuse. Two calling conventions are in play. The Base64 functions
 * return the length written, with 0 for failure, while Base58 and Base32 return a QE_ code and
 * pass the size in and out through a pointer. Text sizes include the closing NUL in the second
 * convention but not in the first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/asn1/qe_base_n.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/hex.h"

using asn1_test::Bytes;
using asn1_test::Hex;

namespace {

const u8 *U8(const char *s) { return reinterpret_cast<const u8 *>(s); }

// Turns a Base64 decoder's answer into a string to compare. The decoder is not told how much room
// it has, so the buffer is sized here: three bytes for each started group of four characters, plus
// one. For "Zg" that is 1 * 3 + 1 = 4. As 0 means failure, an empty result can't be told from a
// refusal.
std::string Decoded(u32 (*decode)(const char *, u32, u8 *), const char *text) {
  u32 len = static_cast<u32>(std::strlen(text));
  std::vector<u8> out((len + 3) / 4 * 3 + 1);
  u32 n = decode(text, len, out.data());
  return n == 0 ? std::string("<refused>") : std::string(out.begin(), out.begin() + n);
}

struct Vector {
  const char *data;
  const char *base64;
  const char *base32;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {
    {"f", "Zg==", "MY======"},           {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},         {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},   {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto &v : kRfc4648) {
    u32 len = static_cast<u32>(std::strlen(v.data));
    char out[32];
    ASSERT_EQ(QeBase64Encode(U8(v.data), len, out, sizeof(out)), std::strlen(v.base64)) << v.data;
    EXPECT_STREQ(out, v.base64);
    // The 1 asks for padding. None of these texts holds a + or /, so the URL form must equal the
    // standard one.
    ASSERT_NE(QeBase64UrlEncode(U8(v.data), len, 1, out, sizeof(out)), 0u);
    EXPECT_STREQ(out, v.base64);
    EXPECT_EQ(Decoded(QeBase64Decode, v.base64), v.data);
    EXPECT_EQ(Decoded(QeBase64UrlDecode, v.base64), v.data);
  }
}

TEST(Base64, SizesAlphabetsAndStrictness) {
  char out[8];
  // "Zg==" takes four characters and a NUL: five bytes are enough, four are not. The NUL is not
  // counted in the result.
  EXPECT_EQ(QeBase64Encode(U8("f"), 1, out, 5), 4u);
  EXPECT_EQ(QeBase64Encode(U8("f"), 1, out, 4), 0u);
  EXPECT_EQ(QeBase64Encode(U8("f"), 0, out, 8), 0u);
  Bytes fbff = Hex("FB FF");
  // The unpadded URL form still needs room for the padded text.
  EXPECT_EQ(QeBase64UrlEncode(fbff.data(), 2, 0, out, 4), 0u);
  // The bits of FB FF split into 62, 63 and 60, which are "-", "_" and "8" in the URL alphabet.
  // The standard one writes "+/8" for the same bytes.
  ASSERT_EQ(QeBase64UrlEncode(fbff.data(), 2, 0, out, 5), 3u);
  EXPECT_STREQ(out, "-_8");
  EXPECT_EQ(Decoded(QeBase64UrlDecode, "-_8"), "\xFB\xFF");
  // The URL decoder lets padding be short or absent, the standard one does not. Both accept
  // surplus padding after a full group, as in "Zm9v==", but no white space and no data after
  // padding. A lone "Z" carries six bits, too few for a byte.
  struct {
    const char *text;
    const char *standard;
    const char *url;
  } cases[] = {
      {"Zg==", "f", "f"},
      {"Zg=", "<refused>", "f"},
      {"Zg", "<refused>", "f"},
      {"Zg==\n", "<refused>", "<refused>"},
      {"Zm9v Zg==", "<refused>", "<refused>"},
      {"Z", "<refused>", "<refused>"},
      {"Zg==Zg==", "<refused>", "<refused>"},
      {"Zm9v==", "foo", "foo"},
      {"+/8=", "\xFB\xFF", "<refused>"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Decoded(QeBase64Decode, c.text), c.standard) << c.text;
    EXPECT_EQ(Decoded(QeBase64UrlDecode, c.text), c.url) << c.text;
  }
}

// Each leading zero byte becomes a "1", and the rest is one big number in base 58. Thus 00 00 01
// gives "11" and then "2", the digit for 1, and 61 is 97 = 1 * 58 + 39, written "2g".
TEST(Base58, BitcoinAlphabetWithLeadingZeros) {
  struct {
    const char *hex;
    const char *text;
  } cases[] = {
      {"00 00 01", "112"},
      {"61", "2g"},
      {"62 62 62", "a3gV"},
      {"00 EB 15 23 1D FC EB 60 92 58 86 B6 7D 06 52 99 92 59 15 AE B1 72 C0 66 47",
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
  };
  for (const auto &c : cases) {
    Bytes data = Hex(c.hex);
    char out[64];
    u32 outLen = sizeof(out);
    ASSERT_EQ(QeBase58Encode(data.data(), static_cast<u32>(data.size()), out, &outLen), QE_OK) << c.hex;
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(outLen, std::strlen(c.text) + 1);
  }
  Bytes data = Hex("00 00 01");
  char out[8];
  u32 outLen = 4;  // the bound counts every work digit: 2 zeros + 2 digits + NUL
  EXPECT_EQ(QeBase58Encode(data.data(), 3, out, &outLen), QE_ERR_BUFFER_TOO_SMALL);
  // A refusal leaves outLen as it was and does not report the five bytes needed. The successful
  // call then sets it to 4, the three characters and the NUL.
  EXPECT_EQ(outLen, 4u);
  outLen = 5;
  EXPECT_EQ(QeBase58Encode(data.data(), 3, out, &outLen), QE_OK);
  EXPECT_EQ(outLen, 4u);
  // One byte more than allowed. outLen claims far more room than out has, so the refusal must come
  // from the input's length, before anything is written.
  std::vector<u8> huge(kBase58MaxInput + 1, 1);
  outLen = 0xFFFFFFFF;
  EXPECT_EQ(QeBase58Encode(huge.data(), static_cast<u32>(huge.size()), out, &outLen), QE_ERR_INVALID_PARAM);
}

TEST(Base32, Rfc4648VectorsAndSizeQueries) {
  for (const auto &v : kRfc4648) {
    u32 len = static_cast<u32>(std::strlen(v.data));
    u32 size = 0;
    // A null buffer asks for the size alone: "f" needs eight characters and a NUL, so 9.
    ASSERT_EQ(QeBase32Encode(U8(v.data), len, nullptr, &size), QE_OK);
    EXPECT_EQ(size, std::strlen(v.base32) + 1);
    std::vector<char> text(size);
    u32 shortSize = size - 1;
    EXPECT_EQ(QeBase32Encode(U8(v.data), len, text.data(), &shortSize), QE_ERR_BUFFER_TOO_SMALL);
    // Unlike Base58, a buffer that is too small gets the full size reported back.
    EXPECT_EQ(shortSize, size);
    ASSERT_EQ(QeBase32Encode(U8(v.data), len, text.data(), &size), QE_OK);
    EXPECT_STREQ(text.data(), v.base32);
    u8 out[16];
    u32 outLen = sizeof(out);
    ASSERT_EQ(QeBase32Decode(v.base32, out, &outLen), QE_OK) << v.base32;
    EXPECT_EQ(std::string(out, out + outLen), v.data);
  }
}

// Lower case, a lone character, data after padding and a byte above 0x7F are bad data. A text with
// nothing but padding, or nothing at all, is a bad parameter instead.
TEST(Base32, DecodingRefusals) {
  struct {
    const char *text;
    u32 room;
    u32 rc;
  } cases[] = {
      {"my======", 8, QE_ERR_INVALID_DATA},
      {"M", 8, QE_ERR_INVALID_DATA},
      {"MY=A", 8, QE_ERR_INVALID_DATA},
      {"MY\x80", 8, QE_ERR_INVALID_DATA},
      {"======", 8, QE_ERR_INVALID_PARAM},
      {"", 8, QE_ERR_INVALID_PARAM},
      {"MZXW6YTB", 4, QE_ERR_BUFFER_TOO_SMALL},
  };
  for (const auto &c : cases) {
    u8 out[8];
    u32 outLen = c.room;
    EXPECT_EQ(QeBase32Decode(c.text, out, &outLen), c.rc) << c.text;
    if (c.rc == QE_ERR_BUFFER_TOO_SMALL) {
      // Eight characters of five bits each make 40 bits, which is five bytes.
      EXPECT_EQ(outLen, 5u);
    }
  }
  u32 outLen = 0;
  EXPECT_EQ(QeBase32Decode("MY======", nullptr, &outLen), QE_OK);
  // The size query goes by the eight characters and does not deduct padding: it says 5, though
  // "MY======" decodes to one byte. It is an upper bound, not the length.
  EXPECT_EQ(outLen, 5u);
}

}  // namespace
