// KRN_TALV_Dll loaded with dlopen and its exports looked up by name, as Orvessa does.
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/karnelo/fake_libusb.h"
#include "tests/karnelo/loaded_library.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;

using GetKeyTypeFn = int (*)();
using JudgeServiceStateFn = bool (*)();
using DriversInstalledFn = bool (*)(char*);

// Gives each test a folder of its own and points the settings variable at a file in it that does
// not exist, so settings on the host play no part.
class Library : public karnelo_test::LoadedLibrary {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krn-exports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    setenv("KRN_TALV_CONFIG", (folder + "/none.conf").c_str(), 1);
  }
  // The environment belongs to the whole process: a root left set would send the next test to a
  // folder that is gone.
  void TearDown() override {
    unsetenv("KRN_TALV_PROC_ROOT");
    unsetenv("KRN_TALV_TOOLS_ROOT");
    fs::remove_all(folder);
  }

  std::string folder;
};

// The lookup uses the plain names, so an export that lost its C linkage would be missing here even
// though the library still builds.
TEST_F(Library, ExportsTheWholeKeyLibraryContract) {
  for (const char* present : {"GetKeyType", "JudgeServiceState", "DriversInstalled", "GetTokenName",
                              "SetTokenName", "ChangePIN", "GetCertCount", "GetCertInfo", "TokenInitialize",
                              "InitPINFlg"})
    EXPECT_NE(dlsym(handle, present), nullptr) << present;
}

// The object behind the exports is the data symbol GMToken_TALV of the library.
TEST_F(Library, ExportsTheKeyLibraryObject) {
  void* object = dlsym(handle, "GMToken_TALV");
  ASSERT_NE(object, nullptr);
  Dl_info info{};
  void* entry = nullptr;
  // dladdr1 also returns the ELF symbol entry, from which the kind and size of the symbol can be
  // read. The checks below use it to tell a data object from a function, and the file name shows
  // that the symbol comes from this library and not from another one in the process.
  ASSERT_NE(dladdr1(object, &info, &entry, RTLD_DL_SYMENT), 0);
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(info.dli_saddr, object);
  EXPECT_EQ(fs::canonical(info.dli_fname), fs::canonical(KRN_LIBRARY_PATH));
  EXPECT_EQ(ELF64_ST_TYPE(symbol->st_info), STT_OBJECT);
  EXPECT_GT(symbol->st_size, 16u);
}

// The bus lists, in order, the result of starting libusb, the result of listing the devices, the
// vendor ids on the bus and the index of the device whose descriptor cannot be read, -1 for none.
// The key type is 0 when the key is found and -1 when it is not.
struct UsbCase {
  const char* name;
  fake_libusb::Bus bus;
  int keyType;
};

void PrintTo(const UsbCase& c, std::ostream* os) { *os << c.name; }

class GetKeyType : public Library, public ::testing::WithParamInterface<UsbCase> {};

TEST_P(GetKeyType, AnswersFromTheVendorIdAndReleasesWhatItTook) {
  // The script must be in place before the export runs, because the library calls the fake libusb
  // directly.
  fake_libusb::Script(GetParam().bus);
  EXPECT_EQ(Export<GetKeyTypeFn>("GetKeyType")(), GetParam().keyType);
  const fake_libusb::Calls& calls = fake_libusb::Seen();
  EXPECT_EQ(calls.init, 1);
  // The counts are compared with each other, so the check also holds where no list was taken
  // because an earlier step failed.
  EXPECT_EQ(calls.listsFreed, calls.listsTaken);
  // A context is released exactly when one was made.
  EXPECT_EQ(calls.exit, GetParam().bus.initResult == 0 ? 1 : 0);
}

// The scan looks for vendor id 0x3A52; 0x3A53 is a near miss. It stops at the first device that
// decides the answer. A descriptor that fails at index 0 gives -1 although the key is at index 1,
// while a failure at index 1 does no harm when the key was at index 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetKeyType,
    ::testing::Values(UsbCase{"vendor_device_present", {0, 0, {0x1D6B, 0x3A52}, -1}, 0},
                      UsbCase{"vendor_device_first", {0, 0, {0x3A52, 0x1D6B}, -1}, 0},
                      UsbCase{"other_devices_only", {0, 0, {0x1D6B, 0x3A53}, -1}, -1},
                      UsbCase{"empty_bus", {0, 0, {}, -1}, -1},
                      UsbCase{"usb_start_fails", {-99, 0, {0x3A52}, -1}, -1},
                      UsbCase{"device_list_fails", {0, -1, {0x3A52}, -1}, -1},
                      UsbCase{"descriptor_read_fails_first", {0, 0, {0x1D6B, 0x3A52}, 0}, -1},
                      UsbCase{"descriptor_fails_after_the_key", {0, 0, {0x3A52, 0x1D6B}, 1}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The hook is a plain function without arguments, so what it shares with the test has to be
// global.
sem_t g_listing;
sem_t g_resume;
int g_keyTypeBeforeCancel = 99;

// Reports that the thread is inside libusb and holds it there until the test lets it go. The loop
// repeats the wait when a signal interrupts it.
void BlockInsideLibusb() {
  sem_post(&g_listing);
  while (sem_wait(&g_resume) != 0) {  // a cancellation point: a cancel must not act here
  }
}

// Stores the answer before the cancel can act, because a cancelled thread returns nothing of its
// own. The start value 99 is no answer of the export, so it would show if the export had never
// returned.
void* ProbeKeyThenStop(void* getKeyType) {
  g_keyTypeBeforeCancel = reinterpret_cast<GetKeyTypeFn>(getKeyType)();
  pthread_testcancel();  // where a pending cancel takes effect
  return nullptr;
}

// A watchdog cancelling the probing thread while it is inside libusb: the scan still finishes and releases
// its context and list, and the cancel takes effect once the export has returned.
TEST_F(Library, GetKeyTypeDefersACancelUntilUsbIsReleased) {
  sem_init(&g_listing, 0, 0);
  sem_init(&g_resume, 0, 0);
  fake_libusb::Bus bus{0, 0, {0x3A52}, -1};
  bus.whileListing = BlockInsideLibusb;
  fake_libusb::Script(bus);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, ProbeKeyThenStop,
                           reinterpret_cast<void*>(Export<GetKeyTypeFn>("GetKeyType"))), 0);
  // The cancel is sent only after the hook has reported, so it is sure to arrive during the
  // listing. The thread is resumed after that, with the cancel already pending.
  while (sem_wait(&g_listing) != 0) {
  }
  pthread_cancel(thread);
  sem_post(&g_resume);
  void* result = nullptr;
  pthread_join(thread, &result);
  // This result shows that the cancel was put off and not lost: without it the thread would have
  // returned null.
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(g_keyTypeBeforeCancel, 0);
  EXPECT_EQ(fake_libusb::Seen().listsFreed, 1);
  EXPECT_EQ(fake_libusb::Seen().exit, 1);
  sem_destroy(&g_listing);
  sem_destroy(&g_resume);
}

// A process table of fixtures: one folder per process id with its cmdline.
struct ProcessCase {
  const char* name;
  std::string folderName;
  std::string cmdline;
  bool running;
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class JudgeServiceState : public Library, public ::testing::WithParamInterface<ProcessCase> {};

// Each case gets a process table with two entries, an ordinary process and the one under test, so
// the search has to look past entries that do not match.
TEST_P(JudgeServiceState, FindsOnlyTheDaemonProgramItself) {
  const ProcessCase& c = GetParam();
  fs::create_directories(folder + "/proc/1");
  // The length is given because the arguments are separated by zero bytes; without it the string
  // would end after /sbin/init. Ten characters, a zero, six characters and a zero make 18.
  std::ofstream(folder + "/proc/1/cmdline") << std::string("/sbin/init\0splash\0", 18);
  fs::create_directories(folder + "/proc/" + c.folderName);
  std::ofstream(folder + "/proc/" + c.folderName + "/cmdline") << c.cmdline;
  setenv("KRN_TALV_PROC_ROOT", (folder + "/proc").c_str(), 1);
  EXPECT_EQ(Export<JudgeServiceStateFn>("JudgeServiceState")(), c.running);
}

using namespace std::string_literals;

// Only the first argument counts, and of it only the part after the last slash, which must match
// in full. So a file name given to vim does not count, nor does a program name with a 2 added. The
// s suffix keeps the zero bytes inside the texts. A folder whose name is not a number is passed
// over whatever its cmdline says.
INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeServiceState,
    ::testing::Values(ProcessCase{"daemon_by_path", "812", "/usr/local/bin/TokraMonitor_TALV\0-d\0"s, true},
                      ProcessCase{"daemon_by_name", "813", "TokraMonitor_TALV\0"s, true},
                      ProcessCase{"editor_on_a_file_of_that_name", "814", "vim\0/tmp/TokraMonitor_TALV\0"s, false},
                      ProcessCase{"longer_program_name", "815", "/usr/bin/TokraMonitor_TALV2\0"s, false},
                      ProcessCase{"kernel_thread_without_cmdline", "816", ""s, false},
                      ProcessCase{"not_a_process_folder", "self", "TokraMonitor_TALV\0"s, false}),
    [](const auto& info) { return std::string(info.param.name); });

// No process root is set here, so the export searches the real process table and has to find a
// real program.
TEST_F(Library, JudgeServiceStateFindsARunningFakeDaemon) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    execl(FAKE_DAEMON_PATH, FAKE_DAEMON_PATH, "--dir", folder.c_str(), "--no-stdin", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child is listed as soon as it has exec'd, which a loaded machine may delay.
  bool found = talv::testing::waitUntil([&] { return Export<JudgeServiceStateFn>("JudgeServiceState")(); });
  // The child is stopped and collected before the result is checked, so a failure leaves no daemon
  // running.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(found);
}

// The case keeps a bare pointer into one of the texts below, so those must stay alive while the
// tests run and are defined at namespace scope.
struct PlistCase {
  const char* name;
  const char* plist;  // null: no file
  bool installed;
  std::string version;
};

void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.name; }

class DriversInstalled : public Library, public ::testing::WithParamInterface<PlistCase> {};

std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

const std::string kPlain = Plist(
    "<key>CFBundleName</key><string>KeyTools</string>"
    "<key>CFBundleShortVersionString</key><string>3.2.1</string>");
const std::string kNoVersion = Plist("<key>CFBundleName</key><string>KeyTools</string>");
// The key is right but its value is an integer, which must not be turned into text.
const std::string kNumberVersion = Plist("<key>CFBundleShortVersionString</key><integer>3</integer>");
// The name of the version key appears as a value, followed by another key and a string. A search
// for the bare text would take "x" for the version.
const std::string kValueLooksLikeKey = Plist(
    "<key>Note</key><string>CFBundleShortVersionString</string><key>Other</key><string>x</string>");
const std::string kLong = Plist("<key>CFBundleShortVersionString</key><string>" + std::string(70, '9') + "</string>");
// 62 ASCII bytes then a two-byte character: the cut must not split it.
const std::string kCutInCharacter =
    Plist("<key>CFBundleShortVersionString</key><string>" + std::string(62, '1') + "\xC3\xA9</string>");
// Nested entities would multiply the text when it is read: such a list is refused.
const std::string kEntities =
    "<!DOCTYPE plist [<!ENTITY a \"1.0.\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
    "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>&b;&b;</string></dict></plist>";
// The usual document type line carries no internal subset.
const std::string kDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://127.0.0.1:1/PropertyList-1.0.dtd\">"
    "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>4.0&amp;1</string></dict></plist>";

TEST_P(DriversInstalled, ReadsTheKeyToolVersion) {
  const PlistCase& c = GetParam();
  // Where Orvessa installs and starts the tool.
  const std::string contents = folder + "/root/opt/KRN_TALV_UsbKeyTools/Contents";
  fs::create_directories(contents);
  if (c.plist != nullptr) std::ofstream(contents + "/Info.plist") << c.plist;
  // The root is put before the fixed path /opt/KRN_TALV_UsbKeyTools/Contents, so the test never
  // meets a tool installed on the host.
  setenv("KRN_TALV_TOOLS_ROOT", (folder + "/root").c_str(), 1);
  char version[64 + 8];
  // The 8 extra bytes after the 64 are a guard. The fill shows both a write past the end and any
  // write at all when the answer is no, so a caller must look at the result before it reads the
  // buffer.
  std::memset(version, 0x7E, sizeof version);
  EXPECT_EQ(Export<DriversInstalledFn>("DriversInstalled")(version), c.installed);
  if (c.installed) {
    EXPECT_EQ(std::string(version), c.version);
  } else {
    EXPECT_EQ(version[0], 0x7E);  // untouched
  }
  EXPECT_EQ(version[64], 0x7E);  // never beyond the 64 bytes of the contract
}

// Of 70 digits, 63 are kept and the last byte is the terminator. With 62 digits and a two-byte
// character a cut at 63 would leave half a character, so it falls back to 62. An ordinary document
// type line is accepted and the escaped ampersand decoded, while one that defines entities makes
// the whole list count as not installed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriversInstalled,
    ::testing::Values(PlistCase{"installed", kPlain.c_str(), true, "3.2.1"},
                      PlistCase{"not_installed", nullptr, false, ""},
                      PlistCase{"no_version_key", kNoVersion.c_str(), false, ""},
                      PlistCase{"version_not_a_string", kNumberVersion.c_str(), false, ""},
                      PlistCase{"key_name_only_as_a_value", kValueLooksLikeKey.c_str(), false, ""},
                      PlistCase{"not_a_plist", "{ version = 3 }", false, ""},
                      PlistCase{"long_version_cut", kLong.c_str(), true, std::string(63, '9')},
                      PlistCase{"cut_keeps_characters_whole", kCutInCharacter.c_str(), true, std::string(62, '1')},
                      PlistCase{"internal_subset_refused", kEntities.c_str(), false, ""},
                      PlistCase{"doctype_without_subset", kDoctype.c_str(), true, "4.0&1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The export is called across a library boundary, so a null buffer has to give a plain false and
// not a crash.
TEST_F(Library, DriversInstalledRefusesANullBuffer) {
  EXPECT_FALSE(Export<DriversInstalledFn>("DriversInstalled")(nullptr));
}

}  // namespace
