/*
 * Pins down the exact behaviour of a growing byte string that carries its length and may hold zero
 * bytes. Most operations work by length, while a few text operations stop at the first zero byte,
 * and the tests keep the two apart. Failures are told by a result of 0, an empty string or a
 * thrown int, depending on the method. Capacities are checked as numbers because growth, reuse and
 * adoption of a buffer follow fixed rules. Several cases pass a string to itself, where the source
 * lies in the buffer being changed.
 */
#include "vemora/foundation/byte_string.h"

#include <gtest/gtest.h>

#include <string>

#include "vemora/foundation/byte_buffer.h"

namespace vemora {
namespace {

// The length is passed along, so zero bytes in the list survive.
ByteString bytes(std::initializer_list<u8> list) { return ByteString(list.begin(), static_cast<u32>(list.size())); }
std::string text(const ByteString &s) { return std::string(reinterpret_cast<const char *>(s.data()), s.length()); }

TEST(ByteString, ConstructorsGiveLengthCapacityAndTerminator) {
  ByteString empty;
  EXPECT_EQ(0u, empty.length());
  // An empty string gets 65 bytes at once: 64 of content and the terminator. Null input and a fill
  // count of 0 end up with the same buffer, while "abc" gets exactly 3 + 1.
  EXPECT_EQ(65u, empty.capacity());
  EXPECT_EQ(0, empty.data()[0]);
  ByteString abc("abc");
  EXPECT_EQ(3u, abc.length());
  EXPECT_EQ(4u, abc.capacity());
  EXPECT_EQ(0, abc.data()[3]);
  EXPECT_EQ(65u, ByteString(static_cast<const char *>(nullptr)).capacity());
  EXPECT_EQ(65u, ByteString(nullptr, 5).capacity());
  ByteString filled(static_cast<u8>(0xAA), 3);
  EXPECT_EQ(bytes({0xAA, 0xAA, 0xAA}), filled);
  EXPECT_EQ(65u, ByteString(static_cast<u8>(1), 0).capacity());
}

TEST(ByteString, GrowthDoublesLengthPlusRequest) {
  ByteString s;
  ByteString sixty(static_cast<u8>('x'), 60);
  s.append(sixty);
  EXPECT_EQ(65u, s.capacity());
  s.append(ByteString(static_cast<u8>('y'), 10));
  // 60 bytes fit into the first 65. Ten more need 71 with the terminator, so the new capacity is
  // (60 + 10) * 2 + 1 = 141.
  EXPECT_EQ(141u, s.capacity());
  EXPECT_EQ(70u, s.length());
  // Everything behind the content is zero, not just the terminator.
  for (u32 i = s.length(); i < s.capacity(); ++i) EXPECT_EQ(0, s.data()[i]);
}

TEST(ByteString, AppendRefusesNullAndEmptyAndHandlesSelf) {
  ByteString s("ab");
  EXPECT_EQ(0, s.append(nullptr, 3));
  EXPECT_EQ(0, s.append(reinterpret_cast<const u8 *>("x"), 0));
  EXPECT_EQ(0, s.append(static_cast<const char *>(nullptr)));
  // The source is the string's own buffer, which may be replaced by a larger one during the
  // append; its bytes must still be readable then.
  EXPECT_EQ(1, s.append(s));
  EXPECT_EQ("abab", text(s));
  // The source starts inside the string: "ba" from position 1 of "abab" gives "ababba".
  EXPECT_EQ(1, s.append(s.data() + 1, 2));
  EXPECT_EQ("ababba", text(s));
}

TEST(ByteString, HexConversions) {
  struct Case { const char *input; const char *hex; } cases[] = {{"", ""}, {"\x00\x9a\xff", "009aff"}, {"AZ", "415a"}};
  ByteString raw = bytes({0x00, 0x9A, 0xFF});
  EXPECT_EQ("009aff", text(raw.toHex()));
  EXPECT_EQ(raw, ByteString("009aff").fromHex());
  EXPECT_EQ(raw, ByteString("009AFF").fromHex());
  // Two of these have an odd number of digits and two hold a character that is no hex digit.
  // Either makes the whole result empty, with no partial conversion.
  for (const char *bad : {"9aF", "0G", "0", "zz"}) EXPECT_TRUE(ByteString(bad).fromHex().isEmpty()) << bad;
  for (auto &c : cases) {
    // The length comes from the hex text, because one input starts with a zero byte and would
    // count as empty text.
    ByteString in(reinterpret_cast<const u8 *>(c.input), static_cast<u32>(std::string(c.hex).size() / 2));
    EXPECT_EQ(c.hex, text(in.toHex()));
    EXPECT_EQ(in, ByteString(c.hex).fromHex());
  }
}

TEST(ByteString, NumbersAndDoubles) {
  // The int is written as an unsigned 32-bit value, so -2 becomes 4294967294. Bases 17 and 1 are
  // out of range and leave an empty string, not the old "junk".
  struct Case { int v; u32 base; const char *out; } cases[] = {
      {255, 16, "ff"}, {-1, 16, "ffffffff"}, {10, 17, ""}, {10, 1, ""}, {5, 2, "101"}, {0, 10, "0"}, {-2, 10, "4294967294"}};
  for (auto &c : cases) {
    ByteString s("junk");
    EXPECT_EQ(c.out, text(s.setNumber(c.v, c.base))) << c.v << " base " << c.base;
  }
  EXPECT_EQ(42, ByteString("42abc").toInt());
  // The second argument is the number of decimals: 3.14159 with 3 is rounded to 3.142.
  EXPECT_EQ("3.142", text(ByteString().setDouble(3.14159, 3)));
  EXPECT_EQ("2", text(ByteString().setDouble(2.0, 0)));
  EXPECT_DOUBLE_EQ(1.5, ByteString("1.5").toDouble());
}

TEST(ByteString, SubLeftRight) {
  ByteString abc("abc");
  // left() and sub() give nothing when asked for more than there is, but right() gives the whole
  // string. For sub() the length 0xFFFFFFFF means up to the end.
  EXPECT_TRUE(abc.left(5).isEmpty());
  EXPECT_EQ("abc", text(abc.right(5)));
  EXPECT_EQ("bc", text(abc.sub(1, 0xFFFFFFFF)));
  EXPECT_TRUE(abc.sub(3, 1).isEmpty());
  EXPECT_TRUE(abc.sub(2, 2).isEmpty());
  EXPECT_EQ("ab", text(abc.left(2)));
  EXPECT_EQ("c", text(abc.right(1)));
  EXPECT_TRUE(abc.startsWith(ByteString("ab")));
  // An empty prefix does not count as a match.
  EXPECT_FALSE(abc.startsWith(ByteString()));
  EXPECT_TRUE(abc.endsWith(ByteString("bc")));
  EXPECT_FALSE(abc.endsWith(ByteString("abcd")));
}

TEST(ByteString, Insert) {
  // Position 3, the length of "abc", is allowed and appends. Position 4 is refused and the text
  // stays as it was.
  struct Case { u32 pos; int result; const char *out; } cases[] = {{3, 1, "abcX"}, {2, 1, "abXc"}, {0, 1, "Xabc"}, {4, 0, "abc"}};
  for (auto &c : cases) {
    ByteString s("abc");
    EXPECT_EQ(c.result, s.insert(c.pos, "X")) << c.pos;
    EXPECT_EQ(c.out, text(s));
  }
  ByteString s("abc");
  EXPECT_EQ(0, s.insert(1, ByteString()));
  // The inserted bytes are those from before the change: "a", then "abc", then the rest "bc".
  EXPECT_EQ(1, s.insert(1, s));
  EXPECT_EQ("aabcbc", text(s));
}

TEST(ByteString, Searches) {
  ByteString binary = bytes({0x12, 0x34});
  // Written as hex, 1234 contains 23, but across two bytes. A search must match whole bytes.
  EXPECT_EQ(ByteString::kNotFound, binary.indexOf(bytes({0x23})));
  EXPECT_EQ(1u, ByteString("abc").indexOf(ByteString("bc")));
  EXPECT_EQ(0u, ByteString("abc").indexOf(ByteString("abc")));
  EXPECT_EQ(ByteString::kNotFound, ByteString("abc").indexOf(ByteString("abc"), 1));
  EXPECT_EQ(ByteString::kNotFound, ByteString("abc").indexOf(ByteString()));
  // The zero at index 1 starts a match that fails on the next byte; the search has to go on at
  // index 2, not behind the bytes it compared.
  EXPECT_EQ(2u, bytes({1, 0, 0, 2}).indexOf(bytes({0, 2})));
  EXPECT_EQ(3u, ByteString("abcabc").indexOf(static_cast<u8>('a'), 1));
  EXPECT_EQ(ByteString::kNotFound, ByteString("abc").indexOf(static_cast<u8>('a'), 3));
  EXPECT_EQ(4u, ByteString("abcabc").lastIndexOf(static_cast<u8>('b')));
  EXPECT_EQ(3u, ByteString("abcabc").lastIndexOf(ByteString("ab")));
  // The text search stops at the first zero byte.
  EXPECT_EQ(ByteString::kNotFound, bytes({'a', 0, 'b'}).lastIndexOf(ByteString("b")));
  EXPECT_EQ(2u, ByteString("aXaXa").count(ByteString("aX")));
  // Matches do not overlap: after the first "aa" a single "a" is left.
  EXPECT_EQ(1u, ByteString("aaa").count(ByteString("aa")));
  EXPECT_EQ(3u, ByteString("aXaXa").count('a'));
  EXPECT_EQ(0u, ByteString("a").count(ByteString("aa")));
}

TEST(ByteString, ReplaceAndRemove) {
  // The replacement may be shorter, empty or longer than what it replaces, and text it puts in is
  // not searched again.
  struct Case { const char *in, *from, *to, *out; } all[] = {
      {"aXb", "X", "Y", "aYb"}, {"XX", "X", "Y", "YY"}, {"abc", "q", "Y", "abc"}, {"aXXb", "XX", "", "ab"}, {"XaX", "X", "long", "longalong"}};
  for (auto &c : all) {
    ByteString s(c.in);
    EXPECT_EQ(c.out, text(s.replace(ByteString(c.from), ByteString(c.to)))) << c.in;
  }
  // A range that is empty or reaches past the end changes nothing: 2 + 2 is more than the 3 bytes
  // of "abc".
  struct PosCase { u32 pos, n; const char *v, *out; } at[] = {
      {1, 2, "Z", "aZ"}, {0, 1, "XYZ", "XYZbc"}, {1, 0, "Z", "abc"}, {2, 2, "Z", "abc"}, {1, 1, "", "ac"}};
  for (auto &c : at) {
    ByteString s("abc");
    EXPECT_EQ(c.out, text(s.replace(c.pos, c.n, ByteString(c.v)))) << c.pos << "," << c.n;
  }
  // Unlike replace(), remove() cuts a range that is too long down to the end, so {1, 5} leaves
  // "a". At position 3 the length 0xFFFFFFFF succeeds with nothing to remove, but a length of 1 is
  // refused.
  struct RemoveCase { u32 pos, n; int result; const char *out; } removes[] = {
      {1, 1, 1, "ac"}, {1, 0xFFFFFFFF, 1, "a"}, {1, 5, 1, "a"}, {3, 0xFFFFFFFF, 1, "abc"}, {3, 1, 0, "abc"}, {4, 1, 0, "abc"}};
  for (auto &c : removes) {
    ByteString s("abc");
    EXPECT_EQ(c.result, s.remove(c.pos, c.n));
    EXPECT_EQ(c.out, text(s));
    EXPECT_EQ(0, s.data()[s.length()]);
  }
}

TEST(ByteString, Trims) {
  // Strings of nothing but blanks must come out empty from either side, so both scans have to stop
  // at the string's bounds.
  struct Case { const char *in, *both, *leftOnly, *rightOnly; } cases[] = {
      {" ", "", "", ""}, {"   ", "", "", ""}, {"\ta\n", "a", "a\n", "\ta"}, {" a b ", "a b", "a b ", " a b"}, {"", "", "", ""}};
  for (auto &c : cases) {
    ByteString a(c.in), b(c.in), r(c.in);
    EXPECT_EQ(c.both, text(a.trim()));
    EXPECT_EQ(c.leftOnly, text(b.trimLeft()));
    EXPECT_EQ(c.rightOnly, text(r.trimRight()));
  }
}

TEST(ByteString, AtThrowsIntOne) {
  ByteString empty;
  try {
    empty.at(0);
    FAIL();
  } catch (int e) {
    EXPECT_EQ(1, e);
  }
  // Index 2 holds the terminator but is not content, so reading it throws. setAt() refuses the
  // same index with 0 instead of throwing.
  EXPECT_THROW(ByteString("ab")[2], int);
  EXPECT_EQ('b', ByteString("ab")[1]);
  ByteString s("ab");
  EXPECT_EQ(0, s.setAt(2, 'x'));
  EXPECT_EQ(1, s.setAt(1, 'x'));
  EXPECT_EQ("ax", text(s));
}

TEST(ByteString, Format) {
  // An unknown or unfinished conversion is copied as plain text. None of these formats takes an
  // argument, so the 0 passed along is unused.
  struct Case { const char *fmt, *out; } plain[] = {
      {"%%5", "%5"}, {"ab%", "ab%"}, {"%5q", "%5q"}, {"ab%05", "ab%05"}, {"", ""}, {"%lq", "%lq"}};
  for (auto &c : plain) EXPECT_EQ(c.out, text(ByteString().format(c.fmt, 0))) << c.fmt;
  // The suffixes matter: arguments are read by the type the format names, so %ld needs a long and
  // %lu an unsigned long.
  EXPECT_EQ("00012|ff|-3|x|1.50|hi|7", text(ByteString().format("%05d|%x|%ld|%c|%.2f|%s|%lu", 12, 255u, -3L, 'x', 1.5, "hi", 7UL)));
  // A width this large is not applied, and the conversion is left in the text as it stands.
  EXPECT_EQ("%99999d", text(ByteString().format("%99999d", 1)));
}

TEST(ByteString, ComparisonsAndOperators) {
  EXPECT_TRUE(ByteString() == ByteString(static_cast<u8>(1), 0));
  EXPECT_TRUE(ByteString("ab") == "ab");
  EXPECT_TRUE(ByteString("ab") != "abc");
  // Equality compares the length as well, so a trailing zero byte makes a difference that the
  // order operator would not see.
  EXPECT_TRUE(bytes({'a', 0}) != ByteString("a"));
  EXPECT_TRUE(ByteString("ab") < ByteString("b"));
  // strcmp order: content behind a zero byte does not take part.
  EXPECT_FALSE(bytes({'a', 0, 'a'}) < bytes({'a', 0, 'b'}));
  EXPECT_EQ("xy", text(ByteString("x") + "y"));
  EXPECT_EQ("xy", text("x" + ByteString("y")));
  EXPECT_EQ("x", text(ByteString("x") + static_cast<const char *>(nullptr)));
  ByteString s("a");
  s += ByteString("b");
  s += "c";
  EXPECT_EQ("abc", text(s));
  EXPECT_EQ("ABC1", text(ByteString("aBc1").toUpper()));
  EXPECT_EQ("abc1", text(ByteString("aBC1").toLower()));
  EXPECT_EQ("cba", text(s.reverse()));
}

TEST(ByteString, AssignmentKeepsOrReplacesBuffer) {
  ByteString big(static_cast<u8>('x'), 100);
  ByteString small("abc");
  big = small;
  // A buffer that is large enough is kept, so the capacity stays at 100 + 1. The terminator then
  // has to move up to index 3, or old content would show behind the new.
  EXPECT_EQ(101u, big.capacity());
  EXPECT_EQ("abc", text(big));
  EXPECT_EQ(0, big.data()[3]);
  // Ten bytes do not fit into the 4 bytes of "abc", so this assignment needs a new buffer.
  small = ByteString(static_cast<u8>('y'), 10);
  EXPECT_EQ(10u, small.length());
  ByteBuffer buffer(8);
  buffer.append(ByteString("buf"));
  small = buffer;
  EXPECT_EQ("buf", text(small));
  small = "text";
  EXPECT_EQ("text", text(small));
}

TEST(ByteString, AttachResizeRealloc) {
  ByteString s("old");
  // The string takes ownership and frees the array itself, so it must come from new[] and must not
  // be deleted here.
  u8 *adopted = new u8[4]{'a', 'b', 'c', 'd'};
  EXPECT_EQ(0, s.attach(nullptr, 4));
  EXPECT_EQ(1, s.attach(adopted, 4));
  // All 4 bytes are content, so this buffer has no room for a terminator; maxLength() counts
  // capacity minus one and is below the length. The next append moves the content to a larger
  // buffer.
  EXPECT_EQ(4u, s.capacity());
  EXPECT_EQ(3u, s.maxLength());
  EXPECT_EQ(1, s.append(static_cast<u8>('e')));
  EXPECT_EQ("abcde", text(s));
  EXPECT_EQ(0, s.realloc(0));
  // realloc() sets the capacity to the size plus one and cuts the content, "abcde" to "ab".
  // resize() only grows: 1 leaves the capacity at 3, and 10 raises it to 11 with the content kept.
  EXPECT_EQ(1, s.realloc(2));
  EXPECT_EQ("ab", text(s));
  EXPECT_EQ(3u, s.capacity());
  EXPECT_EQ(1, s.resize(1));
  EXPECT_EQ(3u, s.capacity());
  EXPECT_EQ(1, s.resize(10));
  EXPECT_EQ(11u, s.capacity());
  EXPECT_EQ("ab", text(s));
}

TEST(ByteString, TextReadsOfAnAttachedBufferStopAtItsLength) {
  ByteString s;
  // There is no zero byte behind the two digits. The number and the comparison must stop at the
  // length, or they would read past the array.
  s.attach(new u8[2]{'1', '2'}, 2);
  EXPECT_EQ(12, s.toInt());
  EXPECT_FALSE(s < ByteString("12"));
}

TEST(ByteString, ReplaceInCallerBufferChecksRoom) {
  u8 buf[8] = {'a', 'b', 'c', 'd', 0};
  // The arguments after the buffer are its used length, its full size, the position, the count to
  // replace, and the new bytes with their length. The result is the new length, with 0 for a
  // refusal.
  EXPECT_EQ(0u, ByteString::replaceInStr_(nullptr, 4, 8, 0, 1, nullptr, 0));
  // Position 3 and count 2 end at 5, past the used length of 4.
  EXPECT_EQ(0u, ByteString::replaceInStr_(buf, 4, 8, 3, 2, nullptr, 0));
  // 4 - 1 + 5 = 8 bytes would fill the buffer and leave no room for the terminator, so nothing is
  // written.
  EXPECT_EQ(0u, ByteString::replaceInStr_(buf, 4, 8, 1, 1, reinterpret_cast<const u8 *>("XYZWV"), 5));
  EXPECT_EQ(6u, ByteString::replaceInStr_(buf, 4, 8, 1, 1, reinterpret_cast<const u8 *>("XYZ"), 3));
  EXPECT_STREQ("aXYZcd", reinterpret_cast<char *>(buf));
  // Without new bytes the range is just removed: "aXYZcd" loses "XY" and 6 - 2 = 4 bytes remain.
  EXPECT_EQ(4u, ByteString::replaceInStr_(buf, 6, 8, 1, 2, nullptr, 0));
  EXPECT_STREQ("aZcd", reinterpret_cast<char *>(buf));
}

}  // namespace
}  // namespace vemora
