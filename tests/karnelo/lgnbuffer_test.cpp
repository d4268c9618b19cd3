/*
 * Exercises the reference-counted byte buffer: how its capacity grows, when copies share one
 * block, when a write separates them, and which arguments it refuses by throwing. Two tables drive
 * the growth and refusal cases, while the single tests compare data pointers, reference counts and
 * contents. The last test looks at the global heap manager by itself.
 */
#include "karnelo/Bin/LGN30/lgnbuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using LGN::CByteBuffer;
using LGN::CLgnException;

const unsigned char* Bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }
std::string Text(const CByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetLength()); }

// Capacity after growing a private buffer of a given capacity to hold a given number of elements.
struct GrowthCase {
  int startNeed;  // elements the buffer was made for (capacity startNeed | 7)
  int need;
  int capacity;
};

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.startNeed << "->" << c.need; }

class BufferGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(BufferGrowth, FollowsTheGrowthRule) {
  const GrowthCase& c = GetParam();
  CByteBuffer buffer;
  buffer.GetBuffer(c.startNeed);
  // The expected capacity below is worked out from this starting one, so the case stops here if it
  // differs.
  ASSERT_EQ(buffer.GetAllocLength(), c.startNeed | 7);
  buffer.PrepareWrite2(c.need);
  EXPECT_EQ(buffer.GetAllocLength(), c.capacity);
}

// The capacities also keep their low three bits set: 7 doubles to 14 and ends as 15, 1023 doubles
// to 2046 and ends as 2047. For 100 doubling is not enough, so 100 | 7 = 103 is used.
INSTANTIATE_TEST_SUITE_P(Cases, BufferGrowth,
                         ::testing::Values(GrowthCase{0, 1, 7},             // nil buffer forks to n | 7
                                           GrowthCase{5, 7, 7},             // fits: unchanged
                                           GrowthCase{5, 8, 15},            // doubles
                                           GrowthCase{7, 100, 103},         // at least the target
                                           GrowthCase{1023, 1030, 2047},    // doubles up to 1024
                                           GrowthCase{2047, 2060, 3071}));  // then + 1024

TEST(Buffer, CopiesShareUntilOneWrites) {
  CByteBuffer a(Bytes("abcd"), 4);
  CByteBuffer b = a;
  EXPECT_EQ(a.GetData(), b.GetData());
  EXPECT_EQ(a.GetRefCount(), 2);
  // Asking for writable data gives b a block of its own first, so a keeps its text and its count
  // falls back to 1.
  b.GetBuffer()[0] = 'X';
  EXPECT_EQ(Text(a), "abcd");
  EXPECT_EQ(Text(b), "Xbcd");
  EXPECT_EQ(a.GetRefCount(), 1);
}

TEST(Buffer, AppendKeepsContentAndTerminates) {
  CByteBuffer b(Bytes("ab"), 2);
  b.Append(Bytes("cdefghijkl"), 10);
  EXPECT_EQ(Text(b), "abcdefghijkl");
  // The terminator sits one past the length and is not counted in it.
  EXPECT_EQ(b.GetData()[b.GetLength()], 0);
}

TEST(Buffer, AppendOfItsOwnDataSurvivesReallocation) {
  CByteBuffer b(Bytes("0123456"), 7);  // capacity 7: the append must grow and move the data
  // The source lies in the very block being replaced, so its bytes must stay reachable until they
  // are copied behind the first seven.
  b.Append(b.GetData(), b.GetLength());
  EXPECT_EQ(Text(b), "01234560123456");
}

TEST(Buffer, EmptyReturnsToTheNilBuffer) {
  CByteBuffer b(Bytes("xyz"), 3);
  b.Empty();
  EXPECT_EQ(b.GetLength(), 0);
  EXPECT_EQ(b.GetAllocLength(), 0);
}

TEST(Buffer, LockedBufferIsCopiedNotSharedAndEmptiedInPlace) {
  CByteBuffer locked(Bytes("secret"), 6);
  // Locking rules out sharing, so the copy below gets its own block at once. Empty then only
  // resets the length and keeps the address, unlike the unlocked buffer above, which gives its
  // block up.
  locked.LockBuffer();
  CByteBuffer copy = locked;
  EXPECT_NE(copy.GetData(), locked.GetData());
  const unsigned char* before = locked.GetData();
  locked.Empty();
  EXPECT_EQ(locked.GetLength(), 0);
  EXPECT_EQ(locked.GetData(), before);
  EXPECT_EQ(Text(copy), "secret");
}

TEST(Buffer, ForkKeepsAtMostTheRequestedLength) {
  CByteBuffer a(Bytes("abcdef"), 6);
  CByteBuffer b = a;
  // Since b still shares its block with a here, the cut to three bytes must happen in a new block.
  b.Fork(3);
  EXPECT_EQ(Text(b), "abc");
  EXPECT_EQ(Text(a), "abcdef");
}

TEST(Buffer, ZeroFillClearsBeyondTheLength) {
  CByteBuffer b(Bytes("abcdefgh"), 8);
  b.Truncate(2);
  unsigned char* data = b.GetBuffer(8, LGN::LGN_BUFFER_ZERO_FILL);
  // The loop includes the index equal to the capacity, because the block has one more element
  // there for the terminator.
  for (int i = 2; i <= b.GetAllocLength(); ++i) EXPECT_EQ(data[i], 0) << i;
}

struct BadArgument {
  const char* name;
  void (*call)();
};

void PrintTo(const BadArgument& c, std::ostream* os) { *os << c.name; }

class BufferRefuses : public ::testing::TestWithParam<BadArgument> {};

TEST_P(BufferRefuses, WithInvalidArgument) {
  try {
    GetParam().call();
    // Without this line a call that throws nothing would pass unnoticed.
    FAIL() << "no exception";
  } catch (const CLgnException& e) {
    EXPECT_EQ(e.GetCode(), Tokra::LGN_E_INVALIDARG);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferRefuses,
    ::testing::Values(BadArgument{"null data with a length", [] { CByteBuffer b(nullptr, 3); }},
                      BadArgument{"negative length", [] { CByteBuffer b(Bytes("a"), -1); }},
                      BadArgument{"length beyond capacity",
                                  [] {
                                    CByteBuffer b(Bytes("abc"), 3);
                                    // Three bytes get a capacity of 3 | 7 = 7, so 8 is the first
                                    // length that does not fit.
                                    b.SetLength(8);
                                  }},
                      BadArgument{"negative set length",
                                  [] {
                                    CByteBuffer b(Bytes("abc"), 3);
                                    b.SetLength(-1);
                                  }},
                      BadArgument{"append from null", [] {
                                    CByteBuffer b;
                                    b.Append(nullptr, 2);
                                  }}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so "negative
      // length" becomes "negative_length". Names must still differ after the replacement.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(HeapManager, AnswersTheSizeOfEachBlock) {
  LGN::IMemoryManager& heap = LGN::g_heapmgr;
  void* a = heap.Allocate(10);
  void* b = heap.Allocate(300);
  EXPECT_EQ(heap.GetSize(a), 10u);
  EXPECT_EQ(heap.GetSize(b), 300u);
  // The block may move, so the old pointer must not be used again; the size of b has to stay
  // untouched.
  a = heap.Reallocate(a, 50);
  EXPECT_EQ(heap.GetSize(a), 50u);
  EXPECT_EQ(heap.GetSize(b), 300u);
  heap.Free(a);
  heap.Free(b);
}

}  // namespace
