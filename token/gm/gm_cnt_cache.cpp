// The container cache in the second area of the GM shared block. Every operation reads the whole record
// chain into a two-level list (application records, then their entries), edits it and writes it back.
// The area is outside data: a length that does not fit, a record nested deeper than two levels or an entry
// at the top level marks the area as damaged, and a damaged area is emptied rather than trusted.
#include "token/gm/gm_cnt_cache.h"

#include <cstring>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "common/runtime/size_query.h"
#include "token/gm/gm_context.h"
#include "token/gm/gm_result.h"

using namespace qe::gm;

namespace {

constexpr u32 kHeader = 8;

// An entry's value stays where it lies (in the area, or the caller's data) until the records are written.
struct Entry {
  u32 tag;
  const u8 *value;
  u32 size;
};
struct CachedApp {
  u32 tag;
  std::vector<Entry> entries;
};
using Records = std::vector<CachedApp>;

bool IsAppTag(u32 tag) { return tag >> 28 == 8; }

u32 Get32(const u8 *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put32(u8 *p, u32 v) { std::memcpy(p, &v, 4); }

struct Area {
  u8 *base = nullptr;  // u32 L, then the records
  u32 room = 0;        // bytes of records the area can hold

  explicit operator bool() const { return base != nullptr; }
  u32 length() const { return Get32(base); }
  u8 *records() const { return base + 4; }
};

Area AreaOf(BlkGMTokenMngInfoTag *ctx) {
  Area a;
  if (ctx == nullptr || ctx->secondArea == nullptr || ctx->blockSize < shm::kSecondArea + 4) return a;
  a.base = ctx->secondArea;
  const u32 available = ctx->blockSize - shm::kSecondArea - 4;
  a.room = available < kGMCntCacheLimit ? available : kGMCntCacheLimit;
  return a;
}

// One header inside [at, end): false when it or its value does not fit.
bool ReadHeader(const u8 *at, const u8 *end, u32 *tag, u32 *n) {
  if (end - at < static_cast<std::ptrdiff_t>(kHeader)) return false;
  *tag = Get32(at);
  *n = Get32(at + 4);
  return *n <= static_cast<u64>(end - at) - kHeader;
}

bool Parse(const u8 *data, u32 len, Records *out) {
  const u8 *at = data, *end = data + len;
  while (at < end) {
    u32 tag = 0, n = 0;
    if (!ReadHeader(at, end, &tag, &n) || !IsAppTag(tag)) return false;
    CachedApp app{tag, {}};
    const u8 *child = at + kHeader, *childEnd = child + n;
    while (child < childEnd) {
      u32 ctag = 0, cn = 0;
      if (!ReadHeader(child, childEnd, &ctag, &cn) || IsAppTag(ctag)) return false;
      app.entries.push_back(Entry{ctag, child + kHeader, cn});
      child += kHeader + cn;
    }
    out->push_back(std::move(app));
    at = childEnd;
  }
  return true;
}

u64 Size(const Records &records) {
  u64 total = 0;
  for (const CachedApp &app : records) {
    total += kHeader;
    for (const Entry &e : app.entries) total += kHeader + e.size;
  }
  return total;
}

void Clear(const Area &area) {
  const u32 l = area.length();
  QeMemSafeClear(area.records(), l < area.room ? l : area.room);
  Put32(area.base, 0);
}

// The records of the area; a damaged area is emptied and read as empty.
Records Load(const Area &area) {
  Records records;
  const u32 l = area.length();
  if (l == 0) return records;
  if (l > area.room || !Parse(area.records(), l, &records)) {
    Clear(area);
    records.clear();
  }
  return records;
}

// Writes records over the area when they fit; false (area unchanged) when they do not.
bool Store(const Area &area, const Records &records) {
  const u64 size = Size(records);
  if (size > area.room) return false;
  const u32 old = area.length() < area.room ? area.length() : area.room;
  std::vector<u8> flat(static_cast<size_t>(size));
  u8 *at = flat.data();
  for (const CachedApp &app : records) {
    u32 n = 0;
    for (const Entry &e : app.entries) n += kHeader + e.size;
    Put32(at, app.tag), Put32(at + 4, n), at += kHeader;
    for (const Entry &e : app.entries) {
      Put32(at, e.tag), Put32(at + 4, e.size), at += kHeader;
      if (e.size != 0) std::memcpy(at, e.value, e.size);
      at += e.size;
    }
  }
  if (!flat.empty()) std::memcpy(area.records(), flat.data(), flat.size());
  if (old > size) QeMemSafeClear(area.records() + size, static_cast<u32>(old - size));
  Put32(area.base, static_cast<u32>(size));
  return true;
}

CachedApp *FindApp(Records &records, u32 appTag) {
  for (CachedApp &app : records)
    if (app.tag == appTag) return &app;
  return nullptr;
}

// Removes key from the application record and the application record when it is left empty.
bool Remove(Records &records, u32 appTag, u32 key) {
  CachedApp *app = FindApp(records, appTag);
  if (app == nullptr) return false;
  const size_t before = app->entries.size();
  std::erase_if(app->entries, [key](const Entry &e) { return e.tag == key; });
  const bool removed = app->entries.size() != before;
  if (app->entries.empty()) std::erase_if(records, [appTag](const CachedApp &a) { return a.tag == appTag; });
  return removed;
}

u32 Find(BlkGMTokenMngInfoTag *ctx, u32 appTag, u32 key, u8 *out, u32 *len) {
  if (len == nullptr) return GM_ERR_PARAM;
  const Area area = AreaOf(ctx);
  if (!area) return GM_ERR_NOT_FOUND;
  Records records = Load(area);
  CachedApp *app = FindApp(records, appTag);
  if (app == nullptr) return GM_ERR_NOT_FOUND;
  for (const Entry &e : app->entries)
    if (e.tag == key) return QeGetReturnData(e.value, e.size, out, len);
  return GM_ERR_NOT_FOUND;
}

u32 Add(BlkGMTokenMngInfoTag *ctx, u32 appTag, u32 key, const u8 *data, u32 len) {
  const Area area = AreaOf(ctx);
  if (!area || data == nullptr || len == 0) return 0;
  Records records = Load(area);
  Remove(records, appTag, key);
  // Without the new value the records are no larger than before, so this write always fits: an entry that
  // cannot be cached never leaves its previous value behind.
  Records without = records;
  CachedApp *app = FindApp(records, appTag);
  if (app == nullptr) {
    records.push_back(CachedApp{appTag, {}});
    app = &records.back();
  }
  app->entries.push_back(Entry{key, data, len});
  if (!Store(area, records)) Store(area, without);
  return 0;
}

u32 Del(BlkGMTokenMngInfoTag *ctx, u32 appTag, u32 key) {
  const Area area = AreaOf(ctx);
  if (!area || area.length() == 0) return 0;
  Records records = Load(area);
  if (Remove(records, appTag, key)) Store(area, records);
  return 0;
}

}  // namespace

QE_API u32 gmCntCacheCertFind(BlkGMTokenMngInfoTag *ctx, u32 app, u32 cnt, u32 certType, u8 *out, u32 *len) {
  return Find(ctx, CacheAppTag(app), CacheCertTag(cnt, certType), out, len);
}

QE_API u32 gmCntCacheCertAdd(BlkGMTokenMngInfoTag *ctx, u32 app, u32 cnt, u32 certType, const u8 *data, u32 len) {
  return Add(ctx, CacheAppTag(app), CacheCertTag(cnt, certType), data, len);
}

QE_API u32 gmCntCacheCertDel(BlkGMTokenMngInfoTag *ctx, u32 app, u32 cnt, u32 certType) {
  return Del(ctx, CacheAppTag(app), CacheCertTag(cnt, certType));
}

QE_API u32 gmCntCacheCntObjFind(BlkGMTokenMngInfoTag *ctx, u32 app, u32 fileId, u32 subType, u32 kind, u8 *out,
                                u32 *len) {
  return Find(ctx, CacheAppTag(app), CacheObjTag(fileId, subType, kind), out, len);
}

QE_API u32 gmCntCacheCntObjAdd(BlkGMTokenMngInfoTag *ctx, u32 app, u32 fileId, u32 subType, u32 kind,
                               const u8 *data, u32 len) {
  if ((kind & 0xF) == kGMObjectKindPrivate) return 0;
  return Add(ctx, CacheAppTag(app), CacheObjTag(fileId, subType, kind), data, len);
}

QE_API u32 gmCntCacheCntObjDel(BlkGMTokenMngInfoTag *ctx, u32 app, u32 fileId, u32 subType, u32 kind) {
  return Del(ctx, CacheAppTag(app), CacheObjTag(fileId, subType, kind));
}

QE_API u32 gmCntCacheDeleteWithApp(BlkGMTokenMngInfoTag *ctx, u32 app) {
  const Area area = AreaOf(ctx);
  if (!area || area.length() == 0) return 0;
  Records records = Load(area);
  const u32 tag = CacheAppTag(app);
  if (std::erase_if(records, [tag](const CachedApp &a) { return a.tag == tag; }) != 0) Store(area, records);
  return 0;
}

QE_API u32 gmCntCacheDeleteAll(BlkGMTokenMngInfoTag *ctx) {
  const Area area = AreaOf(ctx);
  if (area) Clear(area);
  return 0;
}

u32 gmCntCacheDeletePrivate(BlkGMTokenMngInfoTag *ctx) {
  const Area area = AreaOf(ctx);
  if (!area || area.length() == 0) return 0;
  Records records = Load(area);
  bool changed = false;
  for (CachedApp &app : records) {
    const auto isPrivate = [](const Entry &e) {
      return e.tag >> 28 == 2 && ((e.tag >> 20) & 0xF) == kGMObjectKindPrivate;
    };
    if (std::erase_if(app.entries, isPrivate) != 0) changed = true;
  }
  std::erase_if(records, [](const CachedApp &a) { return a.entries.empty(); });
  if (changed) Store(area, records);
  return 0;
}
