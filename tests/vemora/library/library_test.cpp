/*
 * Loads the built shared library as a host program would and calls its exports by name. Behind it
 * runs a fake monitor as a child process, reached through a folder that both sides know, with
 * scripted or emulated tokens. The library is loaded once for the suite, so its stored values and
 * the process environment carry over from test to test. A test that changes a setting or removes
 * the monitor program has to put it back. Two monitors must not share the folder at one time,
 * which is why many tests end the first in an inner block.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <openssl/asn1.h>

#include "sim/usbhost/usb_host.h"
#include "sim/vemora/emulated_token.h"
#include "sim/vemora/test_certificates.h"
#include "sim/vemora/usb/vemora_usb_token.h"

namespace {

// The fake monitor service as a child process; it ends when its standard input closes. Without token
// options it lists one scripted token "VEMO-A" that answers 90 00 to everything.
class MonitorProcess {
 public:
  // Starts the program and returns after its first output or its end. The tests check ready()
  // before they use the service.
  MonitorProcess(const std::string &folder, std::vector<std::string> extra,
                 std::vector<std::string> tokens = {"--token", "VEMO-A"}) {
    int in[2], out[2];
    EXPECT_EQ(0, pipe(in));
    EXPECT_EQ(0, pipe(out));
    std::vector<std::string> args = {FAKE_MONITOR, "--folder", folder};
    args.insert(args.end(), tokens.begin(), tokens.end());
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    // The child puts the pipe ends on its standard input and output, then becomes the monitor
    // program.
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // If the child kept this write end, its own standard input would never reach the end, and
      // stop() would wait forever.
      close(in[1]);
      close(out[0]);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
      // from the test program.
      _exit(127);
    }
    close(in[0]);
    // With the parent's write end closed, the read below returns 0 if the child dies before it
    // writes; otherwise it would hang.
    close(out[1]);
    stdin_ = in[1];
    char line[16] = {};
    // Blocks until the child reports, so no test needs to sleep or poll for the service. One byte
    // is kept back, so the line stays terminated.
    ssize_t n = read(out[0], line, sizeof line - 1);
    close(out[0]);
    ready_ = n > 0 && std::string(line).rfind("ready", 0) == 0;
  }
  ~MonitorProcess() { stop(); }
  bool ready() const { return ready_; }
  void stop() {
    // A second call does nothing, so the destructor may follow an explicit stop().
    if (pid_ <= 0) return;
    // Closing the pipe is the signal to end. Waiting for the process then makes sure the service
    // is gone before the next one uses the same folder.
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// F is the plain function type, such as int(char *). A name that is not exported gives a null
// pointer, and the caller has to give the exact signature because nothing checks it.
template <typename F>
F *symbol(void *library, const char *name) {
  return reinterpret_cast<F *>(dlsym(library, name));
}

class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vemora-library-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The settings are in place before dlopen, so it does not matter whether the library reads
    // them on loading or on first use. The settings path does not exist, which keeps a file on the
    // test machine from changing the results.
    setenv("VEMO_SETTINGS_FILE", "/nonexistent/vemora.conf", 1);
    setenv("VEMO_PORT_DIR", (root_ + "/port").c_str(), 1);
    setenv("VEMO_PORT_SEND_TIMEOUT_MS", "5000", 1);
    setenv("VEMO_PORT_RECEIVE_TIMEOUT_MS", "5000", 1);
    setenv("VEMO_LOCK_DIR", (root_ + "/lock").c_str(), 1);
    setenv("VEMO_LOCK_TIMEOUT_MS", "1000", 1);
    setenv("VEMO_DRIVERS_ROOT", (root_ + "/drivers").c_str(), 1);
    // The monitor program is installed: the key-type probe goes through the monitor service.
    monitorProgram_ = root_ + "/moniter_TALV_VEMO";
    // An empty file will do, since the tests need the path to exist and do not run the program.
    std::fclose(std::fopen(monitorProgram_.c_str(), "w"));
    setenv("VEMO_MONITOR_PROGRAM", monitorProgram_.c_str(), 1);
    // Without the monitor program the probe reaches the token itself: over the virtual bus (an emulator
    // host that a test starts, else an empty bus) and through an empty sysfs tree.
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", (root_ + "/vusb/bus").c_str(), 1);
    setenv("VEMO_SCSI_SYSFS_ROOT", (root_ + "/sys").c_str(), 1);
    // RTLD_NOW makes an unresolved function fail here, not in the middle of a test. RTLD_LOCAL
    // keeps the library's names out of the program's own, so the tests reach them through the
    // handle.
    library_ = dlopen(VEMORA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }
  // The load is checked per test, so a failed dlopen shows as a failure with its reason before a
  // null handle is used.
  void SetUp() override { ASSERT_NE(nullptr, library_) << dlerror(); }

  static inline std::string root_;
  static inline std::string monitorProgram_;
  static inline void *library_ = nullptr;
};

TEST_F(LibraryTest, ServiceStateFollowsTheMonitor) {
  auto judge = symbol<int()>(library_, "JudgeServiceState");
  ASSERT_NE(nullptr, judge);
  // No monitor has been started in the folder yet. The state has to change with the service from
  // here on, so the answer cannot be one kept from the first call.
  EXPECT_EQ(0, judge()) << "no monitor running";
  {
    MonitorProcess monitor(root_ + "/port", {});
    ASSERT_TRUE(monitor.ready());
    EXPECT_EQ(1, judge());
  }
  EXPECT_EQ(0, judge()) << "the monitor ended";
  // This monitor runs and reports ready but answers the session request with a wrong status. A
  // running process alone is not enough for state 1.
  MonitorProcess faulty(root_ + "/port", {"--fault", "wrong-session-status"});
  ASSERT_TRUE(faulty.ready());
  EXPECT_EQ(0, judge());
  auto enumerate = symbol<int(char *, unsigned *, unsigned *)>(library_, "VM_Prtcl_EumDevice");
  char names[512];
  unsigned length = 0, count = 0;
  // With no session the result is -1, not a status word such as 0x9000.
  EXPECT_EQ(-1, enumerate(names, &length, &count));
}

// Follows the order a client needs: session key, list, connect, send, disconnect. The handle from
// connect is what ties the later calls to the token.
TEST_F(LibraryTest, MonitorClientExportsTalkToTheService) {
  MonitorProcess monitor(root_ + "/port", {});
  ASSERT_TRUE(monitor.ready());
  unsigned char key[16];
  unsigned keyLength = 0;
  EXPECT_EQ(1, symbol<int(unsigned char *, unsigned *)>(library_, "VM_Prtcl_GetSessKey")(key, &keyLength));
  EXPECT_EQ(16u, keyLength);
  char names[512];
  unsigned length = 0, count = 0;
  ASSERT_EQ(0x9000, symbol<int(char *, unsigned *, unsigned *)>(library_, "VM_Prtcl_EumDevice")(names, &length, &count));
  EXPECT_EQ(1u, count);
  // The returned length counts the zero byte behind the name, so both strings are built with a
  // length.
  EXPECT_EQ(std::string("VEMO-A\0", 7), std::string(names, length));
  unsigned long handle = 0;
  ASSERT_EQ(0x9000, symbol<int(const char *, unsigned long *)>(library_, "VM_Prtcl_Connect")("VEMO-A", &handle));
  unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x10}, response[1024];
  unsigned responseLength = 0;
  auto send = symbol<int(int, const unsigned char *, unsigned, unsigned char *, unsigned *)>(library_, "VM_Prtcl_SendCmd");
  ASSERT_EQ(0x9000, send(static_cast<int>(handle), apdu, 5, response, &responseLength));
  // The scripted token answers with the two status bytes and no data, although the command asks
  // for 16 bytes.
  EXPECT_EQ(2u, responseLength);
  EXPECT_EQ(0x90, response[0]);
  char data[16];
  unsigned dataLength = 0;
  EXPECT_EQ(0x9000, symbol<int(char *, unsigned *)>(library_, "VM_Pcsc_GetData")(data, &dataLength));
  EXPECT_EQ(16u, dataLength);
  EXPECT_EQ(0x9000, symbol<int(unsigned long)>(library_, "VM_Prtcl_DisConnect")(handle));
  // The handle value is still the same number, so the refusal shows that disconnect has really
  // ended it.
  EXPECT_EQ(0x6A88, send(static_cast<int>(handle), apdu, 5, response, &responseLength)) << "the handle is closed";
}

// The scripted token says 90 00 to everything but sends no data, so the token is found and
// connected while the channel cannot be set up. The exports differ in how they report this: -1,
// 0xFFF0 or 0.
TEST_F(LibraryTest, KeyHelperExportsFailWhenNoChannelCanBeSetUp) {
  MonitorProcess monitor(root_ + "/port", {});
  ASSERT_TRUE(monitor.ready());
  char a[256] = "untouched", b[256], c[256], d[256], e[256];
  int tries = 3;
  EXPECT_EQ(-1, symbol<int()>(library_, "GetKeyType")());
  EXPECT_EQ(0xFFF0, symbol<int(char *)>(library_, "GetTokenName")(a));
  EXPECT_EQ(-1, symbol<int()>(library_, "GetCertCount")());
  EXPECT_EQ(0, symbol<int(int, char *, char *, char *, char *, char *)>(library_, "GetCertInfo")(0, a, b, c, d, e));
  EXPECT_EQ(0xFFF0, symbol<int(const char *, const char *)>(library_, "SetTokenName")("label", "12345678"));
  EXPECT_EQ(0xFFF0, symbol<int(const char *, const char *, int *)>(library_, "ChangePIN")("12345678", "abcdefgh", &tries));
  EXPECT_EQ(0xFFF0, symbol<int(char *)>(library_, "GetUkeySN")(a));
  EXPECT_EQ(0xFFF0, symbol<int(char *)>(library_, "GetUkeySNFromGetKeyType")(a));
  // The same buffer went through several failed calls, so one check covers them: a failure must
  // not write to the caller's memory.
  EXPECT_STREQ("untouched", a);
  EXPECT_EQ(3, tries);
}

// Two emulated tokens behind the monitor; the exports use the first one listed.
const char kCorporate[] = "VM0000912345678A", kPersonal[] = "VM0000012345678B";

// Options belong to the token named before them, so the long certificate is on the first token.
// The filler makes the certificate large enough to be read in several pieces.
std::vector<std::string> twoTokens(const char *firstSerial, const char *secondSerial) {
  return {"--emulated", "VEMO-1", "--serial", firstSerial, "--cert-filler", "300",
          "--emulated", "VEMO-2", "--serial", secondSerial};
}

TEST_F(LibraryTest, KeyTypeAndSerialFollowTheFirstListedToken) {
  auto getKeyType = symbol<int()>(library_, "GetKeyType");
  auto getSerial = symbol<int(char *)>(library_, "GetUkeySN");
  char serial[256] = {};
  {
    MonitorProcess monitor(root_ + "/port", {}, twoTokens(kCorporate, kPersonal));
    ASSERT_TRUE(monitor.ready());
    // In VM0000912345678A the seventh character is '9', which gives type 1. The other serial has
    // '0' there and gives 0.
    EXPECT_EQ(1, getKeyType()) << "a '9' as the seventh character";
    ASSERT_EQ(0, getSerial(serial));
    EXPECT_STREQ(kCorporate, serial);
  }
  // The same two tokens in the other order must give the other answer, which shows that the place
  // in the list decides.
  MonitorProcess monitor(root_ + "/port", {}, twoTokens(kPersonal, kCorporate));
  ASSERT_TRUE(monitor.ready());
  EXPECT_EQ(0, getKeyType());
  ASSERT_EQ(0, symbol<int(char *)>(library_, "GetUkeySNFromGetKeyType")(serial));
  EXPECT_STREQ(kPersonal, serial);
}

// Three conditions are taken in turn: program installed but no service, both present, and no
// program while the service still runs. The last has to fail, as the probe then looks for a token
// on the bus.
TEST_F(LibraryTest, KeyTypeProbeNeedsTheMonitorProgramAndARunningMonitor) {
  auto probe = symbol<int()>(library_, "GetDeviceKeyType");
  ASSERT_NE(nullptr, probe) << "exported under its own name";
  EXPECT_EQ(-1, probe()) << "the monitor program is installed but the service does not run";
  MonitorProcess monitor(root_ + "/port", {}, twoTokens(kCorporate, kPersonal));
  ASSERT_TRUE(monitor.ready());
  EXPECT_EQ(1, probe());
  std::filesystem::remove(monitorProgram_);
  std::filesystem::create_directories(monitorProgram_);
  EXPECT_EQ(1, probe()) << "a folder counts as installed";
  // Removes the empty folder made above, so that nothing is left at the path.
  std::filesystem::remove(monitorProgram_);
  EXPECT_EQ(-1, probe()) << "without the monitor program and without a token on the bus";
  EXPECT_EQ(-1, symbol<int()>(library_, "GetKeyType")());
  // The program file is put back because the other tests share this path and count on finding it.
  std::fclose(std::fopen(monitorProgram_.c_str(), "w"));
}

// No monitor process is started here. The token is plugged into a virtual bus that listens on the
// socket named in the suite's settings, and the missing program file sends the probe that way.
TEST_F(LibraryTest, WithoutTheMonitorProgramTheKeyTypeIsReadOverUsb) {
  talv::usbhost::UsbHost host;
  std::string error;
  ASSERT_TRUE(host.Listen(root_ + "/vusb/bus", &error)) << error;
  talv::sim::vemora::EmulatedTokenConfig config;
  config.serial = kCorporate;
  // The probe sends its command without a secure channel, so the token must answer in plain.
  config.secureMessaging = false;
  auto token = std::make_shared<talv::sim::vemora::EmulatedToken>(config);
  host.Plug(talv::sim::vemora::makeVemoraUsbDevice(std::make_shared<talv::sim::vemora::VemoraBulkInterface>(token)));
  std::filesystem::remove(monitorProgram_);
  EXPECT_EQ(1, symbol<int()>(library_, "GetKeyType")());
  EXPECT_EQ(1, symbol<int()>(library_, "GetDeviceKeyType")());
  // Two exports were called and each sent one command, so the second did not use the first one's
  // answer.
  EXPECT_EQ(2u, token->receivedHeaders().size()) << "one token-information command per probe, in plain";
  std::fclose(std::fopen(monitorProgram_.c_str(), "w"));
  // The bus is closed again, so later tests find it empty as the suite setup expects.
  host.Shutdown();
}

TEST_F(LibraryTest, TokenNameIsReadAndChangedWithTheRightPin) {
  MonitorProcess monitor(root_ + "/port", {}, twoTokens(kPersonal, kCorporate));
  ASSERT_TRUE(monitor.ready());
  auto getName = symbol<int(char *)>(library_, "GetTokenName");
  auto setName = symbol<int(const char *, const char *)>(library_, "SetTokenName");
  char name[256] = {};
  ASSERT_EQ(0, getName(name));
  EXPECT_STREQ("Vemora Token", name);
  EXPECT_EQ(0xFFF0, setName("Changed", "87654321")) << "wrong PIN";
  // The name is read back from the token after the refusal, since the result code alone would not
  // show a label written before the PIN check.
  ASSERT_EQ(0, getName(name));
  EXPECT_STREQ("Vemora Token", name);
  EXPECT_EQ(0, setName("Changed", "12345678"));
  ASSERT_EQ(0, getName(name));
  EXPECT_STREQ("Changed", name);
  // Sixteen digits twice and the "X" make 33 bytes, one more than allowed. The PIN is right, so
  // the length is what fails.
  EXPECT_EQ(0xFFF0, setName("0123456789abcdef0123456789abcdefX", "12345678")) << "longer than 32 bytes";
}

TEST_F(LibraryTest, CertificatesAreCountedAndRead) {
  MonitorProcess monitor(root_ + "/port", {}, twoTokens(kPersonal, kCorporate));
  ASSERT_TRUE(monitor.ready());
  EXPECT_EQ(2, symbol<int()>(library_, "GetCertCount")());
  char a[256], b[256], c[256], d[256], e[256];
  auto info = symbol<int(int, char *, char *, char *, char *, char *)>(library_, "GetCertInfo");
  EXPECT_EQ(1, info(0, a, b, c, d, e)) << "read in pieces; an ECDSA signature algorithm has no parameters";
  // The token holds two certificates, so the valid indexes are 0 and 1.
  EXPECT_EQ(0, info(5, a, b, c, d, e));
}

// The monitor is another process and gets the certificate as a file. The path is returned so that
// the call can stand inside the option list; the file must be written before the monitor starts.
std::string writeCertificate(const std::string &path, const talv::sim::vemora::CertificateSpec &spec) {
  std::vector<uint8_t> der = talv::sim::vemora::makeCertificate(spec);
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(der.data(), 1, der.size(), f);
  std::fclose(f);
  return path;
}

TEST_F(LibraryTest, CertificateTextsComeFromTheTokensCertificates) {
  using talv::sim::vemora::CertificateSpec;
  CertificateSpec first;  // key number 1
  // The text types differ on purpose: a BMPString holds two bytes per character and has to be
  // converted before it can equal the UTF-8 text below.
  first.subject = {{"CN", "王五", V_ASN1_BMPSTRING}};
  first.issuer = {{"C", "CN", V_ASN1_PRINTABLESTRING}, {"O", "TALV 银行", V_ASN1_UTF8STRING}};
  first.serial = std::vector<uint8_t>(16, 0xC5);
  // 16:00 UTC on this day is already the next day at UTC+8, but the expected text stays
  // 1999-12-31. The year has two digits here, and 99 means 1999.
  first.notBefore = "991231160000Z";
  first.notAfter = "20491231235959Z";
  std::string longName = "A";
  // Each of these characters takes 3 bytes in UTF-8, so the name is 1 + 100 * 3 = 301 bytes long
  // and does not fit a 256-byte field.
  for (int i = 0; i < 100; ++i) longName += "银";
  CertificateSpec second;  // key number 2
  second.subject = {{"CN", longName, V_ASN1_UTF8STRING}};
  second.issuer = {{"CN", "TALV Root", V_ASN1_PRINTABLESTRING}};
  // The leading zero is not needed in front of 7F, whose top bit is clear, so the text below is
  // "7f".
  second.serial = {0x00, 0x7F};
  MonitorProcess monitor(root_ + "/port", {},
                         {"--emulated", "VEMO-1", "--cert", writeCertificate(root_ + "/first.der", first), "--cert",
                          writeCertificate(root_ + "/second.der", second)});
  ASSERT_TRUE(monitor.ready());
  ASSERT_EQ(2, symbol<int()>(library_, "GetCertCount")());
  auto info = symbol<int(int, char *, char *, char *, char *, char *)>(library_, "GetCertInfo");
  char issuer[256], subject[256], serial[256], notBefore[256], notAfter[256];
  ASSERT_EQ(1, info(0, issuer, subject, serial, notBefore, notAfter)) << "the container's second key comes first";
  std::string cut = "A";
  // 1 + 84 * 3 = 253 bytes. One more character would make 256, and with the terminator the field
  // holds at most 255.
  for (int i = 0; i < 84; ++i) cut += "银";
  EXPECT_EQ(cut, subject) << "255 bytes would split a character";
  EXPECT_STREQ("TALV Root", issuer);
  EXPECT_STREQ("7f", serial);
  ASSERT_EQ(1, info(1, issuer, subject, serial, notBefore, notAfter));
  EXPECT_STREQ("王五", subject);
  EXPECT_STREQ("TALV 银行", issuer) << "the organisation when the issuer has no common name";
  // C5 has its top bit set, and a DER integer with that bit set is negative. A zero byte goes in
  // front, so the 16 bytes become 17 and 34 digits.
  EXPECT_STREQ("00c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5", serial) << "a sign byte in front of the top bit";
  EXPECT_STREQ("1999-12-31", notBefore);
  EXPECT_STREQ("2049-12-31", notAfter);
  // Index 2 is one past the last certificate and is refused.
  EXPECT_EQ(0, info(2, issuer, subject, serial, notBefore, notAfter));
}

// The token lists key 2 before key 1, and Orvessa reads index 0 only: whatever algorithm signed the certificate
// of key 2, its texts must come through.
TEST_F(LibraryTest, RsaEcdsaAndSm2SignedCertificatesAreRead) {
  using talv::sim::vemora::CertificateSpec;
  const std::pair<CertificateSpec::Key, const char *> kinds[] = {
      {CertificateSpec::Key::Rsa, "RSA holder"},
      {CertificateSpec::Key::EcP256, "ECDSA holder"},
      {CertificateSpec::Key::Sm2, "SM2 持有人"}};
  CertificateSpec first;
  first.subject = {{"CN", "First", V_ASN1_UTF8STRING}};
  std::string firstPath = writeCertificate(root_ + "/first.der", first);
  for (const auto &[key, holder] : kinds) {
    CertificateSpec second;
    second.key = key;
    second.subject = {{"CN", holder, V_ASN1_UTF8STRING}};
    second.serial = {0x5A};
    // Made inside the loop, so the monitor of one round has ended before the next round writes
    // second.der again and starts its own.
    MonitorProcess monitor(root_ + "/port", {},
                           {"--emulated", "VEMO-1", "--cert", firstPath, "--cert",
                            writeCertificate(root_ + "/second.der", second)});
    ASSERT_TRUE(monitor.ready()) << holder;
    auto info = symbol<int(int, char *, char *, char *, char *, char *)>(library_, "GetCertInfo");
    char issuer[256], subject[256], serial[256], notBefore[256], notAfter[256];
    ASSERT_EQ(1, info(0, issuer, subject, serial, notBefore, notAfter)) << holder;
    EXPECT_STREQ(holder, subject);
    // The specification names no issuer, and the certificate then carries the holder as its issuer
    // too.
    EXPECT_STREQ(holder, issuer);
    EXPECT_STREQ("5a", serial);
    EXPECT_STREQ("2034-01-01", notAfter);
  }
}

// The token starts with 2 tries and each wrong PIN takes one. The change before them uses up none,
// because it ends without a window; otherwise the count would not fit.
TEST_F(LibraryTest, WrongPinsUseUpTheTriesUntilTheTokenIsLocked) {
  MonitorProcess monitor(root_ + "/port", {}, {"--emulated", "VEMO-1", "--tries", "2"});
  ASSERT_TRUE(monitor.ready());
  auto setName = symbol<int(const char *, const char *)>(library_, "SetTokenName");
  auto changePin = symbol<int(const char *, const char *, int *)>(library_, "ChangePIN");
  int tries = -1;
  EXPECT_EQ(0xFFF0, changePin("12345678", "abcdefgh", &tries)) << "no PIN window yet";
  EXPECT_EQ(-1, tries) << "tries are reported only for a locked PIN";
  EXPECT_EQ(0xFFF0, setName("x", "00000000"));
  EXPECT_EQ(0xFFF0, setName("x", "00000000"));
  EXPECT_EQ(0xFFF0, setName("x", "12345678")) << "locked: the right PIN no longer helps";
  EXPECT_EQ(0xFFF0, changePin("12345678", "abcdefgh", &tries));
  // Now the caller's value is overwritten: a locked PIN is found before a window is needed, and 0
  // tries are reported.
  EXPECT_EQ(0, tries);
}

// The token and the library derive the session key from the same channel constant, a setting of both.
TEST_F(LibraryTest, TheChannelConstantIsASettingOfBothSides) {
  // The token gets its constant on the command line, while the library still uses its default.
  // Both then derive different session keys, and the name cannot be read.
  MonitorProcess monitor(root_ + "/port", {}, {"--emulated", "VEMO-1", "--channel-constant", "0123456789abcdef"});
  ASSERT_TRUE(monitor.ready());
  char name[256] = "untouched";
  EXPECT_NE(0, symbol<int(char *)>(library_, "GetTokenName")(name)) << "the default constant differs";
  EXPECT_STREQ("untouched", name);
  // The library is already loaded and still picks up the new value, so the setting is read again
  // for a later call.
  setenv("VEMO_CHANNEL_CONSTANT", "0123456789abcdef", 1);
  EXPECT_EQ(0, symbol<int(char *)>(library_, "GetTokenName")(name));
  EXPECT_STREQ("Vemora Token", name);
  // The environment belongs to the whole process, so a value left here would break the channel in
  // later tests.
  unsetenv("VEMO_CHANNEL_CONSTANT");
}

TEST_F(LibraryTest, ChannelNeedsTheVendorKeyAndPlainTokensStillWork) {
  {
    MonitorProcess monitor(root_ + "/port", {}, {"--emulated", "VEMO-1"});
    ASSERT_TRUE(monitor.ready());
    std::string otherKey(256, '7');
    setenv("VEMO_VENDOR_KEY", otherKey.c_str(), 1);
    char name[256] = "untouched";
    EXPECT_EQ(0xFFF0, symbol<int(char *)>(library_, "GetTokenName")(name));
    EXPECT_STREQ("untouched", name);
    unsetenv("VEMO_VENDOR_KEY");
    // The same monitor and token work as soon as the wrong key is gone, so the failed attempt
    // leaves nothing behind that blocks the next.
    EXPECT_EQ(0, symbol<int(char *)>(library_, "GetTokenName")(name));
  }
  // This token has no secure channel. The library must notice that and read the label in plain.
  MonitorProcess plain(root_ + "/port", {}, {"--emulated", "VEMO-1", "--plain", "--label", "Plain"});
  ASSERT_TRUE(plain.ready());
  char name[256] = {};
  EXPECT_EQ(0, symbol<int(char *)>(library_, "GetTokenName")(name));
  EXPECT_STREQ("Plain", name);
}

TEST_F(LibraryTest, BusyGetKeyTypeAnswersTheStoredValue) {
  auto getKeyType = symbol<int()>(library_, "GetKeyType");
  // These are C++ functions without extern "C", so they are looked up by their mangled names.
  auto lock = symbol<void()>(library_, "_Z10threadlockv");
  auto unlock = symbol<void()>(library_, "_Z12threadunlockv");
  auto trylock = symbol<bool()>(library_, "_Z13threadtrylockv");
  ASSERT_TRUE(getKeyType && lock && unlock && trylock);
  EXPECT_EQ(-1, getKeyType());
  // This thread now holds the lock the exports take. If GetKeyType waited for it, the test would
  // hang here. The value is -1 either way, so it is the return itself that counts.
  lock();
  EXPECT_EQ(-1, getKeyType()) << "answered at once from the stored value";
  unlock();
  // The busy call must leave the lock free. A successful try takes it, which is why another unlock
  // follows.
  EXPECT_TRUE(trylock());
  unlock();
}

TEST_F(LibraryTest, DriversInstalledReadsTheKeyTool) {
  auto installed = symbol<int(char *)>(library_, "DriversInstalled");
  // The "#" is a marker: it must still be there after a call that found nothing.
  char version[64] = "#";
  EXPECT_EQ(0, installed(version));
  EXPECT_STREQ("#", version);
  std::filesystem::create_directories(root_ + "/drivers/opt/TALVVEMOKeyTool/Contents");
  FILE *f = fopen((root_ + "/drivers/opt/TALVVEMOKeyTool/Contents/Info.plist").c_str(), "w");
  fputs("<plist><dict><key>CFBundleShortVersionString</key><string>1.0.7</string></dict></plist>", f);
  fclose(f);
  // The version file alone does not count as installed; the program file beside it has to exist
  // too. An empty one is enough, as the next step shows.
  EXPECT_EQ(0, installed(version)) << "no program";
  f = fopen((root_ + "/drivers/opt/TALVVEMOKeyTool/TALVVEMOKeyTool").c_str(), "w");
  fclose(f);
  EXPECT_EQ(1, installed(version));
  EXPECT_STREQ("1.0.7", version);
}

TEST_F(LibraryTest, OnlyTheListedNamesAreExported) {
  // Names of library code that must stay hidden. The last check looks up a name that is exported,
  // so null results here cannot come from a lookup that finds nothing at all.
  for (const char *hidden : {"_ZN6vemora10ByteStringC1Ev", "_ZN6vemora9sm3UpdateEPNS_10Sm3ContextEPKhm"})
    EXPECT_EQ(nullptr, dlsym(library_, hidden)) << hidden;
  EXPECT_NE(nullptr, dlsym(library_, "_ZN9LockGuardC1Ei"));
}

}  // namespace
