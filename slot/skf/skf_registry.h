// The handle registry inside the SKF state: one list of shared records per handle kind under one recursive
// list mutex. Internal to the SKF layer's own files.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "slot/skf/skf_handles.h"

namespace qe::skf {

// The records of one kind, newest first, with their handles kept beside them so that a lookup scans a
// compact array instead of following every record pointer.
template <class Node>
class SkfList {
 public:
  std::shared_ptr<Node> Find(u64 handle) const {
    for (size_t i = 0; i < handles_.size(); ++i) {
      if (handles_[i] == handle) return nodes_[i];
    }
    return nullptr;
  }
  bool HasId(u32 id) const {
    for (u64 handle : handles_) {
      if ((handle & 0xFFFFFFu) == id) return true;
    }
    return false;
  }
  void PushFront(std::shared_ptr<Node> node) {
    handles_.insert(handles_.begin(), node->handle);
    nodes_.insert(nodes_.begin(), std::move(node));
  }
  // Removes the records pred accepts and hands each to sink.
  template <class Pred, class Sink>
  void TakeIf(Pred &&pred, Sink &&sink) {
    size_t kept = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (pred(*nodes_[i])) {
        sink(std::move(nodes_[i]));
      } else {
        handles_[kept] = handles_[i];
        nodes_[kept] = std::move(nodes_[i]);
        ++kept;
      }
    }
    handles_.resize(kept);
    nodes_.resize(kept);
  }
  const std::vector<std::shared_ptr<Node>> &Nodes() const { return nodes_; }
  size_t size() const { return nodes_.size(); }

 private:
  std::vector<u64> handles_;
  std::vector<std::shared_ptr<Node>> nodes_;
};

struct BlkSkfGlobalTag {
  std::unique_ptr<std::recursive_mutex> listMutex;  // null: the state is not started
  SkfList<BlkSkfDevNodeTag> devices;
  SkfList<BlkSkfAppNodeTag> applications;
  SkfList<BlkSkfCntNodeTag> containers;
  SkfList<BlkSkfHashNodeTag> hashes;
  SkfList<BlkSkfKeyNodeTag> keys;
  SkfList<BlkSkfMacNodeTag> macs;
  SkfList<BlkSkfAgreeNodeTag> agreements;
  u32 slotLibFlag = 0;
};

BlkSkfGlobalTag &SkfGlobal();

template <class Node>
SkfList<Node> &SkfListOf(BlkSkfGlobalTag &g);
template <>
inline SkfList<BlkSkfDevNodeTag> &SkfListOf(BlkSkfGlobalTag &g) { return g.devices; }
template <>
inline SkfList<BlkSkfAppNodeTag> &SkfListOf(BlkSkfGlobalTag &g) { return g.applications; }
template <>
inline SkfList<BlkSkfCntNodeTag> &SkfListOf(BlkSkfGlobalTag &g) { return g.containers; }
template <>
inline SkfList<BlkSkfHashNodeTag> &SkfListOf(BlkSkfGlobalTag &g) { return g.hashes; }
template <>
inline SkfList<BlkSkfKeyNodeTag> &SkfListOf(BlkSkfGlobalTag &g) { return g.keys; }
template <>
inline SkfList<BlkSkfMacNodeTag> &SkfListOf(BlkSkfGlobalTag &g) { return g.macs; }
template <>
inline SkfList<BlkSkfAgreeNodeTag> &SkfListOf(BlkSkfGlobalTag &g) { return g.agreements; }

// Releases what a record holds on the token (a slot hash context, a slot session key). Runs once per record,
// after the record left its list and outside the list mutex.
void SkfReleaseNode(BlkSkfHashNodeTag &node);
void SkfReleaseNode(BlkSkfKeyNodeTag &node);
template <class Node>
void SkfReleaseNode(Node &) {}

// Drops every record of every list (global stop).
void SkfRegistryClear(BlkSkfGlobalTag &g);

}  // namespace qe::skf
