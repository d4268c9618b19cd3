/*
 * Tests the BER code in layers: reading one header, writing a length field, parsing bytes into a
 * tree of nodes and back, building trees by hand, and taking integers and strings out of nodes.
 * Most tests run tables whose bytes are written as hex text. Trees are written in two calls, the
 * first with a null buffer to learn the size. A parent owns the children added to it, so freeing
 * the root frees the whole tree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/asn1/qe_ber.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/hex.h"

using asn1_test::Bytes;
using asn1_test::Hex;
using asn1_test::ToHex;

namespace {

// headerLength counts the tag and length octets together: 02 84 00 00 00 01 is one tag octet, one
// count octet and four length octets, so 6.
struct HeaderCase {
  const char *name;
  const char *data;
  u32 rc;
  u16 tag;
  u32 length;
  u8 headerLength;
};

// Lengths may carry leading zeros but no more than four significant octets. In "length that would
// wrap", a header of 6 plus FFFFFFFF is 5 in 32 bits, which would seem to fit the six bytes given,
// so the sum can't be trusted for the bounds check.
TEST(BerParse, HeadersAreReadWithinTheGivenBytes) {
  const HeaderCase cases[] = {
      {"indefinite read as empty", "30 80", QE_OK, 0x30, 0, 2},
      {"non-minimal length", "04 81 05 01 02 03 04 05", QE_OK, 0x04, 5, 3},
      {"leading zero length octets", "02 84 00 00 00 01 2A", QE_OK, 0x02, 1, 6},
      {"all-zero long length", "04 82 00 00", QE_OK, 0x04, 0, 4},
      {"two-octet tag", "9F 21 01 00", QE_OK, 0x9F21, 1, 3},
      {"five significant length octets", "02 85 01 00 00 00 00 00", QE_ERR_INVALID_DATA, 0, 0, 0},
      {"length that would wrap", "04 84 FF FF FF FF", QE_ERR_INVALID_DATA, 0, 0, 0},
      {"value beyond the data", "04 05 01", QE_ERR_INVALID_DATA, 0, 0, 0},
      {"length octets beyond the data", "04 82 01", QE_ERR_INVALID_DATA, 0, 0, 0},
      {"three-octet tag", "9F 81 01 00 00", QE_ERR_INVALID_DATA, 0, 0, 0},
      {"two-octet tag without length", "9F 21", QE_ERR_INVALID_DATA, 0, 0, 0},
      {"one byte", "04", QE_ERR_INVALID_DATA, 0, 0, 0},
  };
  for (const auto &c : cases) {
    Bytes data = Hex(c.data);
    BlkBerElementTag element{};
    EXPECT_EQ(QeBerParse(data.data(), static_cast<u32>(data.size()), &element), c.rc) << c.name;
    // A refused header has no fields to compare.
    if (c.rc != QE_OK) continue;
    EXPECT_EQ(element.tag, c.tag) << c.name;
    EXPECT_EQ(element.length, c.length) << c.name;
    EXPECT_EQ(element.headerLength, c.headerLength) << c.name;
  }
}

// The trailing DD lies outside the three octets the header announces and is left out without an
// error; the tree parser below is stricter about such leftovers.
TEST(BerNew, CopiesExactlyTheValue) {
  Bytes data = Hex("04 03 AA BB CC DD");
  BlkBerElementTag *element = nullptr;
  ASSERT_EQ(QeBerNew(data.data(), static_cast<u32>(data.size()), &element), QE_OK);
  EXPECT_EQ(ToHex(element->value, element->length), "AA BB CC");
  QeBerFree(element);
  // Only three bytes are given now, so one value octet is left where the header promises three.
  EXPECT_EQ(QeBerNew(data.data(), 3, &element), QE_ERR_INVALID_DATA);
}

// width is the smallest number of octets for the whole length field, not just for the digits in
// it.
struct LengthCase {
  u32 len;
  u32 width;
  const char *field;
};

// 5 fits one octet, but width 2 forces "81 05". 300 needs three octets, so width 1 has no effect.
// Width 5 gives 84 and four octets of length.
TEST(BerEncodeLen, WritesAtLeastTheRequestedWidth) {
  const LengthCase cases[] = {
      {5, 0, "05"}, {5, 2, "81 05"}, {200, 0, "81 C8"}, {300, 1, "82 01 2C"},
      {1, 5, "84 00 00 00 01"}, {0x01000000, 0, "84 01 00 00 00"}, {0, 2, "81 00"},
  };
  for (const auto &c : cases) {
    u8 out[20] = {};
    u32 n = QeBerEncodeLen(c.len, c.width, out);
    // With a null buffer the function only counts, and both ways must agree, since callers size
    // their buffers by the count.
    EXPECT_EQ(n, QeBerEncodeLen(c.len, c.width, nullptr));
    EXPECT_EQ(ToHex(out, n), c.field) << c.len << "/" << c.width;
  }
  // The width is capped: a request for 40 octets yields 16.
  EXPECT_EQ(QeBerEncodeLen(1, 40, nullptr), 16u);
}

struct TreeCase {
  const char *name;
  const char *data;
  u32 rc;
  const char *written;  // NULL: the input itself
};

// A tree remembers how wide each length field was, so "04 81 05" is written back as it came and
// not shortened to "04 05". The exception is 30 80, which is read as empty and written as 30 00.
// Bytes left over after the root are refused.
TEST(BerTree, ParsesAndWritesBack) {
  const TreeCase cases[] = {
      {"indefinite length", "30 80", QE_OK, "30 00"},
      {"element shorter than the data", "30 80 00 00", QE_ERR_INVALID_DATA, nullptr},
      {"non-minimal width kept", "04 81 05 01 02 03 04 05", QE_OK, nullptr},
      {"nested width kept", "30 84 00 00 00 04 04 81 01 AA", QE_OK, nullptr},
      {"sequence with two children", "30 06 02 01 05 04 01 AA", QE_OK, nullptr},
      {"trailing extra byte", "30 03 02 01 05 00", QE_ERR_INVALID_DATA, nullptr},
      {"child overruns its parent", "30 05 02 01 05 04 01", QE_ERR_INVALID_DATA, nullptr},
      {"child claims a wrapping length", "30 06 04 84 FF FF FF FF", QE_ERR_INVALID_DATA, nullptr},
      {"two-octet constructed tag", "BF 21 03 02 01 07", QE_OK, nullptr},
      {"empty constructed child", "31 04 30 00 05 00", QE_OK, nullptr},
  };
  for (const auto &c : cases) {
    Bytes data = Hex(c.data);
    BlkBerNodeTag *root = nullptr;
    ASSERT_EQ(QeBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &root), c.rc) << c.name;
    if (c.rc != QE_OK) {
      // A refused parse hands out no partial tree, so there is nothing to free.
      EXPECT_EQ(root, nullptr);
      continue;
    }
    u32 size = 0;
    ASSERT_EQ(QeBerTreeFlat(root, nullptr, &size), QE_OK) << c.name;
    Bytes out(size);
    ASSERT_EQ(QeBerTreeFlat(root, out.data(), &size), QE_OK) << c.name;
    EXPECT_EQ(ToHex(out), c.written ? ToHex(Hex(c.written)) : ToHex(data)) << c.name;
    QeBerTreeFree(root);
  }
}

// Wraps the element 05 00 in the given number of sequences, from the inside out: one level gives
// 30 02 05 00, two give 30 04 30 02 05 00. From 0x80 bytes on, the length no longer fits the short
// form and is written as 84 with four octets, highest first.
Bytes Nested(u32 levels) {
  Bytes inner = Hex("05 00");
  for (u32 i = 0; i < levels; ++i) {
    Bytes outer = {0x30};
    u32 n = static_cast<u32>(inner.size());
    if (n < 0x80) {
      outer.push_back(static_cast<u8>(n));
    } else {
      outer.insert(outer.end(), {0x84, static_cast<u8>(n >> 24), static_cast<u8>(n >> 16),
                                 static_cast<u8>(n >> 8), static_cast<u8>(n)});
    }
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner.swap(outer);
  }
  return inner;
}

// The innermost 05 00 is not counted: kBerMaxDepth sequences around it still parse, and one more
// is refused.
TEST(BerTree, NestingDepthIsBounded) {
  BlkBerNodeTag *root = nullptr;
  Bytes ok = Nested(kBerMaxDepth);
  ASSERT_EQ(QeBerTreeDeflat(ok.data(), static_cast<u32>(ok.size()), &root), QE_OK);
  QeBerTreeFree(root);
  Bytes deep = Nested(kBerMaxDepth + 1);
  EXPECT_EQ(QeBerTreeDeflat(deep.data(), static_cast<u32>(deep.size()), &root), QE_ERR_INVALID_DATA);
  // Two bytes a level: the shape that would otherwise exhaust the stack.
  Bytes flat(65536);
  // 65536 bytes hold 32768 such headers.
  for (size_t i = 0; i < flat.size(); i += 2) {
    flat[i] = 0x30;
    flat[i + 1] = 0x80;
  }
  EXPECT_EQ(QeBerTreeDeflat(flat.data(), static_cast<u32>(flat.size()), &root), QE_ERR_INVALID_DATA);
}

// The second argument of QeBerTreeNew is the least size of the whole header. With 0 the header is
// the minimal 04 05; with 4 the tag takes one octet and the length the other three, 82 00 05.
TEST(BerTree, NewNodeWritesMinimalHeaderUnlessWider) {
  Bytes value = Hex("01 02 03 04 05");
  BlkBerNodeTag *node = nullptr;
  ASSERT_EQ(QeBerTreeNew(0x04, 0, 5, value.data(), &node), QE_OK);
  u8 out[16];
  u32 size = sizeof(out);
  ASSERT_EQ(QeBerTreeFlat(node, out, &size), QE_OK);
  EXPECT_EQ(ToHex(out, size), "04 05 01 02 03 04 05");
  QeBerTreeFree(node);
  ASSERT_EQ(QeBerTreeNew(0x04, 4, 5, value.data(), &node), QE_OK);
  size = sizeof(out);
  ASSERT_EQ(QeBerTreeFlat(node, out, &size), QE_OK);
  EXPECT_EQ(ToHex(out, size), "04 82 00 05 01 02 03 04 05");
  u32 small = size - 1;
  EXPECT_EQ(QeBerTreeFlat(node, out, &small), QE_ERR_BUFFER_TOO_SMALL);
  // The tree writer does not report the size it needs when the buffer is too small; only the call
  // with a null buffer does.
  EXPECT_EQ(small, size - 1);
  QeBerTreeFree(node);
  // A null value goes only with a length of 0, as for the empty sequences below.
  EXPECT_EQ(QeBerTreeNew(0x04, 0, 5, nullptr, &node), QE_ERR_INVALID_PARAM);
}

// Builds the children first and then adds them to a sequence, whose length grows with each. From
// then on the sequence owns them, and one free at the end releases all three nodes.
TEST(BerTree, BuildsBottomUp) {
  Bytes big(200, 0xAB);
  u8 five = 5;
  BlkBerNodeTag *integer = nullptr, *octets = nullptr, *seq = nullptr;
  ASSERT_EQ(QeBerTreeNew(0x02, 0, 1, &five, &integer), QE_OK);
  ASSERT_EQ(QeBerTreeNew(0x04, 0, 200, big.data(), &octets), QE_OK);
  ASSERT_EQ(QeBerTreeNew(0x30, 0, 0, nullptr, &seq), QE_OK);
  ASSERT_EQ(QeBerTreeAddChild(seq, integer), QE_OK);
  ASSERT_EQ(QeBerTreeAddChild(seq, octets), QE_OK);
  // The integer takes 3 bytes (02 01 05). The octets take 203: 200 of value and the header 04 81
  // C8. The sum, 206 or CE, is above 7F, so the sequence's own header needs three octets, 30 81
  // CE.
  EXPECT_EQ(seq->length, 3u + 203u);
  EXPECT_EQ(QeBerTreeGetHeadLen(seq), 3u);
  // Attaching a node that already has a parent would free it twice.
  EXPECT_EQ(QeBerTreeAddChild(seq, integer), QE_ERR_INVALID_PARAM);
  // An INTEGER is not a constructed type and can't hold children.
  EXPECT_EQ(QeBerTreeAddChild(integer, seq), QE_ERR_INVALID_PARAM);

  u32 size = 0;
  ASSERT_EQ(QeBerTreeFlat(seq, nullptr, &size), QE_OK);
  Bytes out(size);
  ASSERT_EQ(QeBerTreeFlat(seq, out.data(), &size), QE_OK);
  Bytes expected = Hex("30 81 CE 02 01 05 04 81 C8");
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(out, expected);

  BlkBerNodeTag *copy = nullptr;
  ASSERT_EQ(QeBerTreeDeflat(out.data(), size, &copy), QE_OK);
  // Compare answers 1 for equal trees and 0 for different ones, the reverse of memcmp. Changing
  // one value octet deep in the copy is enough to make them differ.
  EXPECT_EQ(QeBerTreeCompare(seq, copy), 1u);
  copy->child->value[0] = 6;
  EXPECT_EQ(QeBerTreeCompare(seq, copy), 0u);
  QeBerTreeFree(copy);

  BlkBerNodeTag **children = nullptr;
  u32 count = 0;
  ASSERT_EQ(QeBerTreeGetChildrenEx(seq, &children, &count), QE_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(children[1], octets);
  // Only the array was allocated for the caller. The nodes it points to still belong to seq.
  std::free(children);
  BlkBerNodeTag *one[1];
  count = 1;
  // With room for one of two children, the call fills in the first, reports the full count and
  // still returns an error.
  EXPECT_EQ(QeBerTreeGetChildren(seq, one, &count), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one[0], integer);
  QeBerTreeFree(seq);
}

// Shows why trees are built bottom-up. Outer's length was set to 2 when inner was empty; the leaf
// then makes inner 4 bytes long, but outer still says 2. Writing that would give broken BER, so it
// is refused.
TEST(BerTree, StaleAncestorLengthIsRefusedNotWritten) {
  BlkBerNodeTag *outer = nullptr, *inner = nullptr, *leaf = nullptr;
  ASSERT_EQ(QeBerTreeNew(0x30, 0, 0, nullptr, &outer), QE_OK);
  ASSERT_EQ(QeBerTreeNew(0x30, 0, 0, nullptr, &inner), QE_OK);
  ASSERT_EQ(QeBerTreeAddChild(outer, inner), QE_OK);
  ASSERT_EQ(QeBerTreeNew(0x05, 0, 0, nullptr, &leaf), QE_OK);
  ASSERT_EQ(QeBerTreeAddChild(inner, leaf), QE_OK);  // only the direct parent grows
  u8 out[16];
  u32 size = sizeof(out);
  EXPECT_EQ(QeBerTreeFlat(outer, out, &size), QE_ERR_INVALID_DATA);
  QeBerTreeFree(outer);
}

// Merging puts two trees under a new root with the given tag, which must be a constructed one.
TEST(BerTree, MergeAndCompareOfEmptySequences) {
  BlkBerNodeTag *a = nullptr, *b = nullptr, *merged = nullptr;
  ASSERT_EQ(QeBerTreeNew(0x30, 0, 0, nullptr, &a), QE_OK);
  ASSERT_EQ(QeBerTreeNew(0x30, 0, 0, nullptr, &b), QE_OK);
  EXPECT_EQ(QeBerTreeCompare(a, b), 1u);
  EXPECT_EQ(QeBerTreeMerge(0x04, a, b, &merged), QE_ERR_INVALID_PARAM);
  // The refused merge took nothing over, so a and b can be used again. After this one they belong
  // to merged and must not be freed separately.
  ASSERT_EQ(QeBerTreeMerge(0x31, a, b, &merged), QE_OK);
  u8 out[8];
  u32 size = sizeof(out);
  ASSERT_EQ(QeBerTreeFlat(merged, out, &size), QE_OK);
  EXPECT_EQ(ToHex(out, size), "31 04 30 00 30 00");
  QeBerTreeFree(merged);
}

struct IntegerCase {
  const char *data;
  u32 rc;
  u32 value;
};

// The value is two's complement: FF is -1 and fills all 32 bits, while the leading zero in 00 80
// keeps it 128. An INTEGER with no octets reads as 0. Five octets don't fit and give FFFFFFFF as
// the return code, not one of the QE_ERR_ codes used in the other rows.
TEST(BerInteger, SignExtendsSmallValues) {
  const IntegerCase cases[] = {
      {"02 01 FF", QE_OK, 0xFFFFFFFF}, {"02 02 00 80", QE_OK, 128}, {"02 00", QE_OK, 0},
      {"02 04 80 00 00 00", QE_OK, 0x80000000}, {"02 05 01 00 00 00 00", 0xFFFFFFFF, 0},
      {"04 01 01", QE_ERR_INVALID_DATA, 0},
  };
  for (const auto &c : cases) {
    Bytes data = Hex(c.data);
    BlkBerNodeTag *node = nullptr;
    ASSERT_EQ(QeBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &node), QE_OK);
    // Starts from a value found in no row, so a call that succeeds without writing its result is
    // noticed.
    u32 value = 12345;
    EXPECT_EQ(QeBerGetInteger(node, &value), c.rc) << c.data;
    if (c.rc == QE_OK) {
      EXPECT_EQ(value, c.value) << c.data;
    }
    QeBerTreeFree(node);
  }
}

// width is the size of an output unit in octets: 2 for UCS-2 and 4 for UCS-4, both high octet
// first, while 0 and 1 give UTF-8. The expected octets end with a zero of that same width.
struct StringCase {
  const char *name;
  const char *data;
  u32 width;
  u32 rc;
  const char *out;
};

// Characters beyond FFFF become surrogate pairs at width 2: 1F600 less 10000 is F600, whose upper
// bits 3D and lower ten bits 200 give D83D DE00. Ill-formed input is refused, not replaced:
// overlong or cut-off UTF-8, lone surrogates, and values whose length is no multiple of their
// unit.
TEST(BerString, ConvertsEveryStringType) {
  const StringCase cases[] = {
      {"BMP to UTF-8", "1E 04 00 41 00 42", 1, QE_OK, "41 42 00"},
      {"BMP to UCS-2", "1E 04 00 41 00 42", 2, QE_OK, "00 41 00 42 00 00"},
      {"UTF-8 to UCS-4", "0C 02 C3 A9", 4, QE_OK, "00 00 00 E9 00 00 00 00"},
      {"Printable Latin-1 octet to UTF-8", "13 01 E9", 0, QE_OK, "C3 A9 00"},
      {"non-BMP to UCS-2 as a surrogate pair", "1C 04 00 01 F6 00", 2, QE_OK, "D8 3D DE 00 00 00"},
      {"UTF-16 pair in BMPString", "1E 04 D8 3D DE 00", 1, QE_OK, "F0 9F 98 80 00"},
      {"empty value", "0C 00", 2, QE_OK, "00 00"},
      {"overlong UTF-8", "0C 02 C0 80", 1, QE_ERR_INVALID_DATA, nullptr},
      {"UTF-8 surrogate", "0C 03 ED A0 80", 1, QE_ERR_INVALID_DATA, nullptr},
      {"UTF-8 above U+10FFFF", "0C 04 F4 90 80 80", 1, QE_ERR_INVALID_DATA, nullptr},
      {"truncated UTF-8", "0C 02 E2 82", 1, QE_ERR_INVALID_DATA, nullptr},
      {"UniversalString of 3 octets", "1C 03 00 00 41", 1, QE_ERR_INVALID_DATA, nullptr},
      {"odd BMPString", "1E 03 00 41 00", 1, QE_ERR_INVALID_DATA, nullptr},
      {"lone low surrogate", "1E 02 DC 00", 1, QE_ERR_INVALID_DATA, nullptr},
      {"OCTET STRING", "04 01 41", 1, QE_ERR_INVALID_DATA, nullptr},
  };
  for (const auto &c : cases) {
    Bytes data = Hex(c.data);
    BlkBerNodeTag *node = nullptr;
    ASSERT_EQ(QeBerTreeDeflat(data.data(), static_cast<u32>(data.size()), &node), QE_OK) << c.name;
    u32 size = 0;
    // The size query already converts and checks the value, so bad strings are refused here,
    // before there is a buffer.
    EXPECT_EQ(QeBerCopySTRING(node, c.width, nullptr, &size), c.rc) << c.name;
    if (c.rc == QE_OK) {
      Bytes expected = Hex(c.out);
      EXPECT_EQ(size, expected.size()) << c.name;
      Bytes out(size);
      u32 shortSize = size - 1;
      // One octet short is refused even though only the terminator would be cut, and the full size
      // is reported back.
      EXPECT_EQ(QeBerCopySTRING(node, c.width, out.data(), &shortSize), QE_ERR_BUFFER_TOO_SMALL) << c.name;
      EXPECT_EQ(shortSize, size);
      ASSERT_EQ(QeBerCopySTRING(node, c.width, out.data(), &size), QE_OK) << c.name;
      EXPECT_EQ(ToHex(out), ToHex(expected)) << c.name;
    }
    QeBerTreeFree(node);
  }
}

}  // namespace
