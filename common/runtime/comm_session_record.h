// The message channel's map session handle -> record of this process's open channels, under a process-local
// recursive mutex. Records are shared pointers: the map holds one reference and every call working on a
// record holds another, so a record taken out of the map lives until the last call using it lets go.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/runtime/named_mutex.h"
#include "common/runtime/qe_result.h"

namespace qe::channel {

// A nameless (process-local, recursive) mutex. Exported under its C++ names with the channel object.
class QE_CXX_API CLock {
 public:
  CLock();
  ~CLock();
  CLock(const CLock &) = delete;
  CLock &operator=(const CLock &) = delete;
  // Waits without limit; true when the mutex is held.
  bool Lock();
  bool Unlock();

 private:
  BlkMutexTag *mutex_ = nullptr;
};

class Held {
 public:
  explicit Held(CLock &lock) : lock_(lock) { lock_.Lock(); }
  ~Held() { lock_.Unlock(); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  CLock &lock_;
};

// Record: any type with a std::string `name` (the channel's name).
template <class Record>
class CCommShmSessionRecord {
 public:
  using Ref = std::shared_ptr<Record>;

  // The record of a channel name and its handle.
  Ref Find(const std::string &name, void **h) {
    Held held(lock_);
    for (auto &[handle, record] : records_) {
      if (record->name == name) {
        if (h != nullptr) *h = handle;
        return record;
      }
    }
    return nullptr;
  }
  Ref Find(void *h) {
    Held held(lock_);
    auto it = records_.find(h);
    return it == records_.end() ? nullptr : it->second;
  }
  // Adds a record; a record already known under that handle is left as it is.
  bool Insert(void *h, const Ref &record) {
    Held held(lock_);
    return records_.emplace(h, record).second || records_[h] == record;
  }
  // Replaces the record kept under a handle, only when that record is of the same channel name; false (and
  // nothing changed) for an unknown handle or another name.
  bool Update(void *h, const Ref &record) {
    Held held(lock_);
    auto it = records_.find(h);
    if (record == nullptr || it == records_.end() || it->second->name != record->name) return false;
    it->second = record;
    return true;
  }
  // Drops the map's reference to the record of a handle; false when the handle is unknown.
  bool Delete(void *h) {
    Held held(lock_);
    return records_.erase(h) != 0;
  }
  CLock &Lock() { return lock_; }

 private:
  CLock lock_;
  std::map<void *, Ref> records_;
};

}  // namespace qe::channel
