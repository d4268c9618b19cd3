// The parsed configuration: a three-level tree (8 groups, 4096 indexes per group, 64 language slots per
// index), each level made on first use. Numbers and raw values sit in language slot 0, texts in the slot
// of their language.
#pragma once

#include "common/runtime/qe_types.h"

enum EnCfgValueType : u32 {
  CFG_TYPE_BYTES = 0,
  CFG_TYPE_STRING = 1,
  CFG_TYPE_U1 = 2,
  CFG_TYPE_U2 = 3,
  CFG_TYPE_U4 = 4,
};

enum EnCfgLang : u8 { CFG_LANG_EN = 0, CFG_LANG_ZH_HANS = 1, CFG_LANG_ZH_HANT = 2 };

struct BlkCfgTreeTag;

QE_API BlkCfgTreeTag *CfgTreeCreate();
QE_API void CfgTreeDestroy(BlkCfgTreeTag *tree);
// Refuses an occupied slot: a repeated id or language makes a blob malformed.
QE_API u32 CfgTreeAddValue(BlkCfgTreeTag *tree, u32 group, u32 index, u32 language, u32 type, const u8 *value,
                           u32 length);
QE_API u32 CfgTreeGetValue(BlkCfgTreeTag *tree, u32 group, u32 index, u32 language, u32 *type, u8 *out, u32 *len);
QE_API u32 CfgParseString(BlkCfgTreeTag *tree, u32 id, const u8 *value, u32 length);
QE_API u32 CfgTreeParse(const u8 *records, u32 length, BlkCfgTreeTag **tree);

namespace qe::config {

inline u32 IdGroup(u32 id) { return (id >> 20) & 0xF; }
inline u32 IdType(u32 id) { return (id >> 16) & 0xF; }
inline u32 IdIndex(u32 id) { return id & 0xFFF; }

// Replaces (or adds) one value; used to lay settings over the shipped defaults.
u32 CfgTreeSetValue(BlkCfgTreeTag *tree, u32 group, u32 index, u32 language, u32 type, const u8 *value,
                    u32 length);

}  // namespace qe::config
