/*
 * Checks the reader of configuration records and the catalogue built into the library. A record is
 * an id, a value length and the value, both numbers in four little-endian bytes; Blob writes such
 * records by hand and Config opens them as a handle for the length of a scope. The ShippedConfig
 * tests walk the built-in bytes themselves, then ask the reader for the same ids, with the
 * settings variable set before a handle is opened. The ConfigReader tests feed small hand-made
 * records to pin down refusals, type checks and the expansion of references between texts.
 */
#include "common/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/config/config_data.h"
#include "common/runtime/qe_result.h"

namespace {

using Bytes = std::vector<u8>;

// Shifts instead of copying memory, so the low byte comes first on any host: 0x00040001 becomes 01
// 00 04 00.
void PutLe32(Bytes &b, u32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}

// Hand-made records for the reader.
struct Blob {
  Bytes bytes;
  // Appends without checking anything, so a test can build duplicate or out-of-range ids on
  // purpose. Returning *this lets records be chained in the order they should lie: Raw(0x00040001,
  // {1, 0, 0, 0}) adds 12 bytes, eight of them id and length.
  Blob &Raw(u32 id, const Bytes &value) {
    PutLe32(bytes, id);
    PutLe32(bytes, static_cast<u32>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  // Wraps the text as one language entry: the language byte, a length that counts the NUL, then
  // the characters and the NUL. "end" becomes 00, 04 00 00 00, 'e' 'n' 'd' 00, a value of 9 bytes.
  // Language byte 0 is the slot that language id 1, the default of Config, maps to.
  Blob &Text(u32 id, const std::string &en) {
    Bytes value = {0};
    PutLe32(value, static_cast<u32>(en.size() + 1));
    value.insert(value.end(), en.begin(), en.end());
    value.push_back(0);
    return Raw(id, value);
  }
};

// Owns one handle from QeCfgInit to QeCfgRelease. Refused records leave the handle null, so a test
// asserts rc() before it relies on the getters.
class Config {
 public:
  // The language is set only on a real handle; the result of QeCfgInit stays in rc_ for the test
  // to judge, since a constructor cannot return it.
  explicit Config(const u8 *records, u32 len, u32 langId = 1) {
    rc_ = QeCfgInit(records, len, &cfg_);
    if (cfg_ != nullptr) QeCfgSetLangId(cfg_, langId);
  }
  explicit Config(const Blob &blob) : Config(blob.bytes.data(), static_cast<u32>(blob.bytes.size())) {}
  ~Config() { QeCfgRelease(cfg_); }
  u32 rc() const { return rc_; }
  BlkCfgHandleTag *get() { return cfg_; }
  // A failed read and an empty text both give an empty string; pass rc to tell them apart.
  std::string String(u32 id, u32 *rc = nullptr) {
    char out[4096] = {};
    u32 len = sizeof out;
    u32 r = QeCfgGetString(cfg_, id, out, &len);
    if (rc != nullptr) *rc = r;
    return r == QE_OK ? std::string(out) : std::string();
  }
  u32 Number(u32 id) {
    // EXPECT_EQ does not stop the test, so v is returned even after a failed read. The odd start
    // value then shows up as a mismatch too, where 0 could pass for a real setting.
    u32 v = 0xDEADBEEF;
    EXPECT_EQ(QeCfgGetU4(cfg_, id, &v), QE_OK) << std::hex << id;
    return v;
  }
  // An empty result means either a failed read or a value of no bytes. The 64-byte buffer is ample
  // for the values read here, the longest of which has 16 bytes.
  Bytes Raw(u32 id) {
    u8 out[64];
    u32 len = sizeof out;
    if (QeCfgGetValue(cfg_, id, out, &len) != QE_OK) return {};
    return Bytes(out, out + len);
  }

 private:
  BlkCfgHandleTag *cfg_ = nullptr;
  u32 rc_ = 0;
};

class ShippedConfig : public ::testing::Test {
 protected:
  // Names a path that should not exist, so the built-in defaults apply whatever the developer's
  // machine has configured. The final 1 replaces an inherited value of the variable.
  void SetUp() override { setenv("TALV_HELPER_SETTINGS", "/nonexistent/talv-settings", 1); }
};

// Every id of the shipped catalogue, as ranges per group and type.
std::set<u32> CatalogueIds() {
  // The fourth hex digit of an id is its type (0 raw, 1 text, 2 u8, 3 u16, 4 u32) and the digit
  // before it the group: 0x0021007E is a text of group 2. Adding or removing a shipped record
  // means changing these ranges and the total checked in the next test.
  const std::pair<u32, u32> ranges[] = {
      {0x00000012, 0x00000012}, {0x00000015, 0x00000015}, {0x00000018, 0x00000018},
      {0x00010002, 0x0001000D}, {0x0001000F, 0x0001000F}, {0x0001001B, 0x0001004C}, {0x00010053, 0x0001005B},
      {0x00020010, 0x00020011}, {0x00020013, 0x00020014}, {0x00020016, 0x00020017}, {0x00020019, 0x0002001A},
      {0x00040001, 0x00040001}, {0x0004000E, 0x0004000E}, {0x0010002F, 0x0010002F},
      {0x00110002, 0x00110002}, {0x0011000F, 0x0011000F}, {0x0011002D, 0x0011002E}, {0x00110031, 0x00110031},
      {0x00120006, 0x00120007}, {0x00120009, 0x0012000E}, {0x00120010, 0x00120011}, {0x00120032, 0x00120033},
      {0x00120035, 0x00120035}, {0x00120037, 0x0012003D}, {0x0012003F, 0x00120044},
      {0x00140001, 0x00140001}, {0x00140012, 0x0014002C}, {0x00140030, 0x00140030}, {0x00140045, 0x00140049},
      {0x00210001, 0x00210002}, {0x0021000B, 0x0021000C}, {0x00210010, 0x0021004A}, {0x0021004C, 0x00210052},
      {0x00210057, 0x00210057}, {0x0021005A, 0x00210077}, {0x0021007A, 0x00210086}, {0x00210089, 0x002100A1},
      {0x00210106, 0x00210106}, {0x00210116, 0x00210133}, {0x0021013F, 0x0021013F}, {0x00210144, 0x00210144},
      {0x0021014A, 0x0021014A}, {0x00220004, 0x00220005}, {0x00220007, 0x00220009}, {0x0023000A, 0x0023000A},
      {0x00240003, 0x00240003}, {0x00240006, 0x00240006},
  };
  std::set<u32> ids;
  // Both ends belong to the range: {0x00020010, 0x00020011} yields two ids.
  for (auto [first, last] : ranges)
    for (u32 id = first; id <= last; ++id) ids.insert(id);
  return ids;
}

TEST_F(ShippedConfig, BlobHoldsExactlyTheCatalogueAndItsLengthIsItsOwn) {
  const u8 *records = QeConfigData();
  const u32 len = QeConfigDataLen();
  // The records begin behind a four-byte header.
  EXPECT_EQ(records, g_pu1ConfigProjTALV + 4);
  std::set<u32> ids;
  u32 pos = 0;
  // Walks the bytes without the reader, so a mistake in the reader cannot hide one in the data.
  // The loop ends when fewer than the 8 bytes of an id and a length remain; stray bytes at the
  // end, or a last value that runs too far, leave pos different from len.
  while (pos + 8 <= len) {
    u32 id, valueLen;
    // Values have arbitrary lengths, so later records may start unaligned; memcpy copes with that
    // where a cast pointer would not. It takes the bytes in host order, which matches the format
    // on a little-endian machine.
    std::memcpy(&id, records + pos, 4);
    std::memcpy(&valueLen, records + pos + 4, 4);
    ids.insert(id);
    pos += 8 + valueLen;
  }
  EXPECT_EQ(pos, len) << "the header's length is the records' real length";
  EXPECT_EQ(ids, CatalogueIds());
  // A repeated id would vanish in the set; it is QeCfgInit below that refuses duplicates.
  EXPECT_EQ(ids.size(), 332u);

  // Every id answers, texts in all three languages.
  Config cfg(records, len);
  ASSERT_EQ(cfg.rc(), QE_OK);
  for (u32 id : ids) {
    for (u32 lang : {0u, 1u, 2u}) {
      QeCfgSetLangId(cfg.get(), lang);
      u32 size = 0;
      // A null buffer asks only for the size, which is enough to show that the id is found.
      EXPECT_EQ(QeCfgGetValue(cfg.get(), id, nullptr, &size), QE_OK) << std::hex << id << " lang " << lang;
      if (qe::config::IdType(id) == CFG_TYPE_STRING) {
        u32 rc = 0;
        EXPECT_FALSE(cfg.String(id, &rc).empty()) << std::hex << id << " lang " << lang;
        EXPECT_EQ(rc, QE_OK) << std::hex << id << " lang " << lang;
      }
    }
  }
}

TEST_F(ShippedConfig, TellingRowsReadBackWithTheirValues) {
  Config cfg(QeConfigData(), QeConfigDataLen());
  ASSERT_EQ(cfg.rc(), QE_OK);
  // All are read as u32, although the ids with type digit 2 are stored as a single byte and
  // widened by the getter.
  const std::pair<u32, u32> numbers[] = {
      {0x00040001, 0xFF}, {0x0004000E, 2137677107}, {0x00020010, 8}, {0x00020011, 20}, {0x00020013, 6},
      {0x00020014, 16}, {0x00020016, 8}, {0x00020017, 20}, {0x00020019, 2}, {0x0002001A, 16},
      {0x00120006, 0}, {0x00120033, 1}, {0x00120032, 1}, {0x00120007, 1},
      {0x00120009, 0}, {0x0012000B, 0}, {0x0012000C, 1}, {0x0012000D, 1}, {0x0012000E, 2}, {0x0012000A, 1},
      {0x00120035, 1}, {0x00120037, 2}, {0x00120039, 0}, {0x0012003A, 2}, {0x0012003B, 2}, {0x0012003C, 2},
      {0x00120038, 2}, {0x0012003D, 2}, {0x00120010, 1}, {0x00120011, 1}, {0x0012003F, 1}, {0x00120040, 1},
      {0x00120041, 1}, {0x00120042, 2}, {0x00120043, 2}, {0x00120044, 2}, {0x00140001, 3}, {0x0014001F, 0xA020},
      {0x00140012, 300}, {0x00140013, 180}, {0x0014001E, 180}, {0x00140020, 0x6633}, {0x00140021, 0x6621},
      {0x00140022, 0x3E00}, {0x00140023, 0xBE00}, {0x00140024, 0x800F}, {0x00140025, 0x6623}, {0x00140026, 2},
      {0x00140027, 0x6633}, {0x0014002C, 0x6623}, {0x00140030, 0x401}, {0x00140045, 120}, {0x00140047, 120},
      {0x00140046, 30}, {0x00140048, 30}, {0x00140049, 3}, {0x00240003, 0xF0F0F0}, {0x00220004, 1},
      {0x00220005, 1}, {0x00220007, 0}, {0x00220008, 0}, {0x00220009, 0}, {0x0023000A, 15}, {0x00240006, 7},
  };
  for (auto [id, value] : numbers) EXPECT_EQ(cfg.Number(id), value) << std::hex << id;

  // Read in language 1, the default of Config, and compared after references are expanded. The
  // printf placeholders such as %d are plain text to the reader and come back untouched.
  const std::pair<u32, const char *> texts[] = {
      {0x0001001B, "Ukey"}, {0x00010002, "Ukey"}, {0x00010003, "PIN"}, {0x00010004, "User"},
      {0x00010005, "Admin"}, {0x00010006, "Qeltovan"}, {0x00010009, "QTV Certificate Authority"},
      {0x0001000B, "QTV Certificate Authority"}, {0x0001000C, "Qeltovan zOzuv V2"}, {0x0001000D, "6.3.1.2"},
      {0x0001000F, "Qeltovan zOzuv CSP for TALV"}, {0x00110002, "HID=3C71D080"},
      {0x0011002D, "Qeltovan PKCS11 library"}, {0x0011002E, "Qeltovan DARAru"}, {0x00110031, "QelvuAppNetBankV2"},
      {0x00210001, "OK"}, {0x00210002, "C"}, {0x0021000B, "TALV"},
      {0x0001001D, "Change PIN successfully!"},
      {0x00010042, "Your PIN is wrong, you have %d chance(s) left to retry!"},
      {0x00010048, "Unknown error, error code: 0x%08x!"},
  };
  for (auto [id, text] : texts) EXPECT_EQ(cfg.String(id), text) << std::hex << id;
  const std::string range = cfg.String(0x0021007E);
  // Compares only the tail: "(8-20 chars)" is 12 characters long.
  EXPECT_EQ(range.substr(range.size() - 12), "(8-20 chars)") << range;

  EXPECT_EQ(cfg.Raw(0x00000012), Bytes({'4', '1', '5', '9', '6', '0', '2', '7'}));
  EXPECT_EQ(cfg.Raw(0x00000015), Bytes({'4', '1', '5', '9', '6', '0', '2', '7'}));
  EXPECT_EQ(cfg.Raw(0x00000018).size(), 16u);
  EXPECT_EQ(cfg.Raw(0x0010002F), Bytes({0x01, 0x08, '6', '3', '0', '1', '9', '4', '7', '2'}));
  EXPECT_TRUE(cfg.Raw(0x00110003).empty()) << "no exclude list";
}

TEST_F(ShippedConfig, TextsFollowTheHandleLanguage) {
  Config cfg(QeConfigData(), QeConfigDataLen());
  // Language id 7 has no texts of its own and must answer like id 1.
  const struct {
    u32 langId;
    const char *pin;
    const char *edition;
  } cases[] = {
      {0, "PIN码", "网银版V2"}, {1, "PIN", "Qeltovan zOzuv V2"}, {2, "PIN碼", "網銀版V2"}, {7, "PIN", "Qeltovan zOzuv V2"},
  };
  for (const auto &c : cases) {
    // The same handle is switched from row to row, so a text must follow the language set last.
    // Even the unknown id 7 is accepted with QE_OK.
    ASSERT_EQ(QeCfgSetLangId(cfg.get(), c.langId), QE_OK);
    EXPECT_EQ(cfg.String(0x00010003), c.pin) << c.langId;
    EXPECT_EQ(cfg.String(0x0001000C), c.edition) << c.langId;
    EXPECT_EQ(cfg.String(0x0001001D).find("$("), std::string::npos) << "references expanded in " << c.langId;
  }
  // Starts at a value no row expects, so a call that leaves the output unwritten fails on the
  // first row.
  u8 slot = 9;
  // Language ids and slots are numbered differently: id 0 is slot 1 and id 1 is slot 0. Ids above
  // 2 fall back to slot 0.
  const std::pair<u32, u8> mapping[] = {{0, 1}, {1, 0}, {2, 2}, {3, 0}, {0xFFFFFFFF, 0}};
  for (auto [langId, expected] : mapping) {
    EXPECT_EQ(QeLang2CfgLang(langId, &slot), QE_OK);
    EXPECT_EQ(slot, expected) << langId;
  }
}

// Built-in PINs and keys are defaults of settings; a settings file replaces them.
TEST_F(ShippedConfig, SecretsComeFromSettingsWhenSet) {
  // mkdtemp writes the final name over the X characters, hence a writable array and not a string
  // constant.
  char dir[] = "/tmp/talvtest.settings.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/settings.conf";
  {
    // The stream lives in its own scope so that it is flushed and closed before a handle looks at
    // the file.
    std::ofstream f(path);
    // Three spellings are covered: digits taken as characters, 32 hex digits run together for 16
    // bytes, and hex bytes with spaces between them. The setting behind id 0x00000015 is left out
    // to show that its default survives next to replaced ones.
    f << "# test settings\nconfig.default_user_pin = 11223344\nconfig.device_auth_key = 0102030405060708"
         "090A0B0C0D0E0F10\nconfig.magic_pin = 01 08 39 39 39 39 39 39 39 39\n";
  }
  // Set explicitly because the mode of a new file depends on the umask, and the mode decides
  // whether the settings count.
  chmod(path.c_str(), 0600);
  setenv("TALV_HELPER_SETTINGS", path.c_str(), 1);
  {
    Config cfg(QeConfigData(), QeConfigDataLen());
    EXPECT_EQ(cfg.Raw(0x00000012), Bytes({'1', '1', '2', '2', '3', '3', '4', '4'}));
    EXPECT_EQ(cfg.Raw(0x00000015), Bytes({'4', '1', '5', '9', '6', '0', '2', '7'})) << "unset: the default";
    EXPECT_EQ(cfg.Raw(0x00000018), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(cfg.Raw(0x0010002F), Bytes({0x01, 0x08, '9', '9', '9', '9', '9', '9', '9', '9'}));
  }
  chmod(path.c_str(), 0666);  // others may write it: not trusted
  {
    // A new handle sees the changed mode, so the earlier settings are not carried over: the id
    // that gave 11223344 is back at its default.
    Config cfg(QeConfigData(), QeConfigDataLen());
    EXPECT_EQ(cfg.Raw(0x00000012), Bytes({'4', '1', '5', '9', '6', '0', '2', '7'}));
  }
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(ConfigReader, MalformedRecordsAreRefused) {
  Blob good;
  good.Raw(0x00040001, {1, 0, 0, 0});
  struct Case {
    const char *what;
    Bytes bytes;
    u32 expected;
  } cases[] = {
      {"well formed", good.bytes, QE_OK},
      {"length promises more than remains", Blob().Raw(0x00040001, {1, 0, 0, 0}).bytes, QE_ERR_INVALID_DATA},
      {"three trailing bytes", [&] { Bytes b = good.bytes; b.insert(b.end(), {1, 2, 3}); return b; }(), QE_ERR_INVALID_DATA},
      {"duplicate id", Blob().Raw(0x00040001, {1, 0, 0, 0}).Raw(0x00040001, {2, 0, 0, 0}).bytes, QE_ERR_INVALID_DATA},
      {"repeated language", [] {
         // Two complete entries of 7 bytes, both for language 0. Each is well formed alone, so
         // only the repetition can cause the refusal.
         Bytes v = {0, 2, 0, 0, 0, 'a', 0, 0, 2, 0, 0, 0, 'b', 0};
         return Blob().Raw(0x00010002, v).bytes;
       }(), QE_ERR_INVALID_DATA},
      {"group out of range", Blob().Raw(0x00840001, {1, 0, 0, 0}).bytes, QE_ERR_INVALID_DATA},
      {"empty final record is a record", Blob().Raw(0x00040001, {1, 0, 0, 0}).Raw(0x00000005, {}).bytes, QE_OK},
      {"empty text", Blob().Raw(0x00010002, {}).bytes, QE_OK},
      {"text entry cut short", Blob().Raw(0x00010002, {0, 9, 0, 0, 0, 'a'}).bytes, QE_ERR_INVALID_DATA},
      {"text with 3 stray bytes", Blob().Raw(0x00010002, {0, 1, 0, 0, 0, 0, 7, 7, 7}).bytes, QE_ERR_INVALID_DATA},
  };
  // The index ties this line to the second row, so a row inserted above it would move the change
  // to the wrong case. Byte 4 is the low byte of the length, right after the id: it now promises 9
  // bytes where 4 follow.
  cases[1].bytes[4] = 9;  // the value length now reaches past the end
  for (auto &c : cases) {
    // Starts non-null so that a refusal has to clear the handle itself to pass the check below.
    BlkCfgHandleTag *cfg = reinterpret_cast<BlkCfgHandleTag *>(1);
    EXPECT_EQ(QeCfgInit(c.bytes.data(), static_cast<u32>(c.bytes.size()), &cfg), c.expected) << c.what;
    if (c.expected != QE_OK) {
      EXPECT_EQ(cfg, nullptr) << c.what;
    }
    // After a refusal this releases a null handle, as the destructor of Config does too.
    QeCfgRelease(cfg);
  }
}

// Lengths near 2^32 must not wrap the bounds checks.
TEST(ConfigReader, HugeLengthsDoNotWrap) {
  // Added to the 8 bytes of id and length in 32 bits, these give 7, 0 and 1, sums that would look
  // as if the value fitted.
  const u32 huge[] = {0xFFFFFFFF, 0xFFFFFFF8, 0xFFFFFFF9};
  for (u32 len : huge) {
    Bytes record;
    PutLe32(record, 0x00000001);
    PutLe32(record, len);
    record.insert(record.end(), 8, 0);
    BlkCfgTreeTag *tree = nullptr;
    EXPECT_EQ(CfgTreeParse(record.data(), static_cast<u32>(record.size()), &tree), QE_ERR_INVALID_DATA) << len;

    Bytes text = {0};
    PutLe32(text, len);
    text.push_back('x');
    BlkCfgTreeTag *t = CfgTreeCreate();
    // Calls the text parser directly, so its own length check is tested without the record check
    // in front of it. The tree stays with the caller after a failure and is destroyed here.
    EXPECT_EQ(CfgParseString(t, 0x00010002, text.data(), static_cast<u32>(text.size())), QE_ERR_INVALID_DATA) << len;
    CfgTreeDestroy(t);
  }
}

TEST(ConfigReader, TypedGettersCheckTheType) {
  Blob blob;
  // One value of each kind; 34 12 is 0x1234 in little-endian order.
  blob.Raw(0x00020010, {8}).Raw(0x00030011, {0x34, 0x12}).Raw(0x00040012, {1, 2, 3, 4}).Raw(0x00000013, {9, 9});
  Config cfg(blob);
  ASSERT_EQ(cfg.rc(), QE_OK);
  u8 u1 = 0;
  u16 u2 = 0;
  u32 u4 = 0;
  EXPECT_EQ(QeCfgGetU4(cfg.get(), 0x00020010, &u4), QE_OK);
  EXPECT_EQ(u4, 8u) << "a u8 widened";
  EXPECT_EQ(QeCfgGetU4(cfg.get(), 0x00030011, &u4), QE_OK);
  EXPECT_EQ(u4, 0x1234u);
  EXPECT_EQ(QeCfgGetU2(cfg.get(), 0x00030011, &u2), QE_OK);
  EXPECT_EQ(u2, 0x1234);
  EXPECT_EQ(QeCfgGetU1(cfg.get(), 0x00040012, &u1), QE_ERR_INVALID_PARAM) << "u1 of a u32 id";
  EXPECT_EQ(QeCfgGetU4(cfg.get(), 0x00000013, &u4), QE_ERR_INVALID_PARAM) << "u4 of a raw id";
  // This id differs from the stored 0x00020010 only in its type digit. The entry is found and its
  // type then disagrees, which is another error than the missing 0x00040099 on the next line.
  EXPECT_EQ(QeCfgGetU4(cfg.get(), 0x00040010, &u4), QE_ERR_INVALID_DATA) << "stored as u8, asked as u32";
  EXPECT_EQ(QeCfgGetU4(cfg.get(), 0x00040099, &u4), QE_ERR_NOT_FOUND);
  EXPECT_EQ(QeCfgGetU1(cfg.get(), 0x00020010, nullptr), QE_ERR_INVALID_PARAM);
  u32 len = 0;
  EXPECT_EQ(QeCfgGetValue(nullptr, 0x00020010, nullptr, &len), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeCfgGetValue(cfg.get(), 0x00000013, nullptr, &len), QE_OK);
  EXPECT_EQ(len, 2u);
}

TEST(ConfigReader, ReferencesExpandUpToFivePasses) {
  Blob blob;
  // A chain 1 -> 2 -> ... -> 7: five passes leave the reference to 7 in place.
  for (u32 i = 1; i <= 6; ++i) {
    char ref[32];
    // Eight digits after 0x make a reference of 13 characters, such as "$(0x00010002)".
    std::snprintf(ref, sizeof ref, "$(0x%08X)", 0x00010000 + i + 1);
    blob.Text(0x00010000 + i, ref);
  }
  blob.Text(0x00010007, "end");
  blob.Raw(0x00020020, {0xFF}).Raw(0x00040021, {0xFF, 0xFF, 0xFF, 0xFF}).Raw(0x00000022, {1});
  // Puts references that resolve beside ones that cannot. The u8 prints unsigned as 255 and the
  // u32 signed as -1; a raw value, a missing id, bad digits and an unclosed bracket stay as
  // written.
  blob.Text(0x00010030, "n=$(0x00020020) s=$(0x00040021) raw=$(0x00000022) gone=$(0x00010099) bad=$(0xZZ) open=$(0x1");
  blob.Text(0x00010031, "$(0x)");
  Config cfg(blob);
  ASSERT_EQ(cfg.rc(), QE_OK);
  // Each pass follows one link: the text of 1 names 2, and passes one to five turn that into 3, 4,
  // 5, 6 and 7. Starting at 2, the fifth pass reaches "end".
  EXPECT_EQ(cfg.String(0x00010001), "$(0x00010007)") << "six levels, five passes: partly expanded, no error";
  EXPECT_EQ(cfg.String(0x00010002), "end") << "five levels";
  EXPECT_EQ(cfg.String(0x00010030),
            "n=255 s=-1 raw=$(0x00000022) gone=$(0x00010099) bad=$(0xZZ) open=$(0x1");
  EXPECT_EQ(cfg.String(0x00010031), "$(0x)") << "id 0 is missing: left as it is";

  u32 len = 0;
  EXPECT_EQ(QeCfgGetString(cfg.get(), 0x00010002, nullptr, &len), QE_OK);
  EXPECT_EQ(len, 4u) << "size of the expanded text with its NUL";
  char small[3];
  // The length is both input and output, so it must be set to the buffer size again after the size
  // query. Three bytes cannot hold "end" and its NUL.
  len = sizeof small;
  EXPECT_EQ(QeCfgGetString(cfg.get(), 0x00010002, small, &len), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QeCfgGetString(cfg.get(), 0x00020020, nullptr, &len), QE_ERR_INVALID_PARAM) << "not a text id";
}

TEST(ConfigReader, TextsLongerThanTheWorkAreaAreRefused) {
  Blob blob;
  // The two sides of the limit: 2046 characters and the NUL pass, one more is refused, although
  // the 4096-byte buffer in Config::String would hold either.
  blob.Text(0x00010001, std::string(2047, 'a')).Text(0x00010002, std::string(2046, 'a'));
  Config cfg(blob);
  u32 rc = 0;
  cfg.String(0x00010001, &rc);
  EXPECT_EQ(rc, QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cfg.String(0x00010002, &rc).size(), 2046u);
  EXPECT_EQ(rc, QE_OK);
}

}  // namespace
