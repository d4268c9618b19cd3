// Reference-counted copy-on-write buffers. Copies share the data; a change of shared data first makes a
// private copy. Buffers are not thread-safe: a buffer must not be shared across threads.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "karnelo/Bin/LGN30/lgnbase.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"

namespace LGN {

// GetBuffer flag: zero-fill from the length to the capacity.
inline constexpr unsigned LGN_BUFFER_ZERO_FILL = 0x40;

template <class T>
class CSimpleBufferT {
  static_assert(std::is_trivially_copyable_v<T>, "buffer elements are copied bytewise");

 public:
  explicit CSimpleBufferT(IBufferMgr* manager = _lgnBufferManager) { Attach(NilOf(manager)); }

  CSimpleBufferT(const T* data, int n, IBufferMgr* manager = _lgnBufferManager) {
    if (n < 0 || (data == nullptr && n > 0)) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
    Attach(NilOf(manager));
    if (n > 0) {
      CLgnBufferData* fresh = manager->Allocate(n, sizeof(T));
      if (fresh == nullptr) ThrowLgnException(Tokra::LGN_E_OUTOFMEMORY);
      std::memcpy(fresh->Elements<T>(), data, sizeof(T) * n);
      Attach(fresh);
      SetLength(n);
    }
  }

  CSimpleBufferT(const CSimpleBufferT& other) { Attach(NilOf(other.Header()->manager)); CloneData(other); }
  CSimpleBufferT& operator=(const CSimpleBufferT& other) {
    CloneData(other);
    return *this;
  }
  ~CSimpleBufferT() { Release(); }

  int GetLength() const { return Header()->length; }
  int GetAllocLength() const { return Header()->capacity; }
  bool IsEmpty() const { return GetLength() == 0; }
  const T* GetData() const { return m_pData; }
  const T& operator[](int i) const { return m_pData[i]; }

  // Writable elements with room for at least n.
  T* GetBuffer(int n, unsigned flags = 0) {
    PrepareWrite2(std::max(n, 0));
    if (flags & LGN_BUFFER_ZERO_FILL) {
      CLgnBufferData* h = Header();
      std::memset(m_pData + h->length, 0, sizeof(T) * (h->capacity + 1 - h->length));
    }
    return m_pData;
  }
  T* GetBuffer() { return GetBuffer(GetLength()); }

  void SetLength(int n) {
    CLgnBufferData* h = Header();
    if (IsNil(h) && n == 0) return;  // the shared nil buffer is never written
    if (n < 0 || n > h->capacity) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
    h->length = n;
    m_pData[n] = T{};
  }

  T* GetBufferSetLength(int n, unsigned flags = 0) {
    T* elements = GetBuffer(n, flags);
    SetLength(n);
    return elements;
  }
  void ReleaseBufferSetLength(int n) { SetLength(n); }

  // Growth: shared data is forked; a private buffer too small doubles up to 1024 elements, then grows by
  // 1024 at a time, and always to at least the target.
  void PrepareWrite2(int n) {
    CLgnBufferData* h = Header();
    const int target = std::max(h->length, n);
    if (IsShared(h)) {
      Fork(target);
    } else if (h->capacity < target) {
      int grown = h->capacity <= 1024 ? 2 * h->capacity : h->capacity + 1024;
      Reallocate(std::max(grown, target));
    }
  }

  void Fork(int n) {
    CLgnBufferData* old = Header();
    const int size = std::max(n, 0);
    CLgnBufferData* fresh = old->manager->Allocate(size, sizeof(T));
    if (fresh == nullptr) ThrowLgnException(Tokra::LGN_E_OUTOFMEMORY);
    const int keep = std::min(size, old->length);
    std::memcpy(fresh->Elements<T>(), m_pData, sizeof(T) * (keep + 1));
    fresh->length = keep;
    fresh->Elements<T>()[keep] = T{};
    Release();
    Attach(fresh);
  }

  void Reallocate(int n) {
    CLgnBufferData* h = Header();
    CLgnBufferData* grown = h->manager->Reallocate(h, n, sizeof(T));
    if (grown == nullptr) ThrowLgnException(Tokra::LGN_E_OUTOFMEMORY);
    Attach(grown);
  }

  void Truncate(int n) {
    PrepareWrite2(GetLength());
    SetLength(n);
  }

  void Empty() {
    CLgnBufferData* h = Header();
    if (h->length == 0) return;
    if (h->IsLocked()) {
      if (h->capacity < 0) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
      SetLength(0);
      return;
    }
    IBufferMgr* manager = h->manager;
    Release();
    Attach(NilOf(manager));
  }

  void Append(const T* data, int n) {
    if (n < 0 || (data == nullptr && n > 0)) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
    if (n == 0) return;
    const int length = GetLength();
    if (n > INT32_MAX - 8 - length) ThrowLgnException(Tokra::LGN_E_OUTOFMEMORY);
    const long inside = OffsetInside(data);  // the source may be our own data, which may move
    PrepareWrite2(length + n);
    std::memmove(m_pData + length, inside >= 0 ? m_pData + inside : data, sizeof(T) * n);
    SetLength(length + n);
  }

  void SetCBuffer(const T* data, int n) {
    if (n < 0 || (data == nullptr && n > 0)) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
    const long inside = OffsetInside(data);
    PrepareWrite2(n);
    std::memmove(m_pData, inside >= 0 ? m_pData + inside : data, sizeof(T) * n);
    SetLength(n);
  }

  // Shares the other buffer's data unless either side is locked, in which case it copies.
  void CloneData(const CSimpleBufferT& other) {
    CLgnBufferData* mine = Header();
    CLgnBufferData* theirs = other.Header();
    if (mine == theirs) return;
    if (mine->IsLocked() || theirs->IsLocked()) {
      SetCBuffer(other.m_pData, theirs->length);
      return;
    }
    if (!IsNil(theirs)) ++theirs->count;
    Release();
    Attach(theirs);
  }

  // A locked buffer is never shared: copies take their own data.
  void LockBuffer() {
    PrepareWrite2(GetLength());
    CLgnBufferData* h = Header();
    if (IsNil(h)) Fork(0), h = Header();
    h->count = -1;
  }
  void UnlockBuffer() {
    CLgnBufferData* h = Header();
    if (h->IsLocked()) h->count = 1;
  }

  // Reference count of the data, for checks of the sharing rules.
  Tokra::i64 GetRefCount() const { return Header()->count; }

 protected:
  CLgnBufferData* Header() const { return reinterpret_cast<CLgnBufferData*>(m_pData) - 1; }

 private:
  static CLgnBufferData* NilOf(IBufferMgr* manager) { return manager->GetNilBuffer(); }
  static bool IsNil(CLgnBufferData* h) { return h == h->manager->GetNilBuffer(); }
  static bool IsShared(CLgnBufferData* h) { return IsNil(h) || h->count > 1; }

  void Attach(CLgnBufferData* h) { m_pData = h->Elements<T>(); }

  void Release() {
    CLgnBufferData* h = Header();
    if (IsNil(h)) return;
    if (h->IsLocked() || --h->count <= 0) h->manager->Free(h);
  }

  long OffsetInside(const T* data) const {
    if (data == nullptr || IsNil(Header())) return -1;
    if (data >= m_pData && data <= m_pData + Header()->capacity) return static_cast<long>(data - m_pData);
    return -1;
  }

  T* m_pData = nullptr;
};

using CByteBuffer = CSimpleBufferT<unsigned char>;

}  // namespace LGN
