// The handle registry inside the SKF state: one list of shared records per handle kind under one recursive
// list mutex. Internal to the SKF layer's own files.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "slot/skf/skf_handles.h"

namespace qe::skf {

template <class Node>
using SkfList = std::vector<std::shared_ptr<Node>>;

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
