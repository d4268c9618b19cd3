/*
 * Checks the TLV codec and the node trees built with it, both for the standard BER-like form and
 * for fixed-width headers supplied as callbacks. Most tests turn hex into a tree with
 * QeTlvTreeDeflat, inspect or edit it, and write it back through Flatten to compare bytes. A codec
 * has to be initialised before any tree work and is passed to the calls that parse, edit or write.
 * Nodes added to a tree are released together with it, so tests free just the top of the chain.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/asn1/qe_tlv.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/hex.h"

using asn1_test::Bytes;
using asn1_test::Hex;
using asn1_test::ToHex;

namespace {

// Fixed-width test codecs: tag and length of N bytes each in host order, a node with children when the tag's
// top bit is set.
template <u32 N>
u32 FixedGetTagAndLen(const u8 *data, u32 avail, u32 *tag, u32 *valueLen, EnBool *constructed) {
  // Returning 0 reports that no valid header was found. This check also keeps the subtraction
  // below from wrapping.
  if (avail < 2 * N) return 0;
  // With N = 2 memcpy fills two of the four bytes, so the others must already be zero.
  u32 t = 0, l = 0;
  std::memcpy(&t, data, N);
  std::memcpy(&l, data + N, N);
  // Comparing against the remaining space avoids the sum l + 2 * N, which could overflow for a
  // length near 0xFFFFFFFF.
  if (l > avail - 2 * N) return 0;
  *tag = t;
  *valueLen = l;
  *constructed = (t & (1u << (8 * N - 1))) != 0 ? QE_TRUE : QE_FALSE;
  return 2 * N;
}

// Serves as both tag and length encoder. A null out asks for the size alone; the value must fit in
// N bytes, since no more are copied.
template <u32 N>
u32 FixedEncode(u32 value, u8 *out) {
  if (out != nullptr) std::memcpy(out, &value, N);
  return N;
}

// Releases the codec at the end of a test, also when a failed ASSERT returns early. A codec that
// was not created stays null and is skipped.
struct CodecGuard {
  BlkTlvCodecTag *codec = nullptr;
  ~CodecGuard() {
    if (codec != nullptr) QeTlvDeinit(codec);
  }
};

// Writes a tree in two calls: null output yields the size, the second call fills the buffer. It
// uses EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes Flatten(const BlkTlvCodecTag *codec, const BlkTlvNodeTag *node) {
  u32 size = 0;
  EXPECT_EQ(QeTlvTreeFlat(codec, node, nullptr, &size), QE_OK);
  Bytes out(size);
  EXPECT_EQ(QeTlvTreeFlat(codec, node, out.data(), &size), QE_OK);
  out.resize(size);
  return out;
}

TEST(TlvCodec, InitNeedsAllOrNoneOfTheCallbacks) {
  // A non-null start value makes the check below meaningful: a failed init has to clear the output
  // pointer.
  BlkTlvCodecTag *codec = reinterpret_cast<BlkTlvCodecTag *>(1);
  EXPECT_EQ(QeTlvInit(FixedGetTagAndLen<4>, nullptr, FixedEncode<4>, &codec), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(codec, nullptr);
  EXPECT_EQ(QeTlvInit(nullptr, nullptr, FixedEncode<4>, &codec), QE_ERR_INVALID_PARAM);
  // Three null callbacks are a valid choice, the standard codec, so it is the missing output
  // pointer that fails here.
  EXPECT_EQ(QeTlvInit(nullptr, nullptr, nullptr, nullptr), QE_ERR_INVALID_PARAM);
  ASSERT_EQ(QeTlvInit(FixedGetTagAndLen<4>, FixedEncode<4>, FixedEncode<4>, &codec), QE_OK);
  EXPECT_EQ(QeTlvDeinit(codec), QE_OK);
  EXPECT_EQ(QeTlvDeinit(nullptr), QE_ERR_INVALID_PARAM);
}

TEST(TlvCodec, StandardCodecWritesMinimalForms) {
  CodecGuard g;
  ASSERT_EQ(QeTlvInit(nullptr, nullptr, nullptr, &g.codec), QE_OK);
  // The lengths sit at the edges of the forms: 0x7F is the last that fits one octet, 0x80 needs
  // the prefix 81, and 0x100 needs 82 with two octets.
  struct {
    bool isTag;
    u32 value;
    const char *bytes;
  } cases[] = {
      {true, 0x9F21, "9F 21"}, {true, 0x30, "30"}, {false, 0x7F, "7F"}, {false, 0x80, "81 80"},
      {false, 0x100, "82 01 00"}, {false, 0x10000, "83 01 00 00"}, {false, 0x1000000, "84 01 00 00 00"},
  };
  for (const auto &c : cases) {
    u8 out[16];
    // len goes in as the buffer's capacity and comes out as the number of bytes written, so it is
    // set again for each case.
    u8 len = sizeof(out);
    u32 rc = c.isTag ? QeTlvEncodeTag(g.codec, c.value, out, &len) : QeTlvEncodeLen(g.codec, c.value, out, &len);
    ASSERT_EQ(rc, QE_OK);
    EXPECT_EQ(ToHex(out, len), c.bytes) << std::hex << c.value;
  }
  u8 out[2];
  u8 len = 1;
  // Length 0x80 is written as 81 80. With room for one byte the call fails, and len reports the 2
  // bytes needed.
  EXPECT_EQ(QeTlvEncodeLen(g.codec, 0x80, out, &len), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 2);
}

TEST(TlvTree, ParsesAChainAndWritesItBack) {
  CodecGuard g;
  ASSERT_EQ(QeTlvInit(nullptr, nullptr, nullptr, &g.codec), QE_OK);
  // Two elements side by side: a SEQUENCE holding INTEGER 5, then an empty OCTET STRING. root is
  // the first of them and the second hangs on root->next.
  Bytes data = Hex("30 03 02 01 05 04 00");
  BlkTlvNodeTag *root = nullptr;
  ASSERT_EQ(QeTlvTreeDeflat(g.codec, data.data(), static_cast<u32>(data.size()), &root), QE_OK);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->tag, 0x30u);
  ASSERT_NE(root->child, nullptr);
  EXPECT_EQ(root->child->tag, 0x02u);
  EXPECT_EQ(root->child->value[0], 5);
  ASSERT_NE(root->next, nullptr);
  EXPECT_EQ(root->next->tag, 0x04u);
  EXPECT_EQ(root->next->length, 0u);
  EXPECT_EQ(Flatten(g.codec, root), data);
  EXPECT_EQ(QeTlvFindViaTag(root, 0x04), root->next);
  // 05 occurs in the data as the INTEGER's value but not as a tag, so nothing may be found.
  EXPECT_EQ(QeTlvFindViaTag2(root, 0x05), nullptr);
  u32 small = 6;
  u8 out[7];
  EXPECT_EQ(QeTlvTreeFlat(g.codec, root, out, &small), QE_ERR_BUFFER_TOO_SMALL);
  // Unlike the length encoder above, a failed flatten leaves the given size as it was, not the 7
  // bytes needed.
  EXPECT_EQ(small, 6u);
  QeTlvTreeFree(&root);
  EXPECT_EQ(root, nullptr);
}

// written is the expected re-encoding in hex, null where parsing has to fail.
struct ParseCase {
  const char *name;
  const char *data;
  u32 rc;
  const char *written;
};

TEST(TlvTree, MalformedAndNonMinimalInput) {
  CodecGuard g;
  ASSERT_EQ(QeTlvInit(nullptr, nullptr, nullptr, &g.codec), QE_OK);
  // In the first case the child shrinks from 3 + 5 bytes to 2 + 5, so the parent's length drops
  // from 8 to 7. In the wrapping case 0xFFFFFFFF plus the 6 header bytes would be 5 in 32 bits and
  // seem to fit.
  const ParseCase cases[] = {
      // Lengths read in a wider form are written back minimal, with the parent's length recomputed.
      {"non-minimal child length", "30 08 04 81 05 01 02 03 04 05", QE_OK, "30 07 04 05 01 02 03 04 05"},
      {"child overruns its parent", "30 03 04 05 01", QE_ERR_INVALID_DATA, nullptr},
      {"wrapping length", "04 84 FF FF FF FF", QE_ERR_INVALID_DATA, nullptr},
      {"trailing single byte", "05 00 05", QE_ERR_INVALID_DATA, nullptr},
      {"empty constructed", "30 00", QE_OK, "30 00"},
  };
  for (const auto &c : cases) {
    Bytes data = Hex(c.data);
    BlkTlvNodeTag *root = nullptr;
    ASSERT_EQ(QeTlvTreeDeflat(g.codec, data.data(), static_cast<u32>(data.size()), &root), c.rc) << c.name;
    if (c.rc != QE_OK) {
      EXPECT_EQ(root, nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(ToHex(Flatten(g.codec, root)), ToHex(Hex(c.written))) << c.name;
    QeTlvTreeFree(&root);
  }
  BlkTlvNodeTag *root = nullptr;
  Bytes nested = Hex("05 00");
  // Runs kTlvMaxDepth + 1 times, which puts the innermost element below one more container than
  // kTlvMaxDepth.
  for (u32 i = 0; i <= kTlvMaxDepth; ++i) {
    // The size is stored in one octet and grows by 3 per level, reaching 2 + 3 * kTlvMaxDepth in
    // the last header. That must stay within 255, so kTlvMaxDepth may be at most 84 for this input
    // to be well formed.
    Bytes outer = {0x30, 0x81, static_cast<u8>(nested.size())};
    outer.insert(outer.end(), nested.begin(), nested.end());
    nested.swap(outer);
  }
  EXPECT_EQ(QeTlvTreeDeflat(g.codec, nested.data(), static_cast<u32>(nested.size()), &root), QE_ERR_INVALID_DATA);
}

TEST(TlvTree, EditsRecomputeEveryAncestor) {
  CodecGuard g;
  ASSERT_EQ(QeTlvInit(nullptr, nullptr, nullptr, &g.codec), QE_OK);
  Bytes data = Hex("30 06 31 04 A0 02 05 00");
  BlkTlvNodeTag *root = nullptr;
  ASSERT_EQ(QeTlvTreeDeflat(g.codec, data.data(), static_cast<u32>(data.size()), &root), QE_OK);
  BlkTlvNodeTag *grandchild = root->child->child;
  // 200 bytes need the length form 81 C8, so the leaf takes 203 bytes. That pushes each ancestor
  // past 127 as well, and their headers grow from 2 to 3 bytes: 205, then 208, then 211.
  Bytes big(200, 0x11);
  BlkTlvNodeTag *leaf = nullptr;
  ASSERT_EQ(QeTlvNewOneNode2(g.codec, 0x04, 200, big.data(), &leaf), QE_OK);
  ASSERT_EQ(QeTlvTreeAddChild(g.codec, grandchild, leaf), QE_OK);
  EXPECT_EQ(grandchild->length, 2u + 203u);
  EXPECT_EQ(root->child->length, 3u + 205u);
  EXPECT_EQ(root->length, 3u + 208u);
  Bytes out = Flatten(g.codec, root);
  // Three 3-byte headers and the old child 05 00 make up these 11 bytes; the new leaf comes after
  // the existing child.
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 11)), "30 81 D3 31 81 D0 A0 81 CD 05 00");

  // Deleting every child of the grandchild leaves it empty with a one-octet length again.
  ASSERT_EQ(QeTlvTreeDelChild(g.codec, grandchild, 0x05), QE_OK);
  ASSERT_EQ(QeTlvTreeDelChild(g.codec, grandchild, 0x04), QE_OK);
  EXPECT_EQ(grandchild->child, nullptr);
  EXPECT_EQ(grandchild->length, 0u);
  EXPECT_EQ(ToHex(Flatten(g.codec, root)), "30 04 31 02 A0 00");
  QeTlvTreeFree(&root);
}

TEST(TlvTree, MovesAndDeletesWithinChains) {
  CodecGuard g;
  ASSERT_EQ(QeTlvInit(nullptr, nullptr, nullptr, &g.codec), QE_OK);
  Bytes data = Hex("30 09 02 01 01 04 01 02 02 01 03 31 00");
  BlkTlvNodeTag *root = nullptr;
  ASSERT_EQ(QeTlvTreeDeflat(g.codec, data.data(), static_cast<u32>(data.size()), &root), QE_OK);
  BlkTlvNodeTag *set = root->next;
  BlkTlvNodeTag *octets = root->child->next;
  // Moving the OCTET STRING takes the INTEGER behind it along.
  ASSERT_EQ(QeTlvTreeAddChild(g.codec, set, octets), QE_OK);
  EXPECT_EQ(ToHex(Flatten(g.codec, root)), "30 03 02 01 01 31 06 04 01 02 02 01 03");
  // A node cannot go under itself, nor a chain beside one of its own members.
  EXPECT_EQ(QeTlvTreeAddChild(g.codec, octets, set->child), QE_ERR_INVALID_PARAM);
  // octets is the head of the chain that octets->next belongs to, so linking it in again would
  // close the chain into a loop.
  EXPECT_EQ(QeTlvTreeAddSibling(g.codec, octets->next, octets), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeTlvTreeAddSibling(g.codec, root, set), QE_ERR_INVALID_PARAM);
  // Deleting by tag in a top-level chain moves the chain's start.
  BlkTlvNodeTag *first = root;
  // The head is passed by address because it is the node being deleted. root must not be used
  // afterwards; first now leads the chain.
  ASSERT_EQ(QeTlvTreeDelNode(g.codec, &first, 0x30), QE_OK);
  EXPECT_EQ(first, set);
  EXPECT_EQ(ToHex(Flatten(g.codec, first)), "31 06 04 01 02 02 01 03");
  ASSERT_EQ(QeTlvTreeDelChild(g.codec, set, 0x02), QE_OK);
  EXPECT_EQ(ToHex(Flatten(g.codec, first)), "31 03 04 01 02");
  QeTlvTreeFree(&first);
}

TEST(TlvTree, FixedWidthCodecsRoundTrip) {
  CodecGuard four, two;
  ASSERT_EQ(QeTlvInit(FixedGetTagAndLen<4>, FixedEncode<4>, FixedEncode<4>, &four.codec), QE_OK);
  ASSERT_EQ(QeTlvInit(FixedGetTagAndLen<2>, FixedEncode<2>, FixedEncode<2>, &two.codec), QE_OK);
  // The container tags have the top bit of their width set, bit 31 or bit 15, which is how
  // FixedGetTagAndLen recognises a node with children.
  for (auto [codec, containerTag] : {std::pair{four.codec, 0x80000001u}, std::pair{two.codec, 0x8001u}}) {
    BlkTlvNodeTag *container = nullptr, *a = nullptr, *b = nullptr;
    ASSERT_EQ(QeTlvNewOneNode2(codec, containerTag, 0, nullptr, &container), QE_OK);
    ASSERT_EQ(QeTlvNewOneNode2(codec, 7, 3, reinterpret_cast<const u8 *>("abc"), &a), QE_OK);
    ASSERT_EQ(QeTlvNewOneNode2(codec, 8, 0, nullptr, &b), QE_OK);
    ASSERT_EQ(QeTlvTreeAddChild(codec, container, a), QE_OK);
    // b is added beside a, not to the container directly, yet the container's length must count
    // it: 8 + 3 + 8 = 19 with four-byte fields, 4 + 3 + 4 = 11 with two-byte ones.
    ASSERT_EQ(QeTlvTreeAddSibling(codec, a, b), QE_OK);
    u32 header = codec == four.codec ? 8 : 4;
    EXPECT_EQ(container->length, 2 * header + 3);
    Bytes out = Flatten(codec, container);
    ASSERT_EQ(out.size(), 3 * header + 3);
    BlkTlvNodeTag *back = nullptr;
    ASSERT_EQ(QeTlvTreeDeflat(codec, out.data(), static_cast<u32>(out.size()), &back), QE_OK);
    EXPECT_EQ(QeTlvTreeCompare(container, back), 1u);
    BlkTlvNodeTag *one = nullptr;
    ASSERT_EQ(QeTlvNewOneNode(codec, out.data(), static_cast<u32>(out.size()), &one), QE_OK);
    EXPECT_EQ(one->length, container->length);
    // One byte short: with four-byte fields 26 bytes are offered, leaving 18 after the header for
    // a value of 19.
    EXPECT_EQ(QeTlvNewOneNode(codec, out.data(), static_cast<u32>(out.size()) - 1, &one), QE_ERR_INVALID_DATA);
    QeTlvTreeFree(&one);
    QeTlvTreeFree(&back);
    QeTlvTreeFree(&container);
  }
}

TEST(TlvTree, LongSiblingChainsAreFreedWithoutRecursion) {
  CodecGuard g;
  ASSERT_EQ(QeTlvInit(nullptr, nullptr, nullptr, &g.codec), QE_OK);
  Bytes data;
  // Makes 100000 empty elements in one chain. Freeing them with a nested call per sibling would
  // need that many stack frames.
  for (int i = 0; i < 100000; ++i) data.insert(data.end(), {0x05, 0x00});
  BlkTlvNodeTag *root = nullptr;
  ASSERT_EQ(QeTlvTreeDeflat(g.codec, data.data(), static_cast<u32>(data.size()), &root), QE_OK);
  EXPECT_EQ(QeTlvTreeFree(&root), QE_OK);
  // The first call cleared root, so freeing again is a harmless success; a null address for the
  // pointer itself is an error.
  EXPECT_EQ(QeTlvTreeFree(&root), QE_OK);
  EXPECT_EQ(QeTlvTreeFree(nullptr), QE_ERR_INVALID_PARAM);
}

}  // namespace
