/*
 * Checks the DER layer from single elements up to typed primitives. Asn1Object reads or writes one
 * tag, length and value; Asn1ItemList splits a content into such elements; and the primitives
 * accept an already decoded element only if its tag and content suit them. Calls return 1 for
 * success and 0 for failure, and the tests also look at what a failed call leaves behind.
 */
#include "vemora/asn1/asn1_object.h"

#include <gtest/gtest.h>

#include "tests/vemora/asn1/hex.h"
#include "vemora/asn1/asn1_primitives.h"

namespace vemora {
namespace {

using testing::hex;
using testing::toHex;

struct DumpCase {
  const char *input;
  bool parses;
  u32 tag, length, header;
};

TEST(Asn1ObjectTest, DumpReadsTheFirstElementOrFails) {
  // In 1F810000 the low bits 1F announce a tag number in base-128 digits: 81 00 gives 1 * 128 + 0
  // = 128. The last 00 is the length, which makes four header bytes. For the length FFFFFFFA a
  // 32-bit sum with the six header bytes would come to 0 and seem to fit.
  const DumpCase cases[] = {
      {"3000", true, 16, 0, 2},
      {"A003020102", true, 0, 3, 2},  // the context class is not kept
      {"1F810000", true, 128, 0, 4},
      {"1F81", false, 0, 0, 0},
      {"048105 4142434445", true, 4, 5, 3},
      {"0485 0000000001 41", false, 0, 0, 0},
      {"048100", true, 4, 0, 3},  // an empty element at the very end
      {"0405 4142", false, 0, 0, 0},
      {"0402 414243", true, 4, 2, 2},
      {"0580", true, 5, 0, 2},
      {"04", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      // A four-byte length near 2^32 must not wrap around the room check.
      {"0484FFFFFFFF 41", false, 0, 0, 0},
      {"0484FFFFFFFA 41", false, 0, 0, 0},
      {"1FFFFFFFFF7F 00", false, 0, 0, 0},  // tag number above the limit
  };
  for (const DumpCase &c : cases) {
    Asn1Object out;
    ByteString in = hex(c.input);
    ASSERT_EQ(c.parses ? 1 : 0, Asn1Object::dump(in, out)) << c.input;
    if (!c.parses) {
      EXPECT_EQ(0u, out.getEncodedLength()) << "unchanged: " << c.input;
      continue;
    }
    EXPECT_EQ(c.tag, out.getTag()) << c.input;
    EXPECT_EQ(c.length, out.getLength()) << c.input;
    EXPECT_EQ(c.header, out.getHeaderLength()) << c.input;
    EXPECT_EQ(c.header + c.length, out.getEncodedLength()) << c.input;
  }
}

TEST(Asn1ObjectTest, EncodingsOfTagsAndLengths) {
  Asn1Object sequence(16);
  sequence.setValue(hex("010203"));
  EXPECT_EQ("3003010203", toHex(sequence.getEncoding()));
  Asn1Object octets(4);
  octets.setValue(ByteString(0x41, 300));
  // 300 is 0x012C, so the length takes the long form 82 01 2C. With the tag that is four header
  // bytes, 304 in all.
  EXPECT_EQ("0482012c", toHex(octets.getEncoding().left(4)));
  EXPECT_EQ(304u, octets.getEncodedLength());
  EXPECT_EQ(Asn1Object::encodedSize(4, 300), octets.getEncodedLength());
  Asn1Object high;
  // 31 is the highest tag number accepted here. It no longer fits in the first byte, so it follows
  // as a byte of its own, 1F.
  EXPECT_EQ(0, high.setTag(32));
  ASSERT_EQ(1, high.setTag(31));
  high.setValue(hex("AABB"));
  EXPECT_EQ("df1f02aabb", toHex(high.getEncoding()));
  EXPECT_EQ(1, sequence.appendValue(hex("04")));
  EXPECT_EQ("300401020304", toHex(sequence.getEncoding()));
  EXPECT_EQ(0, sequence.appendValue(ByteString()));
}

TEST(Asn1ObjectTest, ItemListSplitsAWholeContentOnly) {
  Asn1ItemList list;
  EXPECT_EQ(0, list.decode(ByteString()));
  ASSERT_EQ(1, list.decode(hex("020105 0403414243 3000")));
  ASSERT_EQ(3u, list.count());
  Asn1Integer integer;
  EXPECT_EQ(1, list.getItem(0, integer));
  EXPECT_EQ("05", toHex(integer.getValue()));
  Asn1Object out;
  EXPECT_EQ(0, list.getItem(3, out));
  // The second element announces one content byte that is not there. The whole decode fails, and
  // the three items of the earlier decode are gone too.
  EXPECT_EQ(0, list.decode(hex("020105 0201")));
  EXPECT_EQ(0u, list.count());
  EXPECT_EQ(0, list.getItem(0, out));
}

TEST(Asn1ObjectTest, IntegerValuesTakeASignByteWhenNeeded) {
  // INTEGER is signed in DER, so a value whose top bit is set gets a leading 00: FF000000 takes
  // five bytes. Zero still takes one.
  const std::pair<u32, const char *> cases[] = {
      {0x0080, "02020080"}, {0, "020100"}, {0x01020304, "020401020304"}, {0xFF000000, "020500ff000000"}};
  for (auto [value, encoding] : cases) {
    Asn1Integer integer;
    integer.setValue(value);
    EXPECT_EQ(encoding, toHex(integer.getEncoding())) << value;
  }
  EXPECT_EQ(4u, Asn1Integer::byteCount(0x01000000));
}

TEST(Asn1ObjectTest, PrimitivesCheckTheirTag) {
  Asn1Object element;
  ASSERT_EQ(1, element.decode(hex("0302 0780")));
  Asn1BitString bits;
  ASSERT_EQ(1, bits.decode(element));
  EXPECT_EQ(7, bits.getUnusedBits());
  // These are refused for three reasons: no data after the unused-bits byte, a count of 9 where at
  // most 7 bits can be unused, and the tag of an OCTET STRING.
  for (const char *bad : {"030100", "0302 09FF", "0402 0780"}) {
    ASSERT_EQ(1, element.decode(hex(bad)));
    EXPECT_EQ(0, Asn1BitString().decode(element)) << bad;
  }
  ASSERT_EQ(1, element.decode(hex("0402 0780")));
  EXPECT_EQ(0, Asn1Integer().decode(element));
  EXPECT_EQ(0, Asn1ObjectId().decode(element));
  EXPECT_EQ(1, Asn1OctetString().decode(element));
  EXPECT_EQ(1, Asn1Primitive().decode(element));
  ASSERT_EQ(1, element.decode(hex("A403 020102")));
  EXPECT_EQ(0, Asn1ContextTag().decode(element)) << "[4]";
  ASSERT_EQ(1, element.decode(hex("A303 020102")));
  Asn1ContextTag context;
  ASSERT_EQ(1, context.decode(element));
  // Decoding keeps the content but not the number: [3] went in. Only a number given to the
  // constructor, as for `three` below, reaches the output.
  EXPECT_EQ("a003020102", toHex(context.make())) << "a decoded tag is made as [0]";
  Asn1ContextTag three(3);
  three.setValue(hex("020102"));
  EXPECT_EQ("a303020102", toHex(three.make()));
}

TEST(Asn1ObjectTest, BitStringMakeAddsTheUnusedBitsByteOnce) {
  Asn1BitString key;
  key.setValue(hex("3003020101"));
  EXPECT_EQ("0306003003020101", toHex(key.make()));
  Asn1BitString ready;
  // This value already starts with 00, which is taken as the unused-bits byte, so none is added.
  // The key above starts with 30 and gets one.
  ready.setValue(hex("00AA"));
  EXPECT_EQ("030200aa", toHex(ready.make()));
}

}  // namespace
}  // namespace vemora
