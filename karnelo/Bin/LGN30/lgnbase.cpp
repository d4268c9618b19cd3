/*
 * Supplies the memory behind the library's buffers. CCRTHeap puts a size prefix before each malloc
 * block, and CLgnBufferMgr lays out a buffer header and its elements in blocks from its memory
 * manager. The prefix is found by stepping back from the pointer, so a block must return to the
 * heap that issued it. The globals at the end join one heap and one buffer manager.
 */
#include "karnelo/Bin/LGN30/lgnbase.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace LGN {

namespace {
// Prefix of every heap block: its size, padded so the block stays 16-byte aligned.
struct alignas(16) BlockPrefix {
  size_t size;
};

BlockPrefix* PrefixOf(void* block) { return static_cast<BlockPrefix*>(block) - 1; }
}  // namespace

void* CCRTHeap::Allocate(size_t size) {
  // Keeps the sum with the prefix from wrapping round to a tiny allocation.
  if (size > std::numeric_limits<size_t>::max() - sizeof(BlockPrefix)) return nullptr;
  auto* prefix = static_cast<BlockPrefix*>(std::malloc(sizeof(BlockPrefix) + size));
  if (prefix == nullptr) return nullptr;
  prefix->size = size;
  return prefix + 1;
}

void CCRTHeap::Free(void* block) {
  if (block != nullptr) std::free(PrefixOf(block));
}

void* CCRTHeap::Reallocate(void* block, size_t size) {
  if (block == nullptr) return Allocate(size);
  if (size > std::numeric_limits<size_t>::max() - sizeof(BlockPrefix)) return nullptr;
  auto* prefix = static_cast<BlockPrefix*>(std::realloc(PrefixOf(block), sizeof(BlockPrefix) + size));
  // A failed realloc leaves the old block and its prefix valid, so the caller still owns it.
  if (prefix == nullptr) return nullptr;
  prefix->size = size;
  return prefix + 1;
}

size_t CCRTHeap::GetSize(void* block) { return block == nullptr ? 0 : PrefixOf(block)->size; }

CLgnBufferData* CLgnBufferMgr::Allocate(int n, int elementSize) {
  if (n < 0 || elementSize <= 0 || n > std::numeric_limits<int>::max() - 8) return nullptr;
  auto* data = static_cast<CLgnBufferData*>(
      m_memory->Allocate(sizeof(CLgnBufferData) + BufferBytesFor(n, elementSize)));
  if (data == nullptr) return nullptr;
  data->manager = this;
  data->length = 0;
  // Matches BufferBytesFor, which reserves one element more for the terminator: n = 8 gives
  // capacity 15 in 16 slots.
  data->capacity = n | 7;
  data->count = 1;
  return data;
}

void CLgnBufferMgr::Free(CLgnBufferData* data) {
  // The nil buffer is a member of the manager, not a heap block, so it must not reach the heap.
  if (data != nullptr && !IsNil(data)) m_memory->Free(data);
}

CLgnBufferData* CLgnBufferMgr::Reallocate(CLgnBufferData* data, int n, int elementSize) {
  if (n < 0 || elementSize <= 0 || n > std::numeric_limits<int>::max() - 8 || IsNil(data)) return nullptr;
  auto* grown = static_cast<CLgnBufferData*>(
      m_memory->Reallocate(data, sizeof(CLgnBufferData) + BufferBytesFor(n, elementSize)));
  if (grown == nullptr) return nullptr;
  // The header moves along with the block, so only the capacity needs updating.
  grown->capacity = n | 7;
  return grown;
}

CLgnBufferData* CLgnBufferMgr::GetNilBuffer() { return &m_nil.header; }

constinit CCRTHeap g_heapmgr;
IMemoryManager* _lgnMemoryManager = &g_heapmgr;
constinit CLgnBufferMgr g_bufmgr(&g_heapmgr);
IBufferMgr* _lgnBufferManager = &g_bufmgr;

}  // namespace LGN
