// Critical sections, the process-wide lock and reference-counted objects.
#pragma once

#include <pthread.h>

#include <atomic>
#include <new>
#include <utility>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/Bin/krn_result.h"

namespace LGN {

class CCriticalSection {
 public:
  CCriticalSection();  // an error number e is raised as e | 0x80000000
  ~CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  void Enter();
  void Leave();

 private:
  pthread_mutex_t m_mutex;
};

class CCritSecLock {
 public:
  explicit CCritSecLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
  ~CCritSecLock() { m_cs.Leave(); }
  CCritSecLock(const CCritSecLock&) = delete;
  CCritSecLock& operator=(const CCritSecLock&) = delete;

 private:
  CCriticalSection& m_cs;
};

extern CCriticalSection g_csTheadSafe;
void LgnTheadSafe_Enter();
void LgnTheadSafe_Leave();
inline void DoInitialization() {}
inline void DoCleanup() {}

// Reference-counted object; the count starts at 0 and is changed atomically, so smart objects may be shared
// between threads.
class CSmartObject {
 public:
  virtual ~CSmartObject() = default;
  long AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  long Release() {
    long left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // Makes a new object and adds one reference.
  template <class T>
  static void CreateInstance(T** out) {
    if (out == nullptr) ThrowLgnException(Tokra::LGN_E_INVALIDARG);
    T* object = new (std::nothrow) T();
    if (object == nullptr) ThrowLgnException(Tokra::LGN_E_OUTOFMEMORY);
    object->AddRef();
    *out = object;
  }

 protected:
  CSmartObject() = default;

 private:
  std::atomic<long> m_refs{0};
};

// Holder of one reference to a smart object.
template <class T>
class CSmartPtr {
 public:
  CSmartPtr() = default;
  CSmartPtr(T* object) : m_object(object) {  // NOLINT: adopts a raw pointer as the holder's own reference
    if (m_object != nullptr) m_object->AddRef();
  }
  CSmartPtr(const CSmartPtr& other) : CSmartPtr(other.m_object) {}
  CSmartPtr(CSmartPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  CSmartPtr& operator=(CSmartPtr other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~CSmartPtr() {
    if (m_object != nullptr) m_object->Release();
  }
  T* operator->() const { return m_object; }
  T* get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

}  // namespace LGN
