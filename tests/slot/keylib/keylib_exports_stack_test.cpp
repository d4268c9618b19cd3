// The key-library interface of libtalvHelper over the real stack: slot library, Fat family, device layer, HID
// transport, virtual bus and emulated Fat tokens. Each export starts and stops the slot library itself.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/notice/notice_window.h"
#include "sim/fatcard/allocation_table.h"
#include "token/shared/ui_request.h"
#include "tests/common/asn1/signed_certificate.h"
#include "tests/slot/platform/scripted_ui_backend.h"
#include "tests/slot/lib/slot_fat_fixture.h"

extern "C" {
// Declared by hand with C linkage and outside the namespace, so that the unmangled names link to
// the library's exports. Exports that need exactly one token answer -4 for none and -3 for
// several. GetCertInfo and InitPINFlg answer 0 in both cases, and GetKeyType answers -1 only when
// there is no token.
int GetKeyType();
int GetTokenName(char *label);
int GetCertCount();
int GetCertInfo(int index, char *issuer, char *subject, char *serial, char *notBefore, char *notAfter);
// triesLeft is written only when the old PIN was wrong, and it may be null.
int ChangePIN(const char *oldPin, const char *newPin, int *triesLeft);
int SetTokenName(const char *label, const char *pin);
int JudgeServiceState();
int DriversInstalled(char *version);
int TokenInitialize();
int InitPINFlg();
}

namespace talv::slot_testing {
namespace {

// A certificate with the given serial bytes and subject common name, signed by a throw-away RSA key; a
// notAfter UTCTime given as text is stored as it stands, also when it is no date.
fc::Bytes Certificate(const fc::Bytes &serial, const std::string &commonName, const std::string &unit = "",
                      const char *notAfterUtc = nullptr) {
  EVP_PKEY *key = EVP_RSA_gen(1024);
  X509 *x = X509_new();
  // X.509 versions count from zero, so 2 stands for version 3.
  X509_set_version(x, 2);
  // The bytes are read with the highest first: {0x1F, 0x40} becomes 0x1F40, which is 8000.
  BIGNUM *number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x));
  BN_free(number);
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20240101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), "20340101000000Z");
  if (notAfterUtc != nullptr) {
    // ASN1_STRING_set copies the text without checking that it is a date, which lets a test store
    // month 13; -1 has the length taken from the terminator.
    ASN1_STRING_set(X509_getm_notAfter(x), notAfterUtc, -1);
    // The valid date set before left the type as GeneralizedTime, with a four-digit year. The
    // replacement has two year digits, so the type must change with it.
    X509_getm_notAfter(x)->type = V_ASN1_UTCTIME;
  }
  // The entries are appended in the order O, OU, CN, and the tests expect the subject text in that
  // same order.
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("TALV"), -1, -1, 0);
  // Without a unit no OU entry is made at all, so the subject reads "O=TALV,CN=...".
  if (!unit.empty())
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(unit.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(commonName.c_str()), -1,
                             -1, 0);
  // The issuer is a copy of the subject, so it is set only after the last entry was added.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  return talv::testing::SignedCertificateDer(x, key);
}

// Adds a prepared token and a replaceable certificate to the slot layer's fixture. The tests call
// the exports with the slot library stopped, since each export starts and stops it itself;
// PlugReady therefore stops the library again once the token is listed.
class KeyLibraryTest : public SlotFatStackTest {
 protected:
  void SetUp() override {
    SlotFatStackTest::SetUp();
    PlatConfig().pinCacheType = 1;
    PlatConfig().pinCacheLifetime = 0;
  }
  // Plugs the ready token (label "TALV Token", user PIN 123456, one container with a signature key pair and
  // its certificate) and waits until the slot layer lists it.
  void PlugReady(size_t listed = 1) {
    PlugFatToken();
    SetUserPin("123456");
    // Started here only to wait for the token. A test that went straight to an export could find
    // the token not listed yet.
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(listed).size(), listed);
    // Balances the SlotLibInit above. Tests later expect SlotLibFinal to answer 0xFFFFFFFF, which
    // it does when the library is not running.
    SlotLibFinal();
  }
  // Replaces the signature certificate of the token's first container on the card itself (the emulated
  // token holds it in certificate slot 1, its length in the container record).
  void WriteCertificate(const fc::Bytes &cert) {
    // Held across both writes, so that the card never shows the new certificate with the old
    // length.
    auto lock = card_->lock();
    fc::AllocationTable table(card_->state());
    table.storeCertificate(1, cert);
    fc::Bytes length(4);
    // The length is stored with the low byte first: a certificate of 600 bytes, 0x258, gives 58 02
    // 00 00.
    fc::setLe32(length.data(), static_cast<uint32_t>(cert.size()));
    table.writeFile(fc::fid::Containers, 1, 72, length);
  }
};

// The markers "untouched" and 77 must survive every call: without a token no output is written.
TEST_F(KeyLibraryTest, NoTokenAnswersTheNoTokenValues) {
  char label[256] = "untouched";
  int tries = 77;
  EXPECT_EQ(GetKeyType(), -1);
  EXPECT_EQ(GetTokenName(label), -4);
  EXPECT_STREQ(label, "untouched");
  EXPECT_EQ(GetCertCount(), -4);
  EXPECT_EQ(ChangePIN("123456", "654321", &tries), -4);
  EXPECT_EQ(tries, 77);
  EXPECT_EQ(SetTokenName("name", "123456"), -4);
  EXPECT_EQ(TokenInitialize(), -4);
  EXPECT_EQ(GetCertInfo(0, label, label, label, label, label), 0);
  EXPECT_EQ(InitPINFlg(), 0);
  // A start without its matching stop would leave the library running, and this call would then
  // succeed.
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu) << "every export stopped the slot library it started";
}

// No token is plugged here, yet the null arguments give -2 or -1 and not -4, so they are checked
// before a token is looked for.
TEST_F(KeyLibraryTest, NullAndOutOfRangeArgumentsAnswerTheFailureValue) {
  EXPECT_EQ(GetTokenName(nullptr), -2);
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu) << "a null label buffer does not start the slot library";
  EXPECT_EQ(SetTokenName(nullptr, "123456"), -1);
  EXPECT_EQ(SetTokenName("name", nullptr), -1);
  EXPECT_EQ(ChangePIN(nullptr, "654321", nullptr), -1);
  EXPECT_EQ(ChangePIN("123456", nullptr, nullptr), -1);
  char text[256] = {};
  EXPECT_EQ(GetCertInfo(-1, text, text, text, text, text), 0);
  EXPECT_EQ(GetCertInfo(6, text, text, text, text, text), 0);
}

TEST_F(KeyLibraryTest, OneTokenShowsItsLabelCertificateAndPinState) {
  PlugReady();
  EXPECT_EQ(GetKeyType(), 0) << "a personal key";
  char label[256];
  // Filled with 'x' so that the comparison holds only if the export writes the terminator itself.
  std::memset(label, 'x', sizeof label);
  ASSERT_EQ(GetTokenName(label), 0);
  EXPECT_STREQ(label, "TALV Token");
  EXPECT_EQ(GetCertCount(), 1) << "one signature pair with its certificate";

  char issuer[256] = {}, subject[256] = {}, serial[256] = {}, notBefore[256] = {}, notAfter[256] = {};
  ASSERT_EQ(GetCertInfo(0, issuer, subject, serial, notBefore, notAfter), 1);
  EXPECT_STREQ(subject, "O=TALV,CN=TALV Test User");
  EXPECT_STREQ(issuer, subject) << "self-signed";
  EXPECT_STREQ(serial, "1");
  // Seventeen characters are eight date digits, a space at position 8 and a time of eight
  // characters whose first colon is at position 11.
  EXPECT_EQ(std::strlen(notBefore), 17u);
  EXPECT_EQ(notBefore[8], ' ');
  EXPECT_EQ(notBefore[11], ':');
  // Each container takes two indices, signature first: 0 and 1 belong to the first container, 2
  // starts the second.
  EXPECT_EQ(GetCertInfo(1, issuer, nullptr, nullptr, nullptr, nullptr), 0) << "no exchange certificate";
  EXPECT_EQ(GetCertInfo(2, issuer, nullptr, nullptr, nullptr, nullptr), 0) << "no second container";
  EXPECT_EQ(GetCertInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr), 1) << "null outputs are skipped";

  EXPECT_EQ(InitPINFlg(), 1) << "the ready token's user PIN was changed";
  EXPECT_EQ(SlotLibFinal(), 0xFFFFFFFFu);
}

TEST_F(KeyLibraryTest, TwoTokensAreRefusedBySingleTokenExports) {
  PlugFatToken();
  // Read before the second plug, so these are the first token's keys; they are appended to the key
  // file below.
  const std::string firstKeys = fc::factoryPublicKeys(card_->state());
  PlugFatToken(5);
  std::ofstream(keys_, std::ios::app) << firstKeys;  // the library knows both tokens' factory keys
  ASSERT_EQ(SlotLibInit(), 0u);
  // Both tokens must be listed before the exports run, because with only one listed they would
  // work on it instead of refusing.
  ASSERT_EQ(WaitListed(2).size(), 2u);
  SlotLibFinal();
  char label[256] = "untouched";
  int tries = 77;
  EXPECT_EQ(GetKeyType(), 0);
  EXPECT_EQ(GetTokenName(label), -3);
  EXPECT_EQ(GetCertCount(), -3);
  EXPECT_EQ(ChangePIN("123456", "654321", &tries), -3);
  EXPECT_EQ(SetTokenName("name", "123456"), -3);
  EXPECT_EQ(TokenInitialize(), -3);
  EXPECT_EQ(GetCertInfo(0, label, label, label, label, label), 0);
  EXPECT_EQ(InitPINFlg(), 0);
  EXPECT_STREQ(label, "untouched");
  EXPECT_EQ(tries, 77);
}

// Checks two limits at once: a serial of 20 bytes must come out with all its digits, and a subject
// longer than its buffer must end at a whole character.
TEST_F(KeyLibraryTest, CertificateTextsKeepTheWholeSerialAndCutLongNamesAtACharacter) {
  PlugReady();
  // A 20-byte serial with its top bit set: far beyond 64 bits.
  const fc::Bytes serial = {0x7F, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66,
                            0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xFF, 0xEE, 0xDD, 0xCC};
  std::string name;
  for (int i = 0; i < 60; ++i) name += "张";  // 3 bytes each: 180 bytes, within a name attribute's bound
  WriteCertificate(Certificate(serial, name, name));

  char issuer[256], subject[256], text[256] = {}, notBefore[256] = {}, notAfter[256] = {};
  // The text nearly fills the buffer, so the 'x' bytes would show up behind it if the terminator
  // were missing.
  std::memset(subject, 'x', sizeof subject);
  ASSERT_EQ(GetCertInfo(0, issuer, subject, text, notBefore, notAfter), 1);
  // The expected decimal is worked out by OpenSSL from the same bytes, since 160 bits fit no
  // built-in integer.
  BIGNUM *number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  char *decimal = BN_bn2dec(number);
  EXPECT_STREQ(text, decimal);
  OPENSSL_free(decimal);
  BN_free(number);
  // 194 bytes up to ",CN=", then whole characters only: 20 of them (60 bytes) fit in the 255 of the buffer.
  const std::string expected = "O=TALV,OU=" + name + ",CN=" + name.substr(0, 60);
  EXPECT_EQ(std::string(subject), expected);
  EXPECT_EQ(std::strlen(subject), 254u);
  EXPECT_EQ(GetCertCount(), 1);
}

TEST_F(KeyLibraryTest, ShortSerialPrintsAsItsDecimal) {
  PlugReady();
  WriteCertificate(Certificate({0x1F, 0x40}, "短"));
  char serial[256] = {}, subject[256] = {};
  ASSERT_EQ(GetCertInfo(0, nullptr, subject, serial, nullptr, nullptr), 1);
  // 0x1F40 is 31 * 256 + 64 = 8000.
  EXPECT_STREQ(serial, "8000");
  EXPECT_STREQ(subject, "O=TALV,CN=短");
}

// The comma, the quotes and the leading # are characters that common name formats escape; here
// they must come through unescaped.
TEST_F(KeyLibraryTest, NamesShowAsTheyStandAndAnImpossibleDateKeepsTheCertificate) {
  PlugReady();
  // The date text reads as year 49, month 13, day 31, 23:59:59.
  WriteCertificate(Certificate({0x01}, "Li, Wei", "#1 \"Desk\"", "491331235959Z"));
  char subject[256] = {}, notBefore[256] = {}, notAfter[256] = {};
  // One date that cannot be shown does not fail the call: the result is still 1 and the other
  // fields are filled.
  ASSERT_EQ(GetCertInfo(0, nullptr, subject, nullptr, notBefore, notAfter), 1);
  EXPECT_STREQ(subject, "O=TALV,OU=#1 \"Desk\",CN=Li, Wei");
  EXPECT_STRNE(notBefore, "");
  EXPECT_STREQ(notAfter, "") << "month 13 is no date to show";
}

TEST_F(KeyLibraryTest, SetTokenNameNeedsTheRightPin) {
  PlugReady();
  EXPECT_EQ(SetTokenName("新名字", "999999"), -1) << "a wrong PIN";
  char label[256] = {};
  // The old label is read back to show that the attempt with the wrong PIN changed nothing on the
  // token.
  ASSERT_EQ(GetTokenName(label), 0);
  EXPECT_STREQ(label, "TALV Token");
  ASSERT_EQ(SetTokenName("新名字", "123456"), 0);
  ASSERT_EQ(GetTokenName(label), 0);
  EXPECT_STREQ(label, "新名字");
}

// Records each notice shown and hidden with the button polls the token had seen at that moment.
class SpyNotices final : public talv::notice::NoticeBackend {
 public:
  // The spy installs itself by address and keeps the backend it replaced, which the destructor
  // puts back. It must therefore stay in place while notices can appear, as a local variable of
  // the test does.
  explicit SpyNotices(std::function<unsigned()> polls) : polls_(std::move(polls)) {
    previous_ = talv::notice::InstallNoticeBackend(this);
  }
  ~SpyNotices() override { talv::notice::InstallNoticeBackend(previous_); }
  void *Show(const talv::notice::NoticeLayout &layout) override {
    events.push_back({"show", polls_()});
    text = layout.markup;
    // The spy's own address serves as the handle, so Hide can tell whether it was given back the
    // handle that Show returned; any other is recorded as "hide?".
    return this;
  }
  void Hide(void *shown) override { events.push_back({shown == this ? "hide" : "hide?", polls_()}); }

  std::vector<std::pair<std::string, unsigned>> events;
  std::string text;

 private:
  // Asked at every event, so each entry carries the poll count of its own moment.
  std::function<unsigned()> polls_;
  talv::notice::NoticeBackend *previous_;
};

TEST_F(KeyLibraryTest, ChangePinWaitsForTheButton) {
  PlugReady();
  // Made after PlugReady, because the callback reads card_, and before the first ChangePIN, so
  // that no notice is missed.
  SpyNotices notices([this] { return card_->button().pollsSeen(); });
  {
    auto lock = card_->lock();
    card_->os().confirm.changePin = true;
  }
  // Taken before any attempt, as the base for the count after the wrong PIN.
  const u32 full = UserTriesLeft();
  int tries = 77;

  card_->button().refuse();
  EXPECT_EQ(ChangePIN("123456", "654321", &tries), -5) << "C on the token";
  EXPECT_EQ(tries, 77) << "written only for a wrong old PIN";

  card_->button().press();
  EXPECT_EQ(ChangePIN("999999", "654321", &tries), -6);
  // Only one try is gone after a refusal and a wrong PIN, so the refusal cost none.
  EXPECT_EQ(static_cast<u32>(tries), full - 1);

  card_->button().press();
  // A null triesLeft is accepted.
  EXPECT_EQ(ChangePIN("123456", "654321", nullptr), 0) << "OK on the token";
  // Each change showed the notice before the token was asked for its button and hid it afterwards.
  ASSERT_EQ(notices.events.size(), 6u);
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(notices.events[i].first, "show");
    EXPECT_EQ(notices.events[i + 1].first, "hide");
    EXPECT_GT(notices.events[i + 1].second, notices.events[i].second) << "the token waited while it was shown";
  }
  // text holds the markup of the last notice; it must tell the user that the C key cancels the
  // operation.
  EXPECT_NE(notices.text.find("按“C”按键撤销此次操作。"), std::string::npos);
  // The old PIN failing and the new one working proves that the change reached the token.
  EXPECT_EQ(SetTokenName("after", "123456"), -1);
  EXPECT_EQ(SetTokenName("after", "654321"), 0);
}

TEST_F(KeyLibraryTest, DriversInstalledLooksUnderTheDriversRoot) {
  const std::filesystem::path root = folder_ + "/drivers";
  // Points the lookup at a folder of the test's own, so that drivers installed on the machine do
  // not affect the result.
  setenv("TALV_DRIVERS_ROOT", root.c_str(), 1);
  const std::filesystem::path tool = root / "Applications/QeTALVUserTool.app";
  std::filesystem::create_directories(tool / "Contents");
  std::filesystem::create_directories(root / "Library/Frameworks/QeltoTALVUIFrame.framework");
  char version[64] = "untouched";
  EXPECT_EQ(DriversInstalled(version), 0) << "the middleware library is missing";
  EXPECT_EQ(JudgeServiceState(), 0);
  EXPECT_STREQ(version, "untouched");

  std::filesystem::create_directories(root / "usr/local/lib");
  // An empty file is enough: the check asks whether the library is there and does not read it.
  std::ofstream(root / "usr/local/lib/libQeTALVMidware.dylib") << "";
  EXPECT_EQ(DriversInstalled(version), 1) << "no Info.plist: present, version untouched";
  EXPECT_STREQ(version, "untouched");

  // The stream is a temporary, so the file is complete before the next call. The line break and
  // spaces between key and value have to be skipped by whatever reads the version.
  std::ofstream(tool / "Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>\n"
         "  <string>" << std::string(100, '9') << "</string></dict></plist>";
  EXPECT_EQ(DriversInstalled(version), 1);
  // A hundred digits go into a buffer of 64, so 63 remain in front of the terminator.
  EXPECT_EQ(std::string(version), std::string(63, '9')) << "cut to the version buffer";
  EXPECT_EQ(JudgeServiceState(), 1);
  EXPECT_EQ(DriversInstalled(nullptr), 1);
  // The variable belongs to the whole process and would otherwise carry over into later tests.
  unsetenv("TALV_DRIVERS_ROOT");
}

// The tips the UI layer prepared.
size_t Tips(talv::ui_testing::ScriptedUiBackend &backend) {
  // Each "prepare" call counts as one tip; the other calls recorded for the same tip add 0.
  size_t n = 0;
  for (const talv::ui_testing::UiSeen &s : backend.Seen()) n += s.call == "prepare";
  return n;
}

// TokenInitialize erases the token only after its user pressed the button; while the token waits, the user
// sees the confirmation tip of the UI layer. A token left with only an empty bank application is not erased.
TEST_F(KeyLibraryTest, TokenInitializeErasesOnlyWithTheButtonPressed) {
  talv::ui_testing::ScriptedUiBackend backend;
  backend.SetOpenWaits(1000);
  // With noUi at 0 the UI layer asks its backend for tips, which this test counts.
  PlatConfig().noUi = 0;
  PlugReady();
  ASSERT_EQ(GetCertCount(), 1);

  card_->button().refuse();
  EXPECT_EQ(TokenInitialize(), -7) << "C on the token";
  EXPECT_EQ(GetCertCount(), 1) << "nothing erased";
  // A copy of the calls so far, so it covers the refused attempt only.
  std::vector<talv::ui_testing::UiSeen> seen = backend.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().call, "prepare");
  EXPECT_EQ(seen.back().call, "end") << "the tip is taken down after a refusal too";
  for (const talv::ui_testing::UiSeen &s : seen) {
    // Every recorded call, not only the first, must carry the request of the confirmation tip.
    EXPECT_EQ(s.request.kind, 0x10000u + UI_KIND_CONFIRM_TIP);
    EXPECT_EQ(UiField<u32>(&s.request, ui_offset::kTip), 2u) << "the initialisation's tip";
  }
  EXPECT_EQ(Tips(backend), 1u);

  card_->button().press();
  ASSERT_EQ(TokenInitialize(), 0) << "OK on the token";
  // The backend keeps its records between calls, so this is one tip from the refused attempt and
  // one from the confirmed one.
  EXPECT_EQ(Tips(backend), 2u);
  EXPECT_EQ(GetCertCount(), 0) << "the containers are gone";
  char issuer[256] = "untouched";
  EXPECT_EQ(GetCertInfo(0, issuer, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(issuer, "untouched");

  EXPECT_EQ(TokenInitialize(), -1) << "only the bank application, without a container";
  // The count is still 2, so the third call returned before it reached the user.
  EXPECT_EQ(Tips(backend), 2u) << "nothing asked of the user";
}

}  // namespace
}  // namespace talv::slot_testing
