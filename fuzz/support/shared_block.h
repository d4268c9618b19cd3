// The shared block of the connect fuzz targets. Every connect joins one block name (the token layer's
// testing seam) in an IPC folder of this process's own: no input creates a file per made-up serial, and
// none can join the block of a token that is really plugged in. Before a connect the input may leave a
// block behind, as another process would, for the connect to judge and reuse or rebuild.
#pragma once

#include <cstring>

#include "common/runtime/shared_memory.h"
#include "fuzz/support/private_ipc.h"
#include "tests/common/runtime/fake_clock.h"
#include "token/common/token_shared_block.h"

namespace fuzz_support {

// A connect target's input: a flags byte (1: a block is left behind, 2: stamped within the reuse window, the
// rest the target's own), a 16-bit size word, the length in 8-byte units of the block bytes that follow, those
// bytes, then the card's answers.
struct ConnectInput {
  u8 flags = 0;
  u32 sizeWord = 0;
  const u8 *block = nullptr, *answers = nullptr;
  size_t blockLen = 0, answersLen = 0;
};

inline bool SplitConnectInput(const u8 *data, size_t size, ConnectInput *in) {
  if (size < 4) return false;
  in->flags = data[0];
  in->sizeWord = u32{data[1]} << 8 | data[2];
  in->blockLen = size_t{data[3]} * 8 < size - 4 ? size_t{data[3]} * 8 : size - 4;
  in->block = data + 4;
  in->answers = in->block + in->blockLen;
  in->answersLen = size - 4 - in->blockLen;
  return true;
}

class SharedBlockBench {
 public:
  SharedBlockBench() { qe::token::SetSharedBlockNameForTesting("fuzz_block"); }
  ~SharedBlockBench() {
    Drop();
    qe::token::SetSharedBlockNameForTesting(nullptr);
  }
  SharedBlockBench(const SharedBlockBench &) = delete;
  SharedBlockBench &operator=(const SharedBlockBench &) = delete;

  // Leaves a block of `size` bytes, new and so zeroed (the token layer let go of the last one), with the
  // input's block bytes and, when flag 2 asks, a recent stamp at lastAccess. The bench holds it, as its
  // other process would, until Drop.
  u8 *Leave(u32 size, const ConnectInput &in, u32 lastAccess) {
    Drop();
    void *addr = nullptr;
    if (QeShareMemOpen("fuzz_block", size, &held_) != 0 || QeShareMemGetData(held_, &addr) != 0) __builtin_trap();
    u8 *block = static_cast<u8 *>(addr);
    std::memcpy(block, in.block, in.blockLen < size ? in.blockLen : size);
    if ((in.flags & 2) != 0 && lastAccess + 8 <= size) {
      const u64 stamp = clock.TickMilliseconds() - 100;
      std::memcpy(block + lastAccess, &stamp, 8);
    }
    return block;
  }
  void Drop() {
    if (held_ != nullptr) QeShareMemClose(held_);
    held_ = nullptr;
  }

  // Stamps within the reuse window are measured against this clock.
  qe::testing::FakeClock clock;

 private:
  PrivateIpcFolder folder_;
  qe::ScopedClock scoped_{clock};
  BlkShmTag *held_ = nullptr;
};

// A word as both families store it in their blocks.
inline void Put32(u8 *p, u32 v) { std::memcpy(p, &v, 4); }

}  // namespace fuzz_support
