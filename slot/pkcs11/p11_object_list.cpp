// Listing the objects of a slot: the container items of every application, special certificates, data
// objects, secret keys and file objects, by class group and visibility.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "slot/pkcs11/p11_object_items.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

using namespace qe::pkcs11;

namespace {

constexpr u32 kAnyClass = 0xFFFFFFFF;
constexpr u32 kMaxContainers = 256, kMaxApps = 256, kMaxPublicData = 512, kMaxPrivateData = 512,
              kMaxSecretKeys = 256, kMaxFileObjects = 512, kMaxFileIdsPerApp = 256;
constexpr u32 kSpecialNameRoom = 33;
// The same value that AsBufferTooSmall is documented to turn into 0x150.
constexpr u32 kSlotErrTooMany = 0xE060300C;

struct Visibility {
  bool publicObjects, privateObjects;
};

// 0 selects both groups, 1 the public one and 2 the private one. Another value selects neither,
// and the listing is then empty without an error.
Visibility VisibilityOf(u32 visibility) { return {visibility == 0 || visibility == 1, visibility == 0 || visibility == 2}; }

// The applications whose objects are listed: the Fat token's one application (the slot id), or on a GM token
// the configured bank application, or every application when none is configured.
u32 ListApps(u32 slot, u32 tokenType, std::vector<u32> *apps) {
  if (tokenType == kTokenTypeFat) {
    apps->push_back(slot);
    return 0;
  }
  // Another token type leaves the list empty and succeeds, so the listing that follows finds no
  // objects.
  if (tokenType != kTokenTypeGm) return 0;
  char name[kAppNameMax + 1] = {};
  u32 nameLength = sizeof name;
  if (u32 rc = pkslotGetAppNameByPlatformParam(slot, name, &nameLength); rc != 0) return rc;
  std::vector<std::string> names;
  if (name[0] != '\0') {
    names.emplace_back(name);
  } else {
    // The first call, with a null buffer, learns the length of the name list and the second one
    // fills it.
    u32 length = 0;
    if (u32 rc = XSlotAppEnum(slot, nullptr, &length); rc != 0) return rc;
    // One zero byte more than the length asked for, so that the last name is terminated even when
    // the list fills its whole length.
    std::vector<char> all(u64{length} + 1, '\0');
    if (u32 rc = XSlotAppEnum(slot, all.data(), &length); rc != 0) return rc;
    // The names lie one after another, each ended by a zero, and an empty name ends the list.
    // "A\0BC\0\0" gives "A" at 0 and "BC" at 2, then stops at 5. The bound uses the smaller of the
    // two lengths because the second call may have changed the first.
    for (size_t at = 0; at < std::min<size_t>(length, all.size() - 1) && all[at] != '\0';) {
      names.emplace_back(&all[at]);
      at += names.back().size() + 1;
    }
    if (names.size() > kMaxApps) return QE_ERR_BUFFER_TOO_SMALL;
  }
  for (const std::string &n : names) {
    u32 app = 0;
    // Handles are taken in the order of the names. One application that cannot be opened fails the
    // whole listing.
    if (u32 rc = AssertAppOpen(slot, n.c_str(), &app); rc != 0) return rc;
    apps->push_back(app);
  }
  return 0;
}

u32 ListContainers(const std::vector<u32> &apps, std::vector<u32> *cnts) {
  for (u32 app : apps) {
    // The limit of 256 is shared by the applications: after one with 200 containers the next has
    // room for 56.
    u32 room = kMaxContainers - static_cast<u32>(cnts->size());
    // The vector has at least one element because data() of an empty vector may be null.
    std::vector<u32> found(room == 0 ? 1 : room);
    if (u32 rc = XSlotCntList(app, found.data(), &room); rc != 0) return rc;
    // The count that came back is capped at the buffer size before it is used as an iterator
    // offset.
    cnts->insert(cnts->end(), found.begin(), found.begin() + std::min<u32>(room, static_cast<u32>(found.size())));
  }
  return 0;
}

// The containers whose information can be read. One whose record is bad card data (a certificate or an object
// no container can hold) is left out and the token's other objects are still listed; any other failure (a card
// error, a token pulled) is the listing's, which must not answer success with containers missing.
u32 ReadableContainers(const std::vector<u32> &cnts, std::vector<u32> *readable) {
  for (u32 cnt : cnts) {
    BlkCntInfoTag info{};
    // SlotListContainerObject stops at the first container whose information cannot be read, so
    // this sorting has to come before it.
    if (u32 rc = XSlotCntGetInfo(cnt, &info); rc != 0) {
      if (!IsBadCardData(rc)) return rc;
      QeLogEx(1, __FILE__, __LINE__, "container %08X left out of the object list: its record is bad (%08X)", cnt, rc);
      continue;
    }
    readable->push_back(cnt);
  }
  return 0;
}

// On-card object ids of a privacy, kept to one slot class, within a total room.
u32 ListOnCardIds(const u32 *apps, u32 appCount, u32 privateFlag, u32 slotClass, u32 maxIds, std::vector<u32> *ids) {
  for (u32 i = 0; i < appCount; ++i) {
    // The room is what earlier applications have left of maxIds. It cannot wrap, since no more
    // than the room is added in each round.
    u32 room = maxIds - static_cast<u32>(ids->size());
    // The list call returns objects of every class, so its buffer must be much larger than the
    // wanted ids: 512 + 256 * 6 = 2048 entries, six for each possible container.
    std::vector<u32> found(kMaxPrivateData + kMaxContainers * 6);
    u32 count = static_cast<u32>(found.size());
    if (u32 rc = XSlotObjectList(apps[i], privateFlag, found.data(), &count); rc != 0) return rc;
    // The filter works in place on the same buffer and lowers the count to the ids of the wanted
    // class.
    if (u32 rc = XSlotObjectFilter(apps[i], slotClass, found.data(), &count); rc != 0) return rc;
    // Ids beyond the room are dropped without an error: with 500 of 512 already held and 30 found,
    // 12 are added. The room is smaller than the buffer, so the copy stays inside it.
    count = std::min(count, room);
    ids->insert(ids->end(), found.begin(), found.begin() + count);
  }
  return 0;
}

u32 HandOut(const std::vector<u32> &ids, u32 *out, u32 *count) {
  return QeGetReturnCount(ids.data(), static_cast<u32>(ids.size()), out, count, sizeof(u32));
}

}  // namespace

QE_API u32 SlotListContainerObject(const u32 *cnts, u32 cntCount, u64 *out, u32 *count, u32 visibility,
                                   u32 tokenType) {
  if (count == nullptr || (cnts == nullptr && cntCount != 0)) return kRvArgumentsBad;
  const Visibility v = VisibilityOf(visibility);
  struct Item {
    u32 keySpec, kind;
    bool isPublic;
  };
  // This order is the order of the handles within a container: public items first, then private
  // keys, with the signature pair before the exchange pair in each group.
  static constexpr Item kOrder[] = {{kKeySpecSignature, kItemPublicKey, true},
                                    {kKeySpecSignature, kItemCertificate, true},
                                    {kKeySpecExchange, kItemPublicKey, true},
                                    {kKeySpecExchange, kItemCertificate, true},
                                    {kKeySpecSignature, kItemPrivateKey, false},
                                    {kKeySpecExchange, kItemPrivateKey, false}};
  u32 n = 0;
  for (u32 i = 0; i < cntCount; ++i) {
    BlkCntInfoTag info{};
    if (u32 rc = XSlotCntGetInfo(cnts[i], &info); rc != 0) return rc;
    for (const Item &item : kOrder) {
      if (!(item.isPublic ? v.publicObjects : v.privateObjects)) continue;
      if (PkcsCheckCntObjExist(&info, item.keySpec, item.kind) == 0) continue;
      // A null out only counts. Both modes apply the same tests, so a sizing call gives the number
      // of entries the filling call writes. The room of out is not checked here; the caller must
      // have sized it.
      if (out != nullptr) {
        u32 handle = 0;
        if (u32 rc = MakeCntObjectHandle(tokenType, item.keySpec, cnts[i], item.kind, &handle); rc != 0) return rc;
        out[n] = handle;
      }
      ++n;
    }
  }
  *count = n;
  return 0;
}

QE_API u32 pkListSpecialCert(const u32 *apps, u32 appCount, u32 tokenType, u64 *out, u32 *count) {
  if (count == nullptr) return QE_ERR_INVALID_PARAM;
  // On a token that is not GM the list is empty. The count is read as the room of out before it is
  // set to 0, so the order of these lines matters.
  if (tokenType != kTokenTypeGm) {
    if (out != nullptr) std::fill(out, out + *count, u64{0});
    *count = 0;
    return 0;
  }
  u32 n = 0;
  for (u32 i = 0; i < appCount; ++i) {
    std::vector<u32> cnts;
    // An application that cannot list its containers is passed over, unlike in pklibListObject,
    // where the same failure ends the listing.
    if (ListContainers({apps[i]}, &cnts) != 0) continue;
    for (u32 cnt : cnts) {
      BlkCntInfoTag info{};
      char name[kSpecialNameRoom];
      u32 room = sizeof name, file = 0, handle = 0;
      // Most failures here are ordinary: a container without a special certificate has no file of
      // that name and is simply skipped.
      if (XSlotCntGetInfo(cnt, &info) != 0 || pkGetSpecialCertFileName(info.name, 0, name, &room) != 0 ||
          XSlotFileFindEx(apps[i], name, &file) != 0)
        continue;
      // Sizing counts each file found, while filling also needs a handle, so the second count can
      // be lower than the first. Key pair number 0 in the handle marks a special certificate, and
      // SlotReadObject_pkcs tells it from a container certificate by that number.
      if (out == nullptr) {
        ++n;
      } else if (MakeCntObjectHandle(tokenType, 0, cnt, kItemCertificate, &handle) == 0 && handle != 0) {
        out[n++] = handle;
      }
    }
  }
  *count = n;
  return 0;
}

QE_API u32 pklibListFileObject(u32 slot, const u32 *apps, u32 appCount, u32 privateFlag, u64 *out, u32 *count) {
  if (count == nullptr) return kRvArgumentsBad;
  const PFN_PkcsListFileIds hook = PkcsHooks().ListFileIds;
  // File ids come only from the hook, so without one the token has no file objects to list and the
  // answer is an empty success.
  if (hook == nullptr) {
    if (out != nullptr && *count != 0) out[0] = 0;
    *count = 0;
    return 0;
  }
  std::vector<u64> handles;
  for (u32 i = 0; i < appCount; ++i) {
    // n goes in as the room and comes back as the count, so it is set again for each application.
    // Later uses cap it at the array size.
    u32 ids[kMaxFileIdsPerApp], n = kMaxFileIdsPerApp;
    if (u32 rc = hook(slot, apps[i], privateFlag, ids, &n); rc != 0) return rc;
    // The total is tested before any handle of this application is added: 400 held and 150 more
    // exceed 512 and refuse the whole list instead of cutting it.
    if (handles.size() + std::min(n, kMaxFileIdsPerApp) > kMaxFileObjects) return kSlotErrTooMany;
    for (u32 j = 0; j < std::min(n, kMaxFileIdsPerApp); ++j) {
      u32 handle = 0;
      if (u32 rc = MakeFileObjectHandle(slot, apps[i], 0, ids[j], &handle); rc != 0) return rc;
      handles.push_back(handle);
    }
  }
  return QeGetReturnCount(handles.data(), static_cast<u32>(handles.size()), out, count, sizeof(u64));
}

QE_API u32 GetPubDataIds(const u32 *apps, u32 appCount, u32 *ids, u32 *count) {
  if (count == nullptr) return kRvArgumentsBad;
  std::vector<u32> found;
  // Privacy flag 0 asks for public objects; the private lists pass 1.
  if (u32 rc = ListOnCardIds(apps, appCount, 0, kCkoData, kMaxPublicData, &found); rc != 0) return rc;
  return HandOut(found, ids, count);
}

QE_API u32 GetPriDataAndSecretKeyIds(const u32 *apps, u32 appCount, u32 *dataIds, u32 *dataCount, u32 *keyIds,
                                     u32 *keyCount) {
  if (dataCount == nullptr || keyCount == nullptr) return kRvArgumentsBad;
  std::vector<u32> data, keys;
  // Both lists are gathered before either is handed out, so a card error leaves the caller's
  // buffers and counts untouched.
  if (u32 rc = ListOnCardIds(apps, appCount, 1, kSlotClassPrivateData, kMaxPrivateData, &data); rc != 0)
    return rc;
  if (u32 rc = ListOnCardIds(apps, appCount, 1, kCkoSecretKey, kMaxSecretKeys, &keys); rc != 0) return rc;
  // When the data ids do not fit, the call ends here and the key outputs are not written.
  if (u32 rc = HandOut(data, dataIds, dataCount); rc != 0) return rc;
  return HandOut(keys, keyIds, keyCount);
}

// One pass gathers every handle; the count written is the number of handles handed out.
u32 pklibListObject(u32 slot, u64 *objects, u64 *count, u32 objectClass, u32 visibility) {
  return Boundary([&]() -> u32 {
    u32 tokenType = 0;
    if (u32 rc = ReadTokenType(slot, &tokenType); rc != 0) return rc;
    std::vector<u32> apps;
    if (u32 rc = ListApps(slot, tokenType, &apps); rc != 0) return rc;
    // The class picks a group, not a single class: asking for kCkoPublicKey lists certificates and
    // private keys too, and asking for kCkoData also lists secret keys and file objects. Only
    // kAnyClass gives both groups.
    const bool containerGroup = objectClass == kCkoCertificate || objectClass == kCkoPublicKey ||
                                objectClass == kCkoPrivateKey;
    const bool listContainers = objectClass == kAnyClass || containerGroup;
    const bool listOthers = objectClass == kAnyClass || !containerGroup;
    const Visibility v = VisibilityOf(visibility);
    const u32 appCount = static_cast<u32>(apps.size());
    std::vector<u64> handles;
    // Runs a lister twice, first to size and then to fill. If sizing says 3 and filling says 2,
    // only two entries are taken. Zero handles are dropped, and the loop is bound by both the
    // count and the buffer.
    auto collect = [&](auto &&list) -> u32 {
      u32 n = 0;
      if (u32 rc = list(nullptr, &n); rc != 0) return rc;
      std::vector<u64> part(n);
      if (n != 0)
        if (u32 rc = list(part.data(), &n); rc != 0) return rc;
      for (u32 i = 0; i < n && i < part.size(); ++i)
        if (part[i] != 0) handles.push_back(part[i]);
      return 0u;
    };
    // With no applications the id lists are empty too, so apps[0] is not touched in that case.
    auto onCard = [&](const std::vector<u32> &ids, u32 handleClass) {
      for (u32 id : ids) handles.push_back(MakeObjectHandle(apps[0], tokenType, id, 0, handleClass));
    };
    if (listContainers) {
      std::vector<u32> cnts;
      if (u32 rc = ListContainers(apps, &cnts); rc != 0) return rc;
      std::vector<u32> readable;
      if (u32 rc = ReadableContainers(cnts, &readable); rc != 0) return rc;
      if (u32 rc = collect([&](u64 *out, u32 *n) {
            return SlotListContainerObject(readable.data(), static_cast<u32>(readable.size()), out, n, visibility,
                                           tokenType);
          });
          rc != 0)
        return rc;
      // Special certificates are public objects and their lister takes no visibility, so the test
      // is made here.
      if (v.publicObjects)
        if (u32 rc = collect([&](u64 *out, u32 *n) {
              return pkListSpecialCert(apps.data(), appCount, tokenType, out, n);
            });
            rc != 0)
          return rc;
    }
    if (listOthers) {
      if (v.publicObjects) {
        std::vector<u32> data;
        if (u32 rc = ListOnCardIds(apps.data(), appCount, 0, kCkoData, kMaxPublicData, &data); rc != 0)
          return rc;
        onCard(data, kCkoData);
        if (u32 rc = collect([&](u64 *out, u32 *n) { return pklibListFileObject(slot, apps.data(), appCount, 0, out, n); });
            rc != 0)
          return rc;
      }
      if (v.privateObjects) {
        std::vector<u32> data, keys;
        // Private data is filtered by its own slot class, but its handles are made with kCkoData
        // below, so callers see one data class.
        if (u32 rc = ListOnCardIds(apps.data(), appCount, 1, kSlotClassPrivateData, kMaxPrivateData, &data);
            rc != 0)
          return rc;
        if (u32 rc = ListOnCardIds(apps.data(), appCount, 1, kCkoSecretKey, kMaxSecretKeys, &keys); rc != 0)
          return rc;
        onCard(data, kCkoData);
        onCard(keys, kCkoSecretKey);
        if (u32 rc = collect([&](u64 *out, u32 *n) { return pklibListFileObject(slot, apps.data(), appCount, 1, out, n); });
            rc != 0)
          return rc;
      }
    }
    // The count goes in as the room and is checked once everything is gathered, even when objects
    // is null. A short count does not follow the size rule: the answer is kRvArgumentsBad and the
    // count stays as it was.
    if (count == nullptr || *count < handles.size()) return kRvArgumentsBad;
    if (objects != nullptr) std::copy(handles.begin(), handles.end(), objects);
    *count = handles.size();
    return 0u;
  });
}
