// Memory manager and buffer manager of the utility library. Every buffer's elements follow a header
// (manager, length, capacity, reference count); empty buffers share the manager's nil buffer.
#pragma once

#include <cstddef>

#include "karnelo/Bin/krn_types.h"

namespace LGN {

class IMemoryManager {
 public:
  virtual void* Allocate(size_t size) = 0;
  virtual void Free(void* block) = 0;
  virtual void* Reallocate(void* block, size_t size) = 0;
  virtual size_t GetSize(void* block) = 0;

 protected:
  ~IMemoryManager() = default;
};

// Heap manager over malloc. Each block remembers its own size in a small prefix, so GetSize answers the
// size of the block it is asked about.
class CCRTHeap final : public IMemoryManager {
 public:
  void* Allocate(size_t size) override;
  void Free(void* block) override;
  void* Reallocate(void* block, size_t size) override;
  size_t GetSize(void* block) override;
};

class IBufferMgr;

struct CLgnBufferData {
  IBufferMgr* manager;
  Tokra::i32 length;    // elements
  Tokra::i32 capacity;  // elements, not counting the terminator
  Tokra::i64 count;     // references; negative marks a locked buffer

  template <class T>
  T* Elements() { return reinterpret_cast<T*>(this + 1); }
  bool IsLocked() const { return count < 0; }
};
static_assert(sizeof(CLgnBufferData) == 24);

class IBufferMgr {
 public:
  // A new buffer for n elements of the given size: capacity n | 7, length 0, count 1. Null on failure.
  virtual CLgnBufferData* Allocate(int n, int elementSize) = 0;
  virtual void Free(CLgnBufferData* data) = 0;
  virtual CLgnBufferData* Reallocate(CLgnBufferData* data, int n, int elementSize) = 0;
  virtual CLgnBufferData* GetNilBuffer() = 0;
  virtual IBufferMgr* Clone() = 0;

 protected:
  ~IBufferMgr() = default;
};

class CLgnBufferMgr final : public IBufferMgr {
 public:
  // Constant-initialised, so buffers built by other load-time initialisers always find it ready.
  constexpr explicit CLgnBufferMgr(IMemoryManager* memory) : m_memory(memory), m_nil{{this, 0, 0, 2}, {}} {}
  CLgnBufferData* Allocate(int n, int elementSize) override;
  void Free(CLgnBufferData* data) override;
  CLgnBufferData* Reallocate(CLgnBufferData* data, int n, int elementSize) override;
  CLgnBufferData* GetNilBuffer() override;
  IBufferMgr* Clone() override { return this; }
  bool IsNil(const CLgnBufferData* data) const { return data == &m_nil.header; }

 private:
  IMemoryManager* m_memory;
  // The nil buffer is shared by every thread, so its count is never changed: it is never freed anyway.
  struct NilBuffer {
    CLgnBufferData header;
    alignas(16) unsigned char terminator[32];
  } m_nil;
};

extern constinit CCRTHeap g_heapmgr;
extern constinit CLgnBufferMgr g_bufmgr;
// The managers every buffer and map uses, exported from KRN_TALV_Dll under these names.
extern KRN_CXX_API IMemoryManager* _lgnMemoryManager;
extern KRN_CXX_API IBufferMgr* _lgnBufferManager;

// Bytes reserved after the header for n elements: room for n | 7 elements plus a terminator.
inline size_t BufferBytesFor(int n, int elementSize) {
  return static_cast<size_t>(elementSize) * ((static_cast<size_t>(n) + 8) & ~static_cast<size_t>(7));
}

}  // namespace LGN
