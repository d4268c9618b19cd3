/*
 * Builds the process-wide product record from a configuration source and hands out a pointer to
 * it. The first GetProductConfigCfg call opens the source under a mutex, and BuildProductConfig
 * fills a working copy through a reader that remembers its first error. The read steps depend on
 * their order: later ones use the product code, the application name and the language chosen by
 * earlier ones. The finished copy goes to the static record, and an atomic flag then lets later
 * calls skip the lock. Device lists are parsed from text, which a deployment setting can replace.
 */
#include "token/shared/product_config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "common/config/helper_settings.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"

namespace qe::slot {

namespace {

// Reads the fields in their fixed order and stops at the first reader error.
class RecordReader {
 public:
  // Only a reference is kept, so the source must outlive the reader.
  explicit RecordReader(ConfigSource &source) : source_(source) {}

  u32 Result() const { return rc_; }
  void U4(u32 id, u32 &field) {
    // Once an error is held, this and the other read methods do nothing. Callers can therefore
    // list their reads without checks and look at Result() at the end; skipped fields keep their
    // earlier value.
    if (rc_ == 0) rc_ = source_.GetU4(id, &field);
  }
  // A bit of a flag word read earlier, as 0 or 1.
  static u32 Bit(u32 word, u32 bit) { return (word >> bit) & 1u; }
  template <size_t N>
  void Text(u32 id, char (&field)[N]) {
    if (rc_ != 0) return;
    // The room passed in includes the terminating NUL, so a char[32] field holds at most 31
    // characters.
    u32 len = N;
    rc_ = source_.GetString(id, field, &len);
  }
  template <size_t N>
  void Value(u32 id, u8 (&field)[N], u32 &length) {
    if (rc_ != 0) return;
    // The length field doubles as the in/out argument: it starts as the array's size and ends as
    // the number of bytes read.
    length = N;
    rc_ = source_.GetValue(id, field, &length);
  }
  void Language(u32 langId) {
    if (rc_ == 0) rc_ = source_.SetLangId(langId);
  }

 private:
  ConfigSource &source_;
  u32 rc_ = 0;
};

// For one PIN policy: the id of its requirement, its bit in the flag word 0x00040001, and the id
// of its third value.
struct PolicyIds {
  u32 requirement, bit, third;
};
// The position is the index into pinPolicy, and the bits do not follow it: a flag word of 0x22
// (bits 1 and 5) sets checkFlag in entries 5 and 4.
constexpr PolicyIds kPolicies[7] = {{0x00120009, 0, 0x00120037}, {0x0012000B, 2, 0x00120039},
                                    {0x0012000C, 3, 0x0012003A}, {0x0012000D, 4, 0x0012003B},
                                    {0x0012000E, 5, 0x0012003C}, {0x0012000A, 1, 0x00120038},
                                    {0x00120035, 7, 0x0012003D}};
// For one confirmation: the id of its timeout and its bit in the switch word.
struct ConfirmIds {
  u32 timeout, bit;
};
// Indexed like the record's confirm array; a switch word of 0x42 (bits 1 and 6) enables entries 0
// and 1.
constexpr ConfirmIds kConfirms[7] = {{0x00140013, 1},  {0x00140014, 6}, {0x00140015, 8}, {0x00140012, 5},
                                     {0x00140016, 10}, {0x0014001D, 2}, {0x0014001C, 12}};
// The order is that of productWord, not numeric: entry 3 comes from 0x00140021.
constexpr u32 kProductWords[7] = {0x00140022, 0x00140023, 0x00140024, 0x00140021,
                                  0x00140025, 0x00140020, 0x00140026};

// Runs first because the driver configuration later copies productCode. The default label is read
// here in the user's language.
void ReadLimitsAndDefaults(RecordReader &in, BlkPlatParamTag &r) {
  in.U4(0x0004000E, r.productCode);
  in.U4(0x00020010, r.userPinMin);
  in.U4(0x00020011, r.userPinMax);
  in.Value(0x00000012, r.defaultUserPin, r.defaultUserPinLen);
  in.U4(0x00020013, r.adminPinMin);
  in.U4(0x00020014, r.adminPinMax);
  in.Value(0x00000015, r.defaultAdminPin, r.defaultAdminPinLen);
  in.U4(0x00020016, r.devAuthKeyMin);
  in.U4(0x00020017, r.devAuthKeyMax);
  in.Value(0x00000018, r.defaultDevAuthKey, r.defaultDevAuthKeyLen);
  in.U4(0x00020019, r.labelMin);
  in.U4(0x0002001A, r.labelMax);
  in.Text(0x0001001B, r.defaultLabel);
  in.U4(0x00120006, r.initWithPinChange);
  in.U4(0x00120033, r.singleKeySlot);
  in.U4(0x00120032, r.serialForm);
  in.U4(0x00120007, r.pinCacheType);
}

void ReadPoliciesAndDriver(RecordReader &in, ConfigSource &source, BlkPlatParamTag &r) {
  u32 flags = 0;
  in.U4(0x00040001, flags);
  for (u32 i = 0; i < 7; ++i) {
    in.U4(kPolicies[i].requirement, r.pinPolicy[i].requirement);
    r.pinPolicy[i].checkFlag = RecordReader::Bit(flags, kPolicies[i].bit);
    in.U4(kPolicies[i].third, r.pinPolicy[i].third);
  }
  r.driverConfig.configId = r.productCode;
  std::memset(r.driverConfig.reserved, 0, sizeof r.driverConfig.reserved);
  in.U4(0x00140001, r.driverConfig.transportFlags);
  // The list reads below go to the source directly and would not notice an error held by the
  // reader, so it is checked here.
  if (in.Result() != 0) return;
  BlkDriverConfigTag &d = r.driverConfig;
  // The counts are the room on the way in; left at zero, every list would come back empty.
  for (u32 i = 0; i < 3; ++i) d.include[i].count = d.exclude[i].count = 32;
  GetCfgVidPid(source, 1, d.include[0], d.include[1], d.include[2]);
  GetCfgVidPid(source, 0, d.exclude[0], d.exclude[1], d.exclude[2]);
  // The confirmation switches come from their own word; without it they keep the policy word's bits.
  in.U4(0x00120010, r.noUi);
  in.U4(0x00120011, r.uiMode);
  // Read past the reader on purpose: a missing word is no error here, whereas through in.U4 it
  // would fail the whole build.
  if (u32 word = 0; in.Result() == 0 && source.GetU4(0x0014001F, &word) == 0) flags = word;
  for (u32 i = 0; i < 7; ++i) {
    in.U4(kConfirms[i].timeout, r.confirm[i].timeoutSeconds);
    r.confirm[i].enabled = RecordReader::Bit(flags, kConfirms[i].bit);
  }
  in.U4(0x00140046, r.fpConfirm[0].timeoutSeconds);
  // Both fingerprint confirmations share bit 13, so they are switched on and off together.
  r.fpConfirm[0].enabled = RecordReader::Bit(flags, 13);
  in.U4(0x00140048, r.fpConfirm[1].timeoutSeconds);
  r.fpConfirm[1].enabled = RecordReader::Bit(flags, 13);
}

// cspName is read before the switch to English and so still follows the user's language. Moving a
// text across that line changes its language.
void ReadProductTexts(RecordReader &in, BlkPlatParamTag &r) {
  in.Text(0x0001000F, r.cspName);
  for (u32 i = 0; i < 7; ++i) in.U4(kProductWords[i], r.productWord[i]);
  // The remaining texts are the product's names, kept in English whatever the user's language.
  in.Language(QE_LANG_EN);
  in.U4(0x00140030, r.capabilityWord);
  in.Text(0x00110031, r.appName);
  in.Text(0x0001000B, r.caName);
  in.Text(0x00010007, r.companyName);
  r.fatAppMode = 0;
  std::memset(r.appPrefix, 0, sizeof r.appPrefix);
  // Copies eight characters without a NUL; the memset before it supplies the terminator.
  std::memcpy(r.appPrefix, "qtv_app_", 8);
  in.Text(0x00010006, r.vendorShortName);
  in.Text(0x0011002D, r.p11LibraryDescription);
  in.Text(0x0011002E, r.p11SlotDescription);
  in.Value(0x0010002F, r.magicPin, r.magicPinLen);
}

void ReadSwitches(RecordReader &in, BlkPlatParamTag &r) {
  r.keyGenWaitTip = 0;
  r.remoteAuthHash = 1;
  r.pinCacheLifetime = 0;
  // Depends on appName, so this function has to run after ReadProductTexts.
  r.gmDefaultAppFlag = r.appName[0] != '\0' ? 1 : 0;
  in.U4(0x0012003F, r.productSwitch1);
  in.U4(0x00120040, r.productSwitch2);
  in.U4(0x00120041, r.gmPinStateTypes);
  for (u32 i = 0; i < 3; ++i) in.U4(0x00120042 + i, r.productSwitch3[i]);
  in.U4(0x00140045, r.fpRegisterParam1);
  in.U4(0x00140047, r.fpRegisterParam2);
  in.U4(0x00140049, r.fpVerifyAttempts);
  r.detectThrottle = 0;
}

// The section of a device-list text that follows `marker`, up to the next ",".
void ParseSection(const char *text, const char *marker, BlkVidPidTag &list, u32 room) {
  // Without the marker the list is left as the caller prepared it, which is empty in GetCfgVidPid.
  const char *p = std::strstr(text, marker);
  if (p == nullptr) return;
  p += std::strlen(marker);
  const char *end = std::strchr(p, ',');
  char section[2048];
  size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
  if (n >= sizeof section) n = sizeof section - 1;
  std::memcpy(section, p, n);
  section[n] = '\0';
  // The count carries the room in and the number of values out. For
  // "HID=3C71D080|3C71C101,SCSI=..." with room 32, the HID section yields two entries and the
  // count becomes 2.
  list.count = room;
  ParseArrayU4(section, list.entries, &list.count);
}

// The mutex guards the building of this record and the factory pointer. Callers receive the
// record's address, so it has to stay in static storage.
BlkPlatParamTag gs_record;
std::atomic<bool> gs_built{false};
std::mutex gs_buildMutex;
ConfigSourceFactory gs_factory = nullptr;

}  // namespace

u32 BuildProductConfig(ConfigSource &source, BlkPlatParamTag &record) {
  // Work is done on a separate copy so that a read failing halfway leaves the caller's record
  // unchanged.
  std::unique_ptr<BlkPlatParamTag> r(new (std::nothrow) BlkPlatParamTag);
  if (!r) return QE_ERR_NO_MEMORY;
  std::memset(r.get(), 0, sizeof *r);
  RecordReader in(source);
  u32 lang = QE_LANG_EN;
  if (u32 rc = QeOsGetLanguage(&lang); rc != 0) return rc;
  in.Language(lang);
  ReadLimitsAndDefaults(in, *r);
  ReadPoliciesAndDriver(in, source, *r);
  ReadProductTexts(in, *r);
  ReadSwitches(in, *r);
  if (in.Result() == 0) record = *r;
  // The working copy holds the default PINs and keys.
  QeMemSafeClear(r.get(), sizeof *r);
  return in.Result();
}

void GetCfgVidPid(ConfigSource &source, u32 which, BlkVidPidTag &hid, BlkVidPidTag &pcsc, BlkVidPidTag &scsi) {
  // The rooms must be saved before the next line clears the lists, because the counts serve as
  // input and output.
  u32 rooms[3] = {hid.count > 32 ? 32 : hid.count, pcsc.count > 32 ? 32 : pcsc.count,
                  scsi.count > 32 ? 32 : scsi.count};
  hid = pcsc = scsi = BlkVidPidTag{};
  char text[2048];
  u32 len = sizeof text;
  // A deployment may name the devices itself ("HID=3C71D080|3C71C101,SCSI=..."), in place of the lists the
  // configuration ships with.
  if (std::string setting; qe::config::HelperSetting(which == 1 ? "devices.include" : "devices.exclude", &setting)) {
    std::snprintf(text, sizeof text, "%s", setting.c_str());
  } else if (source.GetString(which == 1 ? 0x00110002 : 0x00110003, text, &len) != 0) {
    // The lists were cleared above, so a missing text leaves all three empty.
    return;
  }
  text[sizeof text - 1] = '\0';
  ParseSection(text, "HID=", hid, rooms[0]);
  ParseSection(text, "PCSC=", pcsc, rooms[1]);
  ParseSection(text, "SCSI=", scsi, rooms[2]);
}

void SetConfigSourceFactory(ConfigSourceFactory factory) {
  std::lock_guard lock(gs_buildMutex);
  // A record that is already built stays in use; the new factory counts only for the next build.
  gs_factory = factory;
}

void ResetProductConfigForTesting() {
  std::lock_guard lock(gs_buildMutex);
  // Only the flag is dropped. Pointers handed out earlier stay valid but see the contents change
  // when the next build overwrites the same record.
  gs_built = false;
}

}  // namespace qe::slot

using namespace qe::slot;

QE_API u32 GetProductConfigCfg(void **record) {
  if (record == nullptr) return QE_ERR_INVALID_PARAM;
  *record = nullptr;
  // Built once; a reader never sees a half-built record, and a failed build publishes nothing.
  if (!gs_built.load(std::memory_order_acquire)) {
    std::lock_guard lock(gs_buildMutex);
    // Checked again under the lock, since another thread may have finished the build while this
    // one waited.
    if (!gs_built.load(std::memory_order_relaxed)) {
      std::unique_ptr<ConfigSource> source;
      try {
        source.reset(gs_factory != nullptr ? gs_factory() : OpenEmbeddedConfigSource());
      } catch (const std::exception &) {
        return QE_ERR_NO_MEMORY;
      }
      if (!source) return QE_ERR_NOT_FOUND;
      if (u32 rc = BuildProductConfig(*source, gs_record); rc != 0) return rc;
      // Stored last, with release order, so that a thread whose acquire load sees true also sees
      // the complete record. Error returns above leave it false, and the next call tries again.
      gs_built.store(true, std::memory_order_release);
    }
  }
  *record = &gs_record;
  return 0;
}

QE_API void ParseArrayU4(const char *text, u32 *values, u32 *count) {
  if (count == nullptr) return;
  u32 room = *count;
  *count = 0;
  if (text == nullptr || values == nullptr) return;
  char buffer[4096];
  // strncpy adds no NUL when the text fills the buffer, hence the line after it; text beyond 4095
  // characters is ignored.
  std::strncpy(buffer, text, sizeof buffer - 1);
  buffer[sizeof buffer - 1] = '\0';
  u32 n = 0;
  char *part = buffer;
  while (*buffer != '\0' && n < room) {
    char *bar = std::strchr(part, '|');
    if (bar != nullptr) *bar = '\0';
    char *end = nullptr;
    unsigned long v = std::strtoul(part, &end, 16);
    // With room 3, "1F|xyz|20" gives 0x1F, 0 and 0x20: a part without hexadecimal digits keeps its
    // place as 0, so positions do not shift.
    values[n++] = end != part ? static_cast<u32>(v) : 0;
    // A trailing "|" ends the list and does not add another 0.
    if (bar == nullptr || bar[1] == '\0') break;
    part = bar + 1;
  }
  *count = n;
}
