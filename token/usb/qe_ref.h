// Reference counting of the USB objects: atomic counts, process-wide object ids.
#pragma once

#include <atomic>

#include "common/runtime/qe_types.h"

namespace QeUsb {

class IQeRef {
 public:
  virtual ~IQeRef() = default;
  virtual u32 AddRef() = 0;
  virtual u32 Release() = 0;
  virtual u32 GetObjedtId() = 0;
};

// Exported under its C++ name, as the device and manager classes built on it.
class QE_CXX_API CQeRef : public virtual IQeRef {
 public:
  CQeRef();
  CQeRef(const CQeRef &);  // a copy is a new object: count 0 and a new id
  CQeRef &operator=(const CQeRef &) { return *this; }
  ~CQeRef() override = default;

  u32 AddRef() override;
  // Deletes the object when the count reaches 0; a release at count 0 is a programming error and stops.
  u32 Release() override;
  u32 GetObjedtId() override;

 private:
  std::atomic<u32> m_u4RefCount{0};
  u32 m_u4ObjectId;
};

}  // namespace QeUsb
