// The object store of a GM application: one id space over the containers' attribute files (certificate-,
// public- and private-key attributes of each key) and the application's data objects, which are card
// files named "QEOBJ" and hex digits. Id: kind in bits 28-31, application index in bits 20-27, for data
// objects the private bit 16 and a 16-bit index, for container objects the sub-type (1 exchange, 2 signing)
// in bits 16-19 and the container index.
//
// Contents of private objects (private-key attributes, data objects with rights other than public) are
// never taken from or put into the shared container cache: only the card, with its own access check,
// hands them out.
#include "token/gm/gm_objects.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/crypto/qe_rand.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/funclist/container_info.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_files.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_target.h"

using namespace qe::gm;

namespace {

// Decode leaves both markers in place for data objects, which have neither a container nor an
// attribute file.
constexpr u32 kNoContainer = 0xFFFFFFFF, kNoFile = 0xFFFFFFFF;
constexpr u32 kRightsPublic = 255, kRightsPrivate = 17;
constexpr u32 kPrivateBit = 0x10000;
// Five letters of prefix, eight hex digits for the kind and four for the index: 5 + 8 + 4 = 17,
// without the terminator.
constexpr u32 kNameLen = 17;
constexpr u32 kMaxContainers = 128;

struct ObjectInfo {
  u32 kind = 0;
  u32 cnt = kNoContainer;
  u32 subType = 0;
  u32 attrFile = kNoFile;
  char name[kNameLen + 1] = {};
  bool IsData() const { return kind == 0 || kind == 4; }
};

// Kind 4 with index 0x1A2B gives QEOBJ000000041A2B. The private bit of the id is not part of the
// name, so two ids that differ just in that bit name the same card file.
void DataObjectName(u32 kind, u32 index, char out[kNameLen + 1]) {
  std::snprintf(out, kNameLen + 1, "QEOBJ%08X%04X", kind & 0xFF, index & 0xFFFF);
}

// Splits an id without asking the card. The application bits are ignored: callers work in the
// application they were passed. For example, 0x20320005 is kind 2, application 3, sub-type 2,
// container 5, and so attribute file 4.
u32 Decode(u32 id, ObjectInfo *o) {
  o->kind = id >> 28;
  if (o->kind > 4) return GM_ERR_PARAM;
  if (o->IsData()) {
    DataObjectName(o->kind, id & 0xFFFF, o->name);
    return 0;
  }
  static constexpr u32 kExchangeFiles[] = {3, 1, 2}, kSigningFiles[] = {6, 4, 5};
  o->cnt = id & 0xFFFF;
  o->subType = (id >> 16) & 0xF;
  // The kind is 1 to 3 here, since 0 and 4 returned above and larger kinds were refused, so kind -
  // 1 stays inside the tables.
  o->attrFile = (o->subType == 2 ? kSigningFiles : kExchangeFiles)[o->kind - 1];
  return 0;
}

// The size word of the kind on the sub-type's side of the container (2 signing, any other exchange). The
// record is packed: the word is read and written as bytes.
u32 SizeOf(BlkGMTokenCntInfoTag &r, const ObjectInfo &o) { return KeyAttr(r, o.subType == 2 ? 2 : 1).sizes[o.kind - 1]; }
void SetSize(BlkGMTokenCntInfoTag &r, const ObjectInfo &o, u32 size) {
  KeyAttr(r, o.subType == 2 ? 2 : 1).sizes[o.kind - 1] = size;
}

bool Cacheable(const ObjectInfo &o) { return o.kind != kGMObjectKindPrivate; }

u32 ResolveObjectCnt(u32 slot, u32 app, const ObjectInfo &o, CntTarget *t) {
  return ResolveCnt(slot, app, o.cnt, t);
}

// Kind and index of a data-object name: "QEOBJ", 8 hex digits of which the last two are the kind, then 4 of
// the index. Other names are not objects of the store.
bool ParseDataName(const char *name, u32 *kind, u32 *index) {
  // The bound is one more than the name length, so a longer name counts 18 and is refused.
  if (strnlen(name, kNameLen + 1) != kNameLen || !IsObjectName(name)) return false;
  // strtoul would also take blanks, signs and an 0x prefix; checking each digit first keeps such
  // names out.
  for (u32 i = 5; i < kNameLen; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  char digits[9] = {};
  std::memcpy(digits, name + 5, 8);
  *kind = static_cast<u32>(std::strtoul(digits, nullptr, 16)) & 0xFF;
  char idx[5] = {};
  std::memcpy(idx, name + 13, 4);
  *index = static_cast<u32>(std::strtoul(idx, nullptr, 16));
  return *kind == 0 || *kind == 4;
}

// The application's data-object names, one after another.
u32 DataObjectNames(const AppTarget &t, std::vector<std::string> *names) {
  std::vector<char> list(kFileNameListRoom);
  u32 len = kFileNameListRoom;
  if (u32 rc = AppEnumFileName(t, 1, list.data(), &len); rc != 0) return rc;
  // The names lie back to back, each ended by a zero byte; an empty name or the end of the
  // reported length stops the walk.
  for (u32 at = 0; at < len && list[at] != 0;) {
    const u32 l = static_cast<u32>(strnlen(list.data() + at, len - at));
    names->emplace_back(list.data() + at, l);
    at += l + 1;
  }
  return 0;
}

// A size word of zero means that the attribute does not exist, so create and delete have to keep
// the sizes current for the listing to be right.
void AddContainerObjects(u32 app, u32 cnt, BlkGMTokenCntInfoTag &r, u32 isPrivate, std::vector<u32> *ids) {
  auto add = [&](u32 kind, u32 subType) {
    if (KeyAttr(r, subType).sizes[kind - 1] != 0)
      ids->push_back(kind << 28 | subType << 16 | (app & 0xFF) << 20 | (cnt & 0xFFFF));
  };
  if (isPrivate) {
    add(3, 1), add(3, 2);
  } else {
    add(2, 1), add(1, 1), add(2, 2), add(1, 2);
  }
}

}  // namespace

// Collects the container objects from the size words and the data objects from the card's file
// names. isPrivate selects one side: zero lists public objects, any other value private ones.
QE_API u32 GMObjectList(u32 slot, u32 app, u32 isPrivate, u32 *ids, u32 *count) {
  if (count == nullptr) return GM_ERR_PARAM;
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  std::vector<u32> found;
  u32 cnts[kMaxContainers];
  u32 n = kMaxContainers;
  if (u32 rc = GMCntList(slot, app, cnts, &n); rc != 0) return rc;
  for (u32 i = 0; i < n; ++i) {
    BlkGMTokenCntInfoTag *r = nullptr;
    if (u32 rc = gmAssertCntInfo(t.ctx, t.record, cnts[i], &r); rc != 0) return rc;
    AddContainerObjects(app, cnts[i], *r, isPrivate, &found);
  }
  std::vector<std::string> names;
  if (u32 rc = DataObjectNames(t, &names); rc != 0) return rc;
  for (const std::string &name : names) {
    u32 kind = 0, index = 0;
    u8 info[44];
    if (!ParseDataName(name.c_str(), &kind, &index)) continue;
    // A file whose information cannot be had is left out; it does not fail the whole listing.
    if (GMCosFileGetInfo(slot, t.AppId(), name.c_str(), kNameLen, info) != 0) continue;
    u32 rights[2];
    // The two rights words fill the last 8 of the 44 bytes, right after the size at offset 32.
    std::memcpy(rights, info + 36, sizeof rights);
    const u32 priv = rights[0] != kRightsPublic || rights[1] != kRightsPublic ? 1 : 0;
    // One right other than public is enough to make the object private. A private object of kind 4
    // in application 3 with index 0x1A2B gets the id 0x40311A2B.
    if (priv == (isPrivate != 0 ? 1u : 0u)) found.push_back(priv << 16 | (app & 0xFF) << 20 | kind << 28 | index);
  }
  return QeGetReturnCount(found.data(), static_cast<u32>(found.size()), ids, count, sizeof(u32));
}

// Narrows a list of ids in place, keeping their order. On entry count is the number of ids, on
// return the number kept. The application is checked for range but not compared with the ids.
QE_API u32 GMObjectFilter(u32, u32 app, u32 objectClass, u32 *ids, u32 *count) {
  if (app > 255) return GM_ERR_BAD_INDEX;
  if (count == nullptr || (ids == nullptr && *count != 0)) return GM_ERR_PARAM;
  u32 kind = 0;
  int privateBit = -1;  // -1: either
  switch (objectClass) {
    // Either value passes here because bit 16 belongs to the sub-type in container ids: it is set
    // for exchange (1) and clear for signing (2).
    case 1: case 2: case 3: kind = objectClass; break;
    case 0: case 4: kind = objectClass, privateBit = 0; break;
    case 0x8000: case 0x8004: kind = objectClass & 0xF, privateBit = 1; break;
    default: return GM_ERR_NOT_SUPPORTED;
  }
  u32 kept = 0;
  for (u32 i = 0; i < *count; ++i) {
    const u32 id = ids[i];
    if (id >> 28 != kind) continue;
    if (privateBit >= 0 && ((id & kPrivateBit) != 0) != (privateBit == 1)) continue;
    // kept never runs ahead of i, so no id is overwritten before it has been looked at.
    ids[kept++] = id;
  }
  *count = kept;
  return 0;
}

QE_API u32 GMObjectRead(u32 slot, u32 app, u32 id, u8 *out, u32 *len) {
  if (len == nullptr) return GM_ERR_PARAM;
  ObjectInfo o;
  if (u32 rc = Decode(id, &o); rc != 0) return rc;
  if (o.IsData()) {
    AppTarget t;
    if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
    // Read by its size, in pieces: one answer could not carry a large object.
    u8 info[44];
    if (u32 rc = GMCosFileGetInfo(slot, t.AppId(), o.name, kNameLen, info); rc != 0) return rc;
    u32 size = 0;
    std::memcpy(&size, info + 32, 4);
    // A null buffer is a size query: the size is stored and the call succeeds.
    if (out == nullptr) return *len = size, 0u;
    if (*len < size) return *len = size, GM_ERR_SHORT_BUFFER;
    *len = size;
    return ReadInPieces(t, o.name, 0, out, size);
  }
  CntTarget t;
  if (u32 rc = ResolveObjectCnt(slot, app, o, &t); rc != 0) return rc;
  // The size comes from the card's answer through the shared copy of the records, which every process writes.
  const u32 size = SizeOf(*t.cntRecord, o);
  if (!TokenObjectLengthFits(size)) return GMCOS_ERR_ANSWER;
  // An empty attribute succeeds with length 0 without a read on the card.
  if (out == nullptr || size == 0) return *len = size, 0u;
  if (*len < size) return *len = size, GM_ERR_SHORT_BUFFER;
  // Private-key attributes skip this lookup and go to the card each time.
  if (Cacheable(o) &&
      gmCntCacheCntObjFind(t.ctx, t.AppId(), t.CntId(), o.subType, o.kind, out, len) == 0)
    return 0;
  if (u32 rc = GMCos_Ex_AttrFileRead(slot, t.AppId(), t.CntId(), static_cast<u8>(o.attrFile), size, out, len); rc != 0)
    return rc;
  return Cacheable(o) ? gmCntCacheCntObjAdd(t.ctx, t.AppId(), t.CntId(), o.subType, o.kind, out, *len) : 0u;
}

QE_API u32 GMObjectWrite(u32 slot, u32 app, u32 id, const u8 *data, u32 len) {
  if (data == nullptr && len != 0) return GM_ERR_PARAM;
  ObjectInfo o;
  if (u32 rc = Decode(id, &o); rc != 0) return rc;
  if (o.IsData()) {
    AppTarget t;
    if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
    // Writing starts at offset 0.
    return WriteInPieces(t, o.name, 0, data, len);
  }
  CntTarget t;
  if (u32 rc = ResolveObjectCnt(slot, app, o, &t); rc != 0) return rc;
  if (u32 rc = GMCos_Ex_AttrFileWrite(slot, t.AppId(), t.CntId(), static_cast<u8>(o.attrFile), data, len); rc != 0) {
    // The card's content is uncertain after a failed write, so the cached copy is dropped and the
    // next read goes to the card.
    gmCntCacheCntObjDel(t.ctx, t.AppId(), t.CntId(), o.subType, o.kind);
    return rc;
  }
  return Cacheable(o) ? gmCntCacheCntObjAdd(t.ctx, t.AppId(), t.CntId(), o.subType, o.kind, data, len) : 0u;
}

QE_API u32 GMObjectCreate(u32 slot, u32 app, u32 objectClass, u32 size, u32 *id) {
  if (id == nullptr) return GM_ERR_PARAM;
  // A non-zero id on entry asks for that container attribute, and objectClass is then ignored.
  // Zero asks for a new data object, whose id is returned here.
  if (*id != 0) {
    ObjectInfo o;
    if (u32 rc = Decode(*id, &o); rc != 0) return rc;
    // Data-object ids are refused at this point as well, since Decode leaves their sub-type at 0.
    if ((o.subType != 1 && o.subType != 2) || o.attrFile == kNoFile) return GM_ERR_PARAM;
    CntTarget t;
    if (u32 rc = ResolveObjectCnt(slot, app, o, &t); rc != 0) return rc;
    if (u32 rc = GMCos_Ex_AttrFileCreate(slot, t.AppId(), t.CntId(), static_cast<u8>(o.attrFile), size, 255, 255, 255);
        rc != 0)
      return rc;
    // Done after the card has created the file, so that a failure leaves the record unchanged.
    // Without it, listing and reading would still take the attribute for absent.
    SetSize(*t.cntRecord, o, size);
    gmCntCacheCntObjDel(t.ctx, t.AppId(), t.CntId(), o.subType, o.kind);
    return 0;
  }
  u32 rights = 0;
  switch (objectClass) {
    case 0: case 4: rights = kRightsPublic; break;
    case 0x8000: case 0x8004: rights = kRightsPrivate; break;
    default: return GM_ERR_PARAM;
  }
  AppTarget t;
  if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
  std::vector<std::string> names;
  if (u32 rc = DataObjectNames(t, &names); rc != 0) return rc;
  std::set<u32> used;
  for (const std::string &name : names) {
    u32 kind = 0, index = 0;
    // Indexes of both kinds go into one set, so a new index is unique across the application's
    // data objects whatever their kind.
    if (ParseDataName(name.c_str(), &kind, &index)) used.insert(index);
  }
  u32 index = 0;
  // Index 0 stands for none found yet and is not given out. The draws are random and limited to
  // 65535, so a nearly full application can end with no room while an index is still free.
  for (u32 draw = 0; draw < 0xFFFF && index == 0; ++draw) {
    u16 r = 0;
    if (u32 rc = QeGetRand(reinterpret_cast<u8 *>(&r), sizeof r); rc != 0) return rc;
    if (r != 0 && used.count(r) == 0) index = r;
  }
  if (index == 0) return GM_ERR_NO_ROOM;
  const u32 kind = (objectClass & 0xF);
  const u32 newId = (rights == kRightsPrivate ? kPrivateBit : 0) | (app & 0xFF) << 20 | kind << 28 | index;
  char name[kNameLen + 1];
  DataObjectName(kind, index, name);
  // The id is stored for the caller once the card has accepted the file.
  if (u32 rc = GMCosFileCreate(slot, t.AppId(), t.record->openExtended, name, size, rights, rights); rc != 0) return rc;
  *id = newId;
  return 0;
}

QE_API u32 GMObjectDelete(u32 slot, u32 app, u32 id) {
  ObjectInfo o;
  if (u32 rc = Decode(id, &o); rc != 0) return rc;
  if (o.IsData()) {
    AppTarget t;
    if (u32 rc = ResolveApp(slot, app, &t); rc != 0) return rc;
    return GMCosFileDelete(slot, t.AppId(), o.name, kNameLen);
  }
  CntTarget t;
  if (u32 rc = ResolveObjectCnt(slot, app, o, &t); rc != 0) return rc;
  if (u32 rc = GMCos_Ex_AttrFileDelete(slot, t.AppId(), t.CntId(), static_cast<u8>(o.attrFile), 0); rc != 0) return rc;
  // The size and the cached copy are cleared after the card has deleted the file; if it refuses,
  // both stay as they were.
  SetSize(*t.cntRecord, o, 0);
  gmCntCacheCntObjDel(t.ctx, t.AppId(), t.CntId(), o.subType, o.kind);
  return 0;
}

// Pure arithmetic, with no check that the objects exist. Application 3, container 5 and sub-type 2
// give the base 0x00320005, so the kind 2 id is 0x20320005. Null outputs are skipped.
QE_API u32 GMObjectGetKeyPairId(u32, u32 app, u32 cnt, u32 subType, u32 *kind2Id, u32 *kind3Id, u32 *kind1Id) {
  const u32 base = (subType & 15) << 16 | (cnt & 0xFFFF) | (app & 255) << 20;
  if (kind2Id != nullptr) *kind2Id = base + 0x20000000;
  if (kind3Id != nullptr) *kind3Id = base + 0x30000000;
  if (kind1Id != nullptr) *kind1Id = base + 0x10000000;
  return 0;
}

// A data object is no error here: it yields container 0xFFFFFFFF and sub-type 0, which callers
// have to test for.
QE_API u32 GMObjectGetCntIndex(u32, u32 app, u32 id, u32 *cnt, u32 *subType) {
  if (app > 255) return GM_ERR_BAD_INDEX;
  ObjectInfo o;
  if (u32 rc = Decode(id, &o); rc != 0) return rc;
  if (cnt != nullptr) *cnt = o.cnt;
  if (subType != nullptr) *subType = o.subType;
  return 0;
}
