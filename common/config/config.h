// Typed queries of the product configuration by 32-bit id (group, value type and index in one word).
// Texts are read in the handle's language, with references "$(0x<id>)" to other texts and numbers
// expanded.
#pragma once

#include "common/config/config_tree.h"
#include "common/runtime/qe_types.h"

struct BlkCfgHandleTag;

QE_API u32 QeCfgInit(const u8 *records, u32 len, BlkCfgHandleTag **cfg);
QE_API u32 QeCfgSetLangId(BlkCfgHandleTag *cfg, u32 langId);
QE_API u32 QeCfgGetValue(BlkCfgHandleTag *cfg, u32 id, void *out, u32 *len);
QE_API u32 QeCfgGetU1(BlkCfgHandleTag *cfg, u32 id, u8 *value);
QE_API u32 QeCfgGetU2(BlkCfgHandleTag *cfg, u32 id, u16 *value);
QE_API u32 QeCfgGetU4(BlkCfgHandleTag *cfg, u32 id, u32 *value);
QE_API u32 QeCfgGetString(BlkCfgHandleTag *cfg, u32 id, char *out, u32 *len);
QE_API u32 QeCfgRelease(BlkCfgHandleTag *cfg);
// UI language code (0 simplified Chinese, 1 English, 2 traditional Chinese) to language slot.
QE_API u32 QeLang2CfgLang(u32 langId, u8 *cfgLang);

namespace qe::config {

// Records whose built-in values are read through settings (helper_settings.h) of these names. PINs are
// written as text, the key and the magic PIN record as hexadecimal bytes.
constexpr u32 kDefaultUserPinId = 0x00000012;     // setting "config.default_user_pin"
constexpr u32 kDefaultAdminPinId = 0x00000015;    // setting "config.default_admin_pin"
constexpr u32 kDeviceAuthKeyId = 0x00000018;      // setting "config.device_auth_key"
constexpr u32 kMagicPinId = 0x0010002F;           // setting "config.magic_pin"

}  // namespace qe::config
