/*
 * Counts references atomically and deletes an object on its last release; ids come from one
 * process-wide counter and start at 1.
 */
#include "token/usb/qe_ref.h"

#include <cstdio>
#include <cstdlib>

namespace QeUsb {

namespace {
std::atomic<u32> g_u4ObjectIdNext{0};
}

CQeRef::CQeRef() : m_u4ObjectId(++g_u4ObjectIdNext) {}

CQeRef::CQeRef(const CQeRef &) : IQeRef(), m_u4ObjectId(++g_u4ObjectIdNext) {}

u32 CQeRef::AddRef() { return ++m_u4RefCount; }

u32 CQeRef::GetObjedtId() { return m_u4ObjectId; }

u32 CQeRef::Release() {
  u32 count = m_u4RefCount.load();
  do {
    // A failed exchange reloads count, so zero is tested again before every new try.
    if (count == 0) {
      std::fprintf(stderr, "Release: assertion \"0 != m_u4RefCount\" failed\n");
      std::abort();
    }
  } while (!m_u4RefCount.compare_exchange_weak(count, count - 1));
  if (count == 1) delete this;
  return count - 1;
}

}  // namespace QeUsb
