/*
 * Keeps configuration values in a tree of group, index and language levels and fills it from a
 * blob of binary records. CfgTreeParse walks the records: texts go to CfgParseString, which splits
 * them into one entry per language, and other values go straight to CfgTreeAddValue. Both routes
 * end in CfgTreeSetValue, which stores a copy. The tree is built privately and handed out only
 * after the last byte has been accepted, so callers do not see a partial one.
 */
#include "common/config/config_tree.h"

#include <memory>
#include <new>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

namespace {

// IdGroup can yield 0 to 15, so the range checks in the tree functions turn away groups 8 to 15.
// An index from IdIndex has 12 bits and fits kIndexes.
constexpr u32 kGroups = 8;
constexpr u32 kIndexes = 4096;
constexpr u32 kLanguages = 64;
constexpr u32 kRecordHead = 8;  // id, length
constexpr u32 kEntryHead = 5;   // language, length

// Values include default PINs and keys: they are wiped before their memory goes back.
struct CfgLeaf {
  u32 type;
  std::vector<u8> value;  // the value and one extra NUL
  ~CfgLeaf() { QeMemSafeClear(value.data(), static_cast<u32>(value.size())); }
};

struct CfgIndexSlot {
  std::unique_ptr<CfgLeaf> languages[kLanguages];
};

struct CfgGroupSlot {
  std::unique_ptr<CfgIndexSlot> indexes[kIndexes];
};

// The bytes 2F 00 10 00 give 0x0010002F. The top byte is widened to u32 before the shift, as it
// could otherwise reach the sign bit of an int.
u32 Le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

}  // namespace

struct BlkCfgTreeTag {
  std::unique_ptr<CfgGroupSlot> groups[kGroups];

  // The slot of (group, index, language); made when `make`, else NULL when any level is missing.
  std::unique_ptr<CfgLeaf> *Slot(u32 group, u32 index, u32 language, bool make) {
    // Nothing is range-checked here; callers must have tested all three numbers.
    auto &g = groups[group];
    if (g == nullptr) {
      if (!make) return nullptr;
      g.reset(new (std::nothrow) CfgGroupSlot);
      if (g == nullptr) return nullptr;
    }
    auto &i = g->indexes[index];
    if (i == nullptr) {
      if (!make) return nullptr;
      i.reset(new (std::nothrow) CfgIndexSlot);
      if (i == nullptr) return nullptr;
    }
    // The slot exists as soon as its index level does but may still be empty, so readers test both
    // the pointer and what it holds.
    return &i->languages[language];
  }
};

namespace qe::config {

u32 CfgTreeSetValue(BlkCfgTreeTag *tree, u32 group, u32 index, u32 language, u32 type, const u8 *value,
                    u32 length) {
  if (tree == nullptr || group >= kGroups || index >= kIndexes || language >= kLanguages) return QE_ERR_INVALID_PARAM;
  if (value == nullptr && length > 0) return QE_ERR_INVALID_PARAM;
  auto *slot = tree->Slot(group, index, language, true);
  // With make set, null can only mean that a level could not be allocated.
  if (slot == nullptr) return QE_ERR_NO_MEMORY;
  // The new leaf is completed before it goes into the slot. The assignment then destroys an older
  // leaf there, and its destructor wipes the old value.
  auto leaf = std::make_unique<CfgLeaf>();
  leaf->type = type;
  leaf->value.assign(value, value + length);
  leaf->value.push_back(0);
  *slot = std::move(leaf);
  return QE_OK;
}

}  // namespace qe::config

QE_API BlkCfgTreeTag *CfgTreeCreate() { return new (std::nothrow) BlkCfgTreeTag; }

QE_API void CfgTreeDestroy(BlkCfgTreeTag *tree) { delete tree; }

QE_API u32 CfgTreeAddValue(BlkCfgTreeTag *tree, u32 group, u32 index, u32 language, u32 type, const u8 *value,
                           u32 length) {
  if (tree == nullptr || group >= kGroups || index >= kIndexes || language >= kLanguages) return QE_ERR_INVALID_PARAM;
  // Looks without making levels, so a refused duplicate leaves the tree as it was.
  auto *slot = tree->Slot(group, index, language, false);
  if (slot != nullptr && *slot != nullptr) return QE_ERR_INVALID_PARAM;
  return qe::config::CfgTreeSetValue(tree, group, index, language, type, value, length);
}

QE_API u32 CfgTreeGetValue(BlkCfgTreeTag *tree, u32 group, u32 index, u32 language, u32 *type, u8 *out, u32 *len) {
  if (tree == nullptr || len == nullptr || group >= kGroups || index >= kIndexes || language >= kLanguages) {
    return QE_ERR_INVALID_PARAM;
  }
  auto *slot = tree->Slot(group, index, language, false);
  if (slot == nullptr || *slot == nullptr) return QE_ERR_NOT_FOUND;
  const CfgLeaf &leaf = **slot;
  if (type != nullptr) *type = leaf.type;
  // Leaves out the extra NUL. The subtraction cannot wrap, because CfgTreeSetValue appends that
  // byte even to an empty value.
  return QeGetReturnData(leaf.value.data(), static_cast<u32>(leaf.value.size() - 1), out, len);
}

QE_API u32 CfgParseString(BlkCfgTreeTag *tree, u32 id, const u8 *value, u32 length) {
  if (tree == nullptr || (value == nullptr && length > 0)) return QE_ERR_INVALID_PARAM;
  u32 rest = length;
  const u8 *p = value;
  // An entry is at least its 5-byte head; 1 to 4 bytes left over are malformed.
  while (rest >= kEntryHead) {
    const u32 language = p[0];
    const u32 textLength = Le32(p + 1);
    // Compares with what remains after the head instead of adding to textLength, which could
    // overflow for a huge length.
    if (textLength > rest - kEntryHead) return QE_ERR_INVALID_DATA;
    // An entry 00 02 00 00 00 48 69 stores "Hi" in language slot 0 and consumes 7 bytes. If a
    // later entry fails, the earlier ones stay in the tree; CfgTreeParse then discards that tree.
    u32 rc = CfgTreeAddValue(tree, qe::config::IdGroup(id), qe::config::IdIndex(id), language, CFG_TYPE_STRING,
                             p + kEntryHead, textLength);
    if (rc != QE_OK) return rc;
    p += kEntryHead + textLength;
    rest -= kEntryHead + textLength;
  }
  return rest == 0 ? QE_OK : QE_ERR_INVALID_DATA;
}

QE_API u32 CfgTreeParse(const u8 *records, u32 length, BlkCfgTreeTag **tree) {
  if (tree == nullptr || (records == nullptr && length > 0)) return QE_ERR_INVALID_PARAM;
  *tree = nullptr;
  // Owning the tree here frees it, with all values stored so far, on each early return below.
  std::unique_ptr<BlkCfgTreeTag> parsed(CfgTreeCreate());
  if (parsed == nullptr) return QE_ERR_NO_MEMORY;
  u32 rest = length;
  const u8 *p = records;
  // A record is at least its 8-byte head (a value may be empty); 1 to 7 bytes left over are malformed.
  while (rest >= kRecordHead) {
    const u32 id = Le32(p);
    const u32 valueLength = Le32(p + 4);
    if (valueLength > rest - kRecordHead) return QE_ERR_INVALID_DATA;
    const u8 *value = p + kRecordHead;
    // The type bits choose the layout. The record 03 00 02 00, 01 00 00 00, 05 has id 0x00020003:
    // group 0, type 2, index 3, with the one-byte value 5, and the walk moves on by 9 bytes.
    u32 rc = qe::config::IdType(id) == CFG_TYPE_STRING
                 ? CfgParseString(parsed.get(), id, value, valueLength)
                 : CfgTreeAddValue(parsed.get(), qe::config::IdGroup(id), qe::config::IdIndex(id), 0,
                                   qe::config::IdType(id), value, valueLength);
    if (rc != QE_OK) return QE_ERR_INVALID_DATA;
    p += kRecordHead + valueLength;
    rest -= kRecordHead + valueLength;
  }
  if (rest != 0) return QE_ERR_INVALID_DATA;
  *tree = parsed.release();
  return QE_OK;
}
