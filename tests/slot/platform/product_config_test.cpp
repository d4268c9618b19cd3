/*
 * Checks how the product configuration record is built from a source of numbers, raw values and
 * texts looked up by id. Most tests start from a table held in memory, change or drop entries, and
 * either build a record directly or install a source factory and ask for the shared record. That
 * record and the factory outlive a single test, so the fixture resets them around each one. Other
 * tests feed device list texts to the list reader, or let a settings file named by an environment
 * variable override the configuration. The last two read the configuration embedded in the
 * library.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <fstream>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "common/config/config_data.h"
#include "common/runtime/qe_os.h"
#include "common/runtime/qe_result.h"
#include "token/shared/product_config.h"

namespace {

using qe::slot::ConfigSource;
// A key for texts that are the same in every language. It must stay different from the language
// ids in use, or such a text would count as belonging to one of them.
constexpr u32 kAnyLanguage = 99;

// A configuration as a table: numbers, raw values and texts (per language where they differ).
class TableSource : public ConfigSource {
 public:
  std::map<u32, u32> numbers;
  std::map<u32, std::vector<u8>> raw;
  std::map<std::pair<u32, u32>, std::string> texts;
  // SetLangId changes this between reads, so the text returned for an id depends on when it is
  // asked for.
  u32 language = QE_LANG_EN;

  u32 GetU4(u32 id, u32 *value) override {
    auto it = numbers.find(id);
    if (it == numbers.end()) return QE_ERR_NOT_FOUND;
    *value = it->second;
    return 0;
  }
  u32 GetString(u32 id, char *out, u32 *len) override {
    auto it = texts.find({id, language});
    // The current language wins and the shared entry is the fallback. A text stored for English
    // alone is therefore not found while the language is Chinese.
    if (it == texts.end()) it = texts.find({id, kAnyLanguage});
    if (it == texts.end()) return QE_ERR_NOT_FOUND;
    // The terminator counts towards the length: "Ukey" needs 5 bytes of room.
    return Give(it->second.c_str(), static_cast<u32>(it->second.size() + 1), out, len);
  }
  u32 GetValue(u32 id, u8 *out, u32 *len) override {
    auto it = raw.find(id);
    if (it == raw.end()) return QE_ERR_NOT_FOUND;
    return Give(it->second.data(), static_cast<u32>(it->second.size()), out, len);
  }
  u32 SetLangId(u32 langId) override {
    language = langId;
    return 0;
  }
  void Text(u32 id, std::string text) { texts[{id, kAnyLanguage}] = std::move(text); }

 private:
  // len carries the room in and the length out. When the room is too small, out stays untouched
  // and len reports the size needed: a label of 32 letters asks for 33.
  static u32 Give(const void *src, u32 n, void *out, u32 *len) {
    if (*len < n) {
      *len = n;
      return QE_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, src, n);
    *len = n;
    return 0;
  }
};

// The values of the shipped configuration (test digits stand in for the default PINs).
TableSource Shipped() {
  TableSource s;
  s.numbers = {{0x0004000E, 2137677107}, {0x00040001, 0xFF}, {0x00020010, 8}, {0x00020011, 20},
               {0x00020013, 6},          {0x00020014, 16},   {0x00020016, 8}, {0x00020017, 20},
               {0x00020019, 2},          {0x0002001A, 16},   {0x00120006, 0}, {0x00120033, 1},
               {0x00120032, 1},          {0x00120007, 1},    {0x00120010, 1}, {0x00120011, 1},
               {0x00140001, 3},          {0x0014001F, 0xA020}, {0x00140030, 0x401}};
  const u32 policies[][2] = {{0x00120009, 0}, {0x0012000B, 0}, {0x0012000C, 1}, {0x0012000D, 1}, {0x0012000E, 2},
                             {0x0012000A, 1}, {0x00120035, 1}, {0x00120037, 2}, {0x00120039, 0}, {0x0012003A, 2},
                             {0x0012003B, 2}, {0x0012003C, 2}, {0x00120038, 2}, {0x0012003D, 2}, {0x0012003F, 1},
                             {0x00120040, 1}, {0x00120041, 1}, {0x00120042, 2}, {0x00120043, 2}, {0x00120044, 2}};
  for (auto &p : policies) s.numbers[p[0]] = p[1];
  // Gives 13 consecutive ids the value 180. The next line then replaces the first of them, so the
  // two must stay in this order; the 300 turns up as the timeout of confirm[3].
  for (u32 id = 0x00140012; id <= 0x0014001E; ++id) s.numbers[id] = 180;
  s.numbers[0x00140012] = 300;
  const u32 words[][2] = {{0x00140020, 0x6633}, {0x00140021, 0x6621}, {0x00140022, 0x3E00}, {0x00140023, 0xBE00},
                          {0x00140024, 0x800F}, {0x00140025, 0x6623}, {0x00140026, 2},      {0x00140045, 120},
                          {0x00140046, 30},     {0x00140047, 120},    {0x00140048, 30},     {0x00140049, 3}};
  for (auto &w : words) s.numbers[w[0]] = w[1];
  // Raw values carry no terminator, so these eight digits give a default PIN length of 8, not 9.
  s.raw[0x00000012] = std::vector<u8>{'1', '2', '3', '4', '5', '6', '7', '8'};
  s.raw[0x00000015] = std::vector<u8>{'8', '7', '6', '5', '4', '3', '2', '1'};
  s.raw[0x00000018] = std::vector<u8>(16, 0x42);
  // Two leading bytes and eight digits make the length of 10 that the record reports as
  // magicPinLen.
  s.raw[0x0010002F] = std::vector<u8>{0x01, 0x08, '0', '0', '0', '0', '0', '0', '0', '0'};
  s.Text(0x0001001B, "Ukey");
  s.texts[{0x0001000F, QE_LANG_EN}] = "CSP in English";
  s.texts[{0x0001000F, QE_LANG_ZH_CN}] = "CSP in Chinese";
  s.texts[{0x0001000B, QE_LANG_EN}] = "QTV Certificate Authority";
  s.texts[{0x0001000B, QE_LANG_ZH_CN}] = "CA in Chinese";
  s.Text(0x00010007, "Vendor company");
  s.Text(0x00010006, "Qeltovan");
  s.Text(0x00110031, "QelvuAppNetBankV2");
  s.Text(0x0011002D, "Qeltovan PKCS11 library");
  s.Text(0x0011002E, "Qeltovan DARAru");
  s.Text(0x00110002, "HID=3C71D080");
  return s;
}

class ProductConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed language keeps the results independent of the environment the tests run in.
    setenv("LANGUAGE", "en_US", 1);
    qe::slot::ResetProductConfigForTesting();
  }
  void TearDown() override {
    unsetenv("LANGUAGE");
    // A null factory brings back the embedded configuration as the source, so a test's own factory
    // does not reach the next test.
    qe::slot::SetConfigSourceFactory(nullptr);
    qe::slot::ResetProductConfigForTesting();
  }
  // The table is taken by value: a build may switch its language, and the caller's table must not
  // change with it.
  static u32 Build(TableSource source, BlkPlatParamTag &r) { return qe::slot::BuildProductConfig(source, r); }
};

TEST_F(ProductConfigTest, ShippedConfigurationGivesTheRecordTheLayersRead) {
  BlkPlatParamTag r{};
  ASSERT_EQ(Build(Shipped(), r), 0u);
  EXPECT_EQ(r.productCode, 2137677107u);
  EXPECT_EQ(r.userPinMin, 8u);
  EXPECT_EQ(r.userPinMax, 20u);
  EXPECT_EQ(r.adminPinMin, 6u);
  EXPECT_EQ(r.adminPinMax, 16u);
  EXPECT_EQ(r.labelMin, 2u);
  EXPECT_EQ(r.labelMax, 16u);
  EXPECT_STREQ(r.defaultLabel, "Ukey");
  EXPECT_EQ(r.defaultUserPinLen, 8u);
  EXPECT_EQ(r.defaultDevAuthKeyLen, 16u);
  EXPECT_EQ(r.noUi, 1u);
  EXPECT_EQ(r.uiMode, 1u);
  EXPECT_EQ(r.fatAppMode, 0u);
  EXPECT_STREQ(r.appPrefix, "qtv_app_");
  const BlkDriverConfigTag &d = r.driverConfig;
  EXPECT_EQ(d.configId, 2137677107u);
  EXPECT_EQ(d.transportFlags, 3u);
  ASSERT_EQ(d.include[0].count, 1u);
  // The digits in "HID=3C71D080" are read as hexadecimal, without a 0x prefix.
  EXPECT_EQ(d.include[0].entries[0], 0x3C71D080u);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(d.exclude[i].count, 0u);
  EXPECT_EQ(d.include[1].count + d.include[2].count, 0u);
  const u8 *bytes = reinterpret_cast<const u8 *>(&r);
  // Fixed byte offsets are used here and for the text at 2620, so a change in the record's layout
  // fails the test even if the named fields still agree.
  EXPECT_EQ(std::memcmp(bytes + 2719, "\x01\x08", 2), 0);
  EXPECT_EQ(r.magicPinLen, 10u);
  EXPECT_STREQ(reinterpret_cast<const char *>(bytes + 2620), "Qeltovan");
  EXPECT_EQ(r.pinCacheLifetime, 0u);
  EXPECT_EQ(r.remoteAuthHash, 1u);
  EXPECT_EQ(r.gmDefaultAppFlag, 1u);
  EXPECT_EQ(r.fpVerifyAttempts, 3u);
  EXPECT_EQ(r.detectThrottle, 0u);
  // Switch word 0xA020: of the seven pairs only kind 1 (bit 5) is on; both fingerprint kinds (bit 13) are on.
  const u32 enabled[7] = {0, 0, 0, 1, 0, 0, 0};
  // 0xA020 is 0x8000 + 0x2000 + 0x20, that is bits 15, 13 and 5.
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ(r.confirm[i].enabled, enabled[i]) << i;
  EXPECT_EQ(r.confirm[3].timeoutSeconds, 300u);
  EXPECT_EQ(r.fpConfirm[0].enabled + r.fpConfirm[1].enabled, 2u);
  for (const BlkPinPolicyTag &p : r.pinPolicy) EXPECT_EQ(p.checkFlag, 1u);
  EXPECT_EQ(r.pinPolicy[2].requirement, 1u);
  EXPECT_EQ(r.pinPolicy[4].requirement, 2u);
  // The words do not follow the order of their ids: entry 0 holds 0x3E00, which the table gives
  // for 0x00140022, not for 0x00140020.
  EXPECT_EQ(r.productWord[0], 0x3E00u);
  EXPECT_EQ(r.productWord[6], 2u);
}

TEST_F(ProductConfigTest, TextsBeforeTheSwitchFollowTheUserLanguageAndTheRestAreEnglish) {
  // Replaces the en_US from SetUp and must come before the build. The table has a Chinese text for
  // both names, so the English caName shows that the build changed the language between the two
  // reads.
  setenv("LANGUAGE", "zh_CN", 1);
  BlkPlatParamTag r{};
  ASSERT_EQ(Build(Shipped(), r), 0u);
  EXPECT_STREQ(r.cspName, "CSP in Chinese");
  EXPECT_STREQ(r.caName, "QTV Certificate Authority");
}

TEST_F(ProductConfigTest, OptionalIdsMayBeMissingAndRequiredOnesFailTheBuild) {
  struct Case {
    const char *name;
    void (*edit)(TableSource &);
    u32 rc;
  } cases[] = {
      {"no include list", [](TableSource &s) { s.texts.erase({0x00110002, kAnyLanguage}); }, 0},
      {"no switch word", [](TableSource &s) { s.numbers.erase(0x0014001F); }, 0},
      {"no user PIN maximum", [](TableSource &s) { s.numbers.erase(0x00020011); }, QE_ERR_NOT_FOUND},
      {"no magic PIN", [](TableSource &s) { s.raw.erase(0x0010002F); }, QE_ERR_NOT_FOUND},
      {"label longer than its room", [](TableSource &s) { s.Text(0x0001001B, std::string(32, 'L')); },
       QE_ERR_BUFFER_TOO_SMALL},
      {"default PIN longer than its room", [](TableSource &s) { s.raw[0x00000012].assign(65, '1'); },
       QE_ERR_BUFFER_TOO_SMALL},
  };
  for (const Case &c : cases) {
    // Each case edits a fresh copy, so a dropped id does not carry over into the next case.
    TableSource s = Shipped();
    c.edit(s);
    BlkPlatParamTag r{};
    // A marker value that the table does not contain: if it is still there after an error, the
    // build did not touch the product code.
    r.productCode = 0xDEADBEEF;
    EXPECT_EQ(Build(s, r), c.rc) << c.name;
    if (c.rc != 0) {
      EXPECT_EQ(r.productCode, 0xDEADBEEFu) << c.name << ": a failed build writes nothing";
    }
  }
  // Without the switch word the confirmation switches keep the bits of the policy word (0xFF).
  TableSource s = Shipped();
  s.numbers.erase(0x0014001F);
  BlkPlatParamTag r{};
  ASSERT_EQ(Build(s, r), 0u);
  // With the shipped switch word this entry is 0, so the 1 can only come from the fallback. 0xFF
  // sets just the low eight bits, and confirm[2] stays off.
  EXPECT_EQ(r.confirm[0].enabled, 1u);
  EXPECT_EQ(r.confirm[2].enabled, 0u);
}

TEST_F(ProductConfigTest, DeviceListTexts) {
  struct Case {
    const char *text;
    std::vector<u32> hid, pcsc, scsi;
  } cases[] = {
      {"HID=1A2B|3C4D,SCSI=55", {0x1A2B, 0x3C4D}, {}, {0x55}},
      {"HID=1A2B|", {0x1A2B}, {}, {}},
      {"SCSI=1,PCSC=FFFFFFFF|2,HID=3C71D080", {0x3C71D080}, {0xFFFFFFFF, 2}, {1}},
      {"HID=zz|12", {0, 0x12}, {}, {}},
      {"CCID=12", {}, {}, {}},
      {"", {}, {}, {}},
  };
  // Commas separate the groups, which may come in any order, and bars separate hexadecimal values.
  // A bar at the end adds nothing, a value that is not hexadecimal becomes 0 but keeps its place
  // ("zz|12" gives 0 and 0x12), and a group with an unknown name is skipped.
  for (const Case &c : cases) {
    TableSource s;
    s.Text(0x00110002, c.text);
    // The 32 is the room of each list; after the call the same field holds the number of values
    // stored.
    BlkVidPidTag hid{32, {}}, pcsc{32, {}}, scsi{32, {}};
    qe::slot::GetCfgVidPid(s, 1, hid, pcsc, scsi);
    EXPECT_EQ(std::vector<u32>(hid.entries, hid.entries + hid.count), c.hid) << c.text;
    EXPECT_EQ(std::vector<u32>(pcsc.entries, pcsc.entries + pcsc.count), c.pcsc) << c.text;
    EXPECT_EQ(std::vector<u32>(scsi.entries, scsi.entries + scsi.count), c.scsi) << c.text;
  }
  std::string many = "HID=1";
  // "HID=1" and 32 times "|2" make 33 values, one more than fits. The surplus value is dropped and
  // the count stops at 32.
  for (int i = 0; i < 32; ++i) many += "|2";
  TableSource s;
  s.Text(0x00110002, many);
  BlkVidPidTag hid{32, {}}, pcsc{32, {}}, scsi{32, {}};
  qe::slot::GetCfgVidPid(s, 1, hid, pcsc, scsi);
  EXPECT_EQ(hid.count, 32u);
}

// A deployment's settings name the devices in place of the configuration's lists, each list on its own.
TEST_F(ProductConfigTest, DeploymentSettingsNameTheDevices) {
  // mkdtemp writes the final name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/prodcfgXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string settings = std::string(folder) + "/settings.conf";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // anything reads it.
  std::ofstream(settings) << "devices.include = HID=3C71D080|3C71C101,SCSI=3C71B006\n";
  chmod(settings.c_str(), 0600);
  setenv("TALV_HELPER_SETTINGS", settings.c_str(), 1);
  TableSource s;
  s.Text(0x00110002, "HID=1234");
  s.Text(0x00110003, "HID=5678");
  BlkVidPidTag hid{32, {}}, pcsc{32, {}}, scsi{32, {}};
  qe::slot::GetCfgVidPid(s, 1, hid, pcsc, scsi);
  EXPECT_EQ(std::vector<u32>(hid.entries, hid.entries + hid.count), (std::vector<u32>{0x3C71D080, 0x3C71C101}));
  EXPECT_EQ(std::vector<u32>(scsi.entries, scsi.entries + scsi.count), std::vector<u32>{0x3C71B006});
  // 0 asks for the exclude list, which the settings file does not mention, so the 0x5678 of the
  // table stands. The lists are used again, and their earlier values must be replaced, not added
  // to.
  qe::slot::GetCfgVidPid(s, 0, hid, pcsc, scsi);
  EXPECT_EQ(std::vector<u32>(hid.entries, hid.entries + hid.count), std::vector<u32>{0x5678}) << "exclusions kept";
  unsetenv("TALV_HELPER_SETTINGS");
  // The file goes first because rmdir removes only an empty folder.
  std::remove(settings.c_str());
  rmdir(folder);
}

// Counts the calls of the factory. It is atomic because the factory may run on one of the test's
// threads.
std::atomic<int> gs_sources{0};
// Applies to each source made while it is set, not just to the next one. A plain bool is enough,
// as it changes only before the threads start.
bool gs_failNext = false;

ConfigSource *CountingFactory() {
  ++gs_sources;
  auto *s = new TableSource(Shipped());
  // Without the product code's id the build fails with QE_ERR_NOT_FOUND.
  if (gs_failNext) s->numbers.erase(0x0004000E);
  return s;
}

ConfigSource *NoConfiguration() { return nullptr; }

TEST_F(ProductConfigTest, RecordIsBuiltOnceAndAFailedBuildIsTriedAgain) {
  // Starts as a non-null pointer, so the null seen after the failure must have been written by the
  // call.
  void *record = reinterpret_cast<void *>(1);
  qe::slot::SetConfigSourceFactory(NoConfiguration);
  EXPECT_EQ(GetProductConfigCfg(&record), QE_ERR_NOT_FOUND);
  EXPECT_EQ(record, nullptr);
  qe::slot::SetConfigSourceFactory(CountingFactory);
  gs_sources = 0;
  gs_failNext = true;
  EXPECT_EQ(GetProductConfigCfg(&record), QE_ERR_NOT_FOUND);
  EXPECT_EQ(record, nullptr);
  gs_failNext = false;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<void *> seen(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { EXPECT_EQ(GetProductConfigCfg(&seen[i]), 0u); });
  for (auto &t : threads) t.join();
  for (void *p : seen) {
    // One shared record is handed out, so all four callers must get the same address.
    ASSERT_EQ(p, seen[0]);
    EXPECT_EQ(static_cast<BlkPlatParamTag *>(p)->fpVerifyAttempts, 3u);
  }
  // One source for the failed build and one for the four threads together. A count of 5 would mean
  // that each thread had built its own.
  EXPECT_EQ(gs_sources.load(), 2);
  EXPECT_EQ(GetProductConfigCfg(nullptr), QE_ERR_INVALID_PARAM);
}

// Without a factory the record comes from the configuration embedded in the library, with the deployment
// settings file overriding its built-in default PIN.
TEST_F(ProductConfigTest, EmbeddedConfigurationIsTheDefaultSource) {
  char folder[] = "/tmp/prodcfgXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string settings = std::string(folder) + "/settings.conf";
  FILE *f = std::fopen(settings.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("config.default_user_pin = 97531864\n", f);
  // The text may sit in the stream's buffer until the file is closed, so this must precede the
  // call that reads the settings.
  std::fclose(f);
  chmod(settings.c_str(), 0600);
  setenv("TALV_HELPER_SETTINGS", settings.c_str(), 1);

  void *record = nullptr;
  // SetUp dropped any earlier record, so this call builds a new one and sees the variable set just
  // above.
  ASSERT_EQ(GetProductConfigCfg(&record), 0u);
  const auto *r = static_cast<const BlkPlatParamTag *>(record);
  EXPECT_EQ(r->productCode, 2137677107u);
  EXPECT_EQ(r->driverConfig.configId, 2137677107u);
  ASSERT_EQ(r->driverConfig.include[0].count, 1u);
  EXPECT_EQ(r->driverConfig.include[0].entries[0], 0x3C71D080u);
  EXPECT_STREQ(r->appName, "QelvuAppNetBankV2");
  EXPECT_STREQ(r->defaultLabel, "Ukey");
  EXPECT_EQ(r->userPinMin, 8u);
  ASSERT_EQ(r->defaultUserPinLen, 8u);
  // The PIN comes from the settings file, and it is compared by length because the record stores
  // that separately.
  EXPECT_EQ(std::memcmp(r->defaultUserPin, "97531864", 8), 0);

  unsetenv("TALV_HELPER_SETTINGS");
  std::remove(settings.c_str());
  rmdir(folder);
}

// The exported list reader over an open configuration: the shipped include list names the one HID token,
// the exclude list is empty, and a count gives the room of its array.
TEST_F(ProductConfigTest, ExportedDeviceListReaderUsesTheOpenConfiguration) {
  BlkCfgHandleTag *cfg = nullptr;
  ASSERT_EQ(QeCfgInit(QeConfigData(), QeConfigDataLen(), &cfg), 0u);
  u32 hid[32], pcsc[32], scsi[32];
  u32 hidCount = 32, pcscCount = 32, scsiCount = 32;
  GetCfgVidPid(cfg, 1, hid, &hidCount, pcsc, &pcscCount, scsi, &scsiCount);
  ASSERT_EQ(hidCount, 1u);
  EXPECT_EQ(hid[0], 0x3C71D080u);
  EXPECT_EQ(pcscCount + scsiCount, 0u);
  hidCount = 0;
  GetCfgVidPid(cfg, 1, hid, &hidCount, pcsc, &pcscCount, scsi, &scsiCount);
  EXPECT_EQ(hidCount, 0u) << "no room, no value";
  // The count is both room and result. Left at 0 from the call before, it would hide any HID value
  // in the exclude list.
  hidCount = 32;
  GetCfgVidPid(cfg, 0, hid, &hidCount, pcsc, &pcscCount, scsi, &scsiCount);
  EXPECT_EQ(hidCount + pcscCount + scsiCount, 0u);
  EXPECT_EQ(QeCfgRelease(cfg), 0u);
}

}  // namespace
