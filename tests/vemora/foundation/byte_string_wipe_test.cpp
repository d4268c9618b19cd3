// Every array the byte string gives up must have been wiped: this binary replaces the array allocation
// functions and looks for a marker in each block as it is freed.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "vemora/foundation/byte_buffer.h"
#include "vemora/foundation/byte_string.h"

namespace {
const char kMarker[] = "PIN-1234-SECRET";
int blocksFreedWithMarker = 0;
}  // namespace

void *operator new[](size_t n) {
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void operator delete[](void *p) noexcept {
  if (!p) return;
  size_t n = malloc_usable_size(p);
  if (memmem(p, n, kMarker, sizeof kMarker - 1)) ++blocksFreedWithMarker;
  std::free(p);
}

void operator delete[](void *p, size_t) noexcept { operator delete[](p); }

namespace vemora {
namespace {

ByteString secret() { return ByteString(kMarker); }

TEST(ByteStringWipe, NoFreedBufferHoldsTheContent) {
  blocksFreedWithMarker = 0;
  {
    ByteString s = secret();
    s.append(ByteString(static_cast<u8>('x'), 200));  // growth gives up the first buffer
    ByteString assigned;
    assigned = s;                                    // replaces a too-small buffer
    assigned.attach(new u8[4]{1, 2, 3, 4}, 4);        // attach gives up the copied buffer
    ByteString shrunk = secret();
    shrunk.realloc(40);
    shrunk.remove(0, 3);
    ByteString formatted = secret();
    formatted.format("%s", "other");
    ByteBuffer buffer(64);
    buffer.append(secret());
  }
  EXPECT_EQ(0, blocksFreedWithMarker);
}

TEST(ByteStringWipe, TheDetectorSeesAnUnwipedBlock) {
  blocksFreedWithMarker = 0;
  // Called as functions, not as new and delete expressions, which an optimising compiler may drop in pairs.
  char *plain = static_cast<char *>(::operator new[](sizeof kMarker));
  std::memcpy(plain, kMarker, sizeof kMarker);
  ::operator delete[](plain);
  EXPECT_EQ(1, blocksFreedWithMarker);
}

}  // namespace
}  // namespace vemora
