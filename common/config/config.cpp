/*
 * Answers typed queries on a parsed configuration tree. QeCfgInit parses the records, lays the
 * secret settings over them if they are the embedded ones, and returns a handle that owns the tree
 * and holds a language slot; QeCfgRelease frees both. The typed getters fetch through
 * QeCfgGetValue, which compares the stored type with the type bits of the id. QeCfgGetString also
 * expands references by repeated passes, and each reference is looked up through QeCfgGetValue
 * again, so it follows the handle's language.
 */
#include "common/config/config.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/config/config_data.h"
#include "common/config/helper_settings.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

struct BlkCfgHandleTag {
  BlkCfgTreeTag *tree;
  // A slot number as made by QeLang2CfgLang, not the UI language code itself.
  u8 language;
};

namespace {

using qe::config::IdGroup;
using qe::config::IdIndex;
using qe::config::IdType;

constexpr u32 kMaxRawText = 2047;
constexpr u32 kReferenceArea = 1024;
constexpr u32 kPasses = 5;
constexpr char kReferenceStart[] = "$(0x";

struct SecretSetting {
  u32 id;
  const char *key;
  bool hex;
};

constexpr SecretSetting kSecretSettings[] = {
    {qe::config::kDefaultUserPinId, "config.default_user_pin", false},
    {qe::config::kDefaultAdminPinId, "config.default_admin_pin", false},
    {qe::config::kDeviceAuthKeyId, "config.device_auth_key", true},
    {qe::config::kMagicPinId, "config.magic_pin", true},
};

// Spaces and colons are skipped, so "12:3A" gives the bytes 12 3A. Any other non-hex character or
// an odd number of digits fails before a byte is added to out.
bool ParseHex(const std::string &text, std::vector<u8> *out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) out->push_back(static_cast<u8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  QeMemSafeClear(digits.data(), static_cast<u32>(digits.size()));
  return true;
}

// Lays the settings that replace built-in secrets over the shipped defaults.
void ApplySecretSettings(BlkCfgTreeTag *tree) {
  for (const auto &s : kSecretSettings) {
    std::string text;
    // Without a setting the shipped value stays in force.
    if (!qe::config::HelperSetting(s.key, &text)) continue;
    std::vector<u8> value;
    bool ok = s.hex ? ParseHex(text, &value) : (value.assign(text.begin(), text.end()), true);
    // Uses the replacing call, because CfgTreeAddValue refuses a slot the shipped records already
    // fill. The tree takes its own copy, so both temporaries can be wiped afterwards.
    if (ok) qe::config::CfgTreeSetValue(tree, IdGroup(s.id), IdIndex(s.id), 0, IdType(s.id), value.data(),
                                        static_cast<u32>(value.size()));
    if (!value.empty()) QeMemSafeClear(value.data(), static_cast<u32>(value.size()));
    if (!text.empty()) QeMemSafeClear(text.data(), static_cast<u32>(text.size()));
  }
}

// The constant is a small table with one byte per language code, lowest byte first: code 0 gives
// slot 1, code 1 gives slot 0 and code 2 gives slot 2. Larger codes are read as 1.
u8 CfgLanguage(u32 langId) { return static_cast<u8>((0x20001u >> (8 * (langId <= 2 ? langId : 1))) & 0xFF); }

// Number of a type-2/-3/-4 value (little-endian, 1, 2 or 4 bytes).
u32 Widen(const u8 *bytes, u32 len) {
  u32 v = 0;
  // The bytes 34 12 give 0x1234. Bytes after the fourth are ignored.
  for (u32 i = 0; i < len && i < 4; ++i) v |= static_cast<u32>(bytes[i]) << (8 * i);
  return v;
}

// The replacement text of a reference, or false to leave the reference as it stands.
bool Replacement(BlkCfgHandleTag *cfg, u32 id, std::string *out) {
  u8 area[kReferenceArea] = {};
  u32 len = sizeof area;
  if (QeCfgGetValue(cfg, id, area, &len) != QE_OK) return false;
  switch (IdType(id)) {
    case CFG_TYPE_STRING:
      *out = std::string(reinterpret_cast<const char *>(area), strnlen(reinterpret_cast<const char *>(area), len));
      return true;
    case CFG_TYPE_U1:
    case CFG_TYPE_U2:
    case CFG_TYPE_U4:
      *out = std::to_string(static_cast<i32>(Widen(area, len)));
      return true;
    default:
      return false;
  }
}

// One left-to-right pass over `text`; false when the result reaches `limit` bytes.
bool ExpandPass(BlkCfgHandleTag *cfg, const std::string &text, size_t limit, std::string *out, bool *replaced) {
  out->clear();
  *replaced = false;
  size_t pos = 0;
  for (;;) {
    size_t start = text.find(kReferenceStart, pos);
    if (start == std::string::npos) break;
    size_t digits = start + std::strlen(kReferenceStart);
    size_t close = text.find(')', digits);
    if (close == std::string::npos) break;
    std::string hex = text.substr(digits, close - digits);
    // Eight digits at most, so the parsed number fits a 32-bit id. An empty digit string also
    // passes and is read as id 0.
    bool isId = hex.size() <= 8 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!isId) {
      out->append(text, pos, digits - pos);  // "$(0x" stays; the scan goes on after it
      pos = digits;
      continue;
    }
    u32 id = hex.empty() ? 0 : static_cast<u32>(std::stoul(hex, nullptr, 16));
    std::string value;
    out->append(text, pos, start - pos);
    if (Replacement(cfg, id, &value)) {
      // pos counts in the input text, so the inserted value is not scanned in this pass;
      // references inside it wait for the next one.
      out->append(value);
      *replaced = true;
    } else {
      out->append(text, start, close + 1 - start);
    }
    pos = close + 1;
    if (out->size() >= limit) return false;
  }
  out->append(text, pos, std::string::npos);
  return out->size() < limit;
}

}  // namespace

QE_API u32 QeLang2CfgLang(u32 langId, u8 *cfgLang) {
  if (cfgLang == nullptr) return QE_ERR_INVALID_PARAM;
  *cfgLang = langId <= 2 ? CfgLanguage(langId) : static_cast<u8>(CFG_LANG_EN);
  return QE_OK;
}

QE_API u32 QeCfgInit(const u8 *records, u32 len, BlkCfgHandleTag **cfg) {
  if (records == nullptr || cfg == nullptr) return QE_ERR_INVALID_PARAM;
  *cfg = nullptr;
  BlkCfgTreeTag *tree = nullptr;
  if (CfgTreeParse(records, len, &tree) != QE_OK) return QE_ERR_INVALID_DATA;
  u32 langId = 0;
  if (u32 rc = QeOsGetLanguage(&langId); rc != QE_OK) {
    CfgTreeDestroy(tree);
    return rc;
  }
  // Compares addresses, not contents: records from any other buffer are used without the settings.
  if (records == QeConfigData()) ApplySecretSettings(tree);
  auto *handle = new (std::nothrow) BlkCfgHandleTag{tree, 0};
  if (handle == nullptr) {
    CfgTreeDestroy(tree);
    return QE_ERR_NO_MEMORY;
  }
  QeLang2CfgLang(langId, &handle->language);
  *cfg = handle;
  return QE_OK;
}

QE_API u32 QeCfgSetLangId(BlkCfgHandleTag *cfg, u32 langId) {
  if (cfg == nullptr) return QE_ERR_INVALID_PARAM;
  return QeLang2CfgLang(langId, &cfg->language);
}

QE_API u32 QeCfgGetValue(BlkCfgHandleTag *cfg, u32 id, void *out, u32 *len) {
  if (cfg == nullptr || len == nullptr) return QE_ERR_INVALID_PARAM;
  // Only texts vary by language; numbers and raw bytes sit in slot 0.
  const u32 language = IdType(id) == CFG_TYPE_STRING ? cfg->language : 0;
  u32 storedType = 0;
  u32 rc = CfgTreeGetValue(cfg->tree, IdGroup(id), IdIndex(id), language, &storedType, static_cast<u8 *>(out), len);
  // The slot is found by group and index alone, so an id with the wrong type bits would otherwise
  // return a value of another kind.
  if (rc == QE_OK && storedType != IdType(id)) return QE_ERR_INVALID_DATA;
  return rc;
}

QE_API u32 QeCfgGetU1(BlkCfgHandleTag *cfg, u32 id, u8 *value) {
  if (value == nullptr || IdType(id) != CFG_TYPE_U1) return QE_ERR_INVALID_PARAM;
  u8 byte = 0;
  u32 len = 1;
  u32 rc = QeCfgGetValue(cfg, id, &byte, &len);
  if (rc == QE_OK) *value = byte;
  return rc;
}

QE_API u32 QeCfgGetU2(BlkCfgHandleTag *cfg, u32 id, u16 *value) {
  if (value == nullptr || IdType(id) != CFG_TYPE_U2) return QE_ERR_INVALID_PARAM;
  u8 bytes[2] = {};
  u32 len = sizeof bytes;
  u32 rc = QeCfgGetValue(cfg, id, bytes, &len);
  if (rc == QE_OK) *value = static_cast<u16>(Widen(bytes, len));
  return rc;
}

QE_API u32 QeCfgGetU4(BlkCfgHandleTag *cfg, u32 id, u32 *value) {
  const u32 type = IdType(id);
  // Accepts the narrower number types as well; Widen fills the missing high bytes with zeros.
  if (value == nullptr || type < CFG_TYPE_U1 || type > CFG_TYPE_U4) return QE_ERR_INVALID_PARAM;
  u8 bytes[4] = {};
  u32 len = sizeof bytes;
  u32 rc = QeCfgGetValue(cfg, id, bytes, &len);
  if (rc == QE_OK) *value = Widen(bytes, len);
  return rc;
}

QE_API u32 QeCfgGetString(BlkCfgHandleTag *cfg, u32 id, char *out, u32 *len) {
  if (cfg == nullptr || len == nullptr || IdType(id) != CFG_TYPE_STRING) return QE_ERR_INVALID_PARAM;
  char raw[kMaxRawText + 1] = {};
  u32 rawLen = kMaxRawText;
  if (u32 rc = QeCfgGetValue(cfg, id, raw, &rawLen); rc != QE_OK) return rc;
  std::string text(raw, strnlen(raw, rawLen));
  // A 600-byte text may grow to just under 1200 bytes, and a text shorter than 512 bytes to just
  // under 1024.
  const size_t limit = text.size() >= 512 ? 2 * text.size() : 1024;
  if (text.size() >= limit) return QE_ERR_BUFFER_TOO_SMALL;
  std::string next;
  // The fixed number of passes ends texts that refer to themselves or to each other; references
  // still present after the last pass stay in the result as text.
  for (u32 pass = 0; pass < kPasses; ++pass) {
    bool replaced = false;
    if (!ExpandPass(cfg, text, limit, &next, &replaced)) return QE_ERR_BUFFER_TOO_SMALL;
    text.swap(next);
    if (!replaced) break;
  }
  return QeGetReturnString(text.c_str(), static_cast<u32>(text.size()), out, len);
}

QE_API u32 QeCfgRelease(BlkCfgHandleTag *cfg) {
  if (cfg != nullptr) {
    CfgTreeDestroy(cfg->tree);
    delete cfg;
  }
  return QE_OK;
}
