// The installer command runs as root on a package in a folder the customer can write: it refuses bad
// arguments, links, other people's files and packages whose digest differs, and hands dpkg (by its absolute
// path) only a private copy that cannot change after the check.
#include "app/installer/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/core/file_digest.h"
#include "platform/desktop/spawn.h"
#include "tests/app/installer/fake_debian_system.h"
#include "tests/support/temp_folder.h"

namespace orvessa::installer {
namespace {

using talv::testing::readFile;
using talv::testing::TempFolder;
using talv::testing::writeFile;

// The bytes of the customer's package. No control field is needed here, since the fake dpkg below
// copies what it is given without parsing it.
const std::string kPackage = "a Debian package";

// Writes "name argument..." and the content of the file it was given to files beside itself, overwrites the
// original package (as a customer swapping it would), and ends with the status in the file "status".
class FakeDpkg {
 public:
  // The script finds its own folder from $0, so it works only when started by its path. The
  // original's path stands between single quotes in the script, which keeps the space in "safe
  // 1.0.deb" intact. The swap comes before the cat: had the installer passed the customer's file,
  // "installed" would hold "swapped". The empty for loop runs over the arguments and leaves the
  // last one, the package, in $last.
  explicit FakeDpkg(const std::filesystem::path& original) {
    writeFile(path(), "#!/bin/sh\ndir=$(dirname \"$0\")\n"
                      "echo \"$0 $*\" > \"$dir/arguments\"\n"
                      "printf swapped > '" + original.string() + "'\n"
                      "for last; do :; done; cat \"$last\" > \"$dir/installed\"; echo \"$last\" > \"$dir/copy\"\n"
                      "exit $(cat \"$dir/status\" 2>/dev/null || echo 0)\n");
    // The script is started as a program, so its owner needs the execute bit.
    chmod(path().c_str(), 0700);
  }
  std::string path() const { return (folder_ / "dpkg").string(); }
  // The script writes "arguments" before anything else, so the file is there as soon as dpkg was
  // started, whatever its status was.
  bool ran() const { return std::filesystem::exists(folder_ / "arguments"); }
  std::string arguments() const { return readFile(folder_ / "arguments"); }
  std::string installed() const { return readFile(folder_ / "installed"); }
  // The echo ended the path with a newline, which is cut off here so that the path can be compared
  // and looked up.
  std::filesystem::path copy() const {
    std::string text = readFile(folder_ / "copy");
    return text.substr(0, text.find('\n'));
  }
  // A test that never calls this sees success, because the script falls back to 0 when the file is
  // missing.
  void status(int code) const { writeFile(folder_ / "status", std::to_string(code)); }

 private:
  // A folder apart from the package's and the work folder, so the files the script leaves do not
  // disturb the checks that the work folder is empty.
  TempFolder folder_;
};

// The customer's folder, the installer's work folder and the fake dpkg are kept apart. The order
// of the members matters: dpkg is built from package(), which reads folder, so folder has to be
// declared first.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(package(), kPackage); }
  std::filesystem::path package() const { return folder / "safe 1.0.deb"; }
  // The default digest is that of kPackage and not of the file as it stands, so a file changed
  // since SetUp no longer matches its request.
  Request request(const std::filesystem::path& file, const std::string& md5 = bytesMd5(kPackage)) const {
    return Request{file.string(), "LocalSystem", md5};
  }
  // The expected owner is the user running the test, who also owns the files it writes. This lets
  // the tests run without root.
  InstallSetup setup() const { return InstallSetup{dpkg.path(), getuid(), work.path()}; }

  TempFolder folder;
  TempFolder work;
  FakeDpkg dpkg{package()};
};

// Follows one install from the customer's file through the copy to dpkg and the cleanup after it.
TEST_F(InstallerTest, DpkgInstallsAPrivateCopyThatCannotChange) {
  // The digest is sent in capitals to show that its comparison ignores case. The cast is needed
  // because toupper is undefined for a negative char.
  std::string upper = bytesMd5(kPackage);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(install(request(package(), upper), setup()), 0);
  // The first word is the script's $0, which proves the absolute path was used. The "--" ends
  // dpkg's options, so a file name can't be taken for one.
  EXPECT_EQ(dpkg.arguments(), dpkg.path() + " --install -- " + dpkg.copy().string() + "\n");
  EXPECT_NE(dpkg.copy(), package());
  // The customer's file was overwritten while dpkg ran; dpkg still read the checked bytes.
  EXPECT_EQ(readFile(package()), "swapped");
  EXPECT_EQ(dpkg.installed(), kPackage);
  // The path was recorded while dpkg ran, so it can still be looked up once the copy itself has
  // been removed.
  EXPECT_FALSE(std::filesystem::exists(dpkg.copy()));
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

// Passes dpkg's own status through, and tells it apart from a dpkg that could not be started.
TEST_F(InstallerTest, DpkgStatusIsTheExitStatus) {
  dpkg.status(1);
  EXPECT_EQ(install(request(package()), setup()), 1);
  writeFile(package(), kPackage);  // the fake dpkg overwrote it
  InstallSetup relative = setup();
  // A bare name would need a search in PATH, so it counts as not started. The package had to be
  // restored first, or its digest would fail and the answer would be kPackageRefused.
  relative.dpkg = "dpkg";
  EXPECT_EQ(install(request(package()), relative), kDpkgNotStarted);
}

// One package the installer must refuse. A null prepare leaves the folder as SetUp made it.
struct RefusedCase {
  const char* name;
  void (*prepare)(const std::filesystem::path& folder, const std::filesystem::path& package);
  const char* file;  // relative to the folder
  bool otherOwner;
  const char* md5;   // nullptr: the package's
};
// googletest finds this by the argument's type and prints the case's name in place of the struct's
// raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class InstallerRefusalTest : public InstallerTest, public ::testing::WithParamInterface<RefusedCase> {};

// Each case is asked twice, as an install and as an uninstall, and neither may start dpkg or leave
// a copy behind.
TEST_P(InstallerRefusalTest, RefusedBeforeDpkgRuns) {
  const RefusedCase& c = GetParam();
  if (c.prepare) c.prepare(folder.path(), package());
  InstallSetup refusing = setup();
  // Giving a file to another user takes root, so the expected owner is moved instead: any number
  // but the test's own makes the file somebody else's.
  if (c.otherOwner) refusing.owner = getuid() + 1;
  std::string md5 = c.md5 ? c.md5 : bytesMd5(kPackage);
  Request asked = request(folder / c.file, md5);
  EXPECT_EQ(install(asked, refusing), kPackageRefused);
  asked.uninstall = true;
  EXPECT_EQ(run(asked, refusing), kPackageRefused) << "an uninstall checks the package the same way";
  EXPECT_FALSE(dpkg.ran());
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

// Apart from the digest case, the request carries the right digest of kPackage, so the link is
// refused for being a link and not for what it points to.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerRefusalTest,
    ::testing::Values(
        RefusedCase{"link to the package",
                    [](const std::filesystem::path& f, const std::filesystem::path& p) {
                      std::filesystem::create_symlink(p, f / "link.deb");
                    },
                    "link.deb", false, nullptr},
        RefusedCase{"digest differs", nullptr, "safe 1.0.deb", false, "0123456789abcdef0123456789abcdef"},
        RefusedCase{"another user's file", nullptr, "safe 1.0.deb", true, nullptr},
        RefusedCase{"missing", nullptr, "none.deb", false, nullptr},
        RefusedCase{"folder",
                    [](const std::filesystem::path& f, const std::filesystem::path&) {
                      std::filesystem::create_directory(f / "dir.deb");
                    },
                    "dir.deb", false, nullptr},
        RefusedCase{"pipe",
                    [](const std::filesystem::path& f, const std::filesystem::path&) {
                      // Opening a pipe for reading blocks until somebody writes to it, so a check
                      // that simply opened the file would hang here rather than fail.
                      mkfifo((f / "pipe.deb").c_str(), 0600);
                    },
                    "pipe.deb", false, nullptr}));

// An uninstall removes the Debian package that the checked copy names, and nothing else.
class UninstallerTest : public ::testing::Test {
 protected:
  // Writes the file anew on each call and takes the digest from the same content, so the digest
  // always matches and a refusal must come from the package's name. The last field asks for an
  // uninstall.
  Request request(const std::string& content) const {
    writeFile(folder / "safe.deb", content);
    return Request{(folder / "safe.deb").string(), "/", bytesMd5(content), true};
  }
  InstallSetup setup() const { return InstallSetup{debian.dpkg(), getuid(), work.path()}; }

  TempFolder folder;
  TempFolder work;
  testing::FakeDebianSystem debian;
};

// The log shows both steps in order: the name is read with --field from a file under the work
// folder, not from the customer's, and then passed to --remove.
TEST_F(UninstallerTest, RemovesThePackageItsCheckedCopyNames) {
  debian.markInstalled("talv-safe");
  EXPECT_EQ(run(request(testing::FakeDebianSystem::package("talv-safe")), setup()), 0);
  EXPECT_FALSE(debian.installed("talv-safe"));
  std::string log = debian.log();
  EXPECT_THAT(log, ::testing::StartsWith("--field " + work.path().string()));
  EXPECT_THAT(log, ::testing::EndsWith(" Package\n--remove talv-safe\n"));
  EXPECT_TRUE(std::filesystem::is_empty(work.path()));
  // The first run deleted the name from the fake's database, so its --remove now exits with 1 and
  // run hands that on.
  EXPECT_EQ(run(request(testing::FakeDebianSystem::package("talv-safe")), setup()), 1) << "dpkg's status";
}

// The name goes on to dpkg's command line, where "-rf" would read as an option. The refused names
// also cover the empty one, a single character, capitals, a space and a leading plus.
TEST_F(UninstallerTest, ANameThatIsNoDebianPackageNameIsRefused) {
  for (const char* name : {"", "x", "-rf", "../talv", "Talv-safe", "talv safe", "talv;reboot", "+talv"}) {
    EXPECT_EQ(run(request(testing::FakeDebianSystem::package(name)), setup()), kPackageRefused) << name;
  }
  EXPECT_EQ(run(request("no control field"), setup()), kPackageRefused);
  // The log grows over all the calls above, so one look at the end covers every refused name.
  EXPECT_EQ(debian.log().find("--remove"), std::string::npos);
  for (const char* name : {"talv-safe", "libtalv2", "talv+ukey.1", "0ad"}) EXPECT_TRUE(isDebianPackageName(name)) << name;
}

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
  bool accepted;
};
// Names the case in a failure message, as for RefusedCase.
void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.name; }

class InstallerArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

// 32 hexadecimal digits in mixed case: 16 + 6 + 10.
const std::string kMd5 = "0123456789abcdefABCDEF0123456789";

TEST_P(InstallerArgumentsTest, OnlyOneAbsolutePackageAKnownTargetAndADigest) {
  auto request = parseArguments(GetParam().arguments);
  EXPECT_EQ(request.has_value(), GetParam().accepted);
  if (request) {
    // The expected flag hangs on the case's name, so renaming the "uninstall" row changes what is
    // checked.
    EXPECT_EQ(request->uninstall, GetParam().name == std::string("uninstall"));
  }
}

// The refused rows mostly take an accepted line and spoil one thing in it. In the last one the
// word after -pkg is another option, so no package path is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerArgumentsTest,
    ::testing::Values(
        ArgumentsCase{"install", {"-pkg", "/p.deb", "-allowUntrusted", "-target", "LocalSystem", "-md5", kMd5}, true},
        ArgumentsCase{"install on /", {"-pkg", "/p.pkg", "-target", "/", "-md5", kMd5}, true},
        ArgumentsCase{"uninstall", {"-uninstall", "-pkg", "/p.deb", "-target", "/", "-md5", kMd5}, true},
        ArgumentsCase{"uninstall by name alone", {"-uninstall", "talv-safe", "-target", "/", "-md5", kMd5}, false},
        ArgumentsCase{"nothing", {}, false},
        ArgumentsCase{"no digest", {"-pkg", "/p.deb", "-target", "/"}, false},
        ArgumentsCase{"short digest", {"-pkg", "/p.deb", "-target", "/", "-md5", "0123"}, false},
        ArgumentsCase{"digest not hexadecimal", {"-pkg", "/p.deb", "-target", "/", "-md5", std::string(32, 'g')}, false},
        ArgumentsCase{"no target", {"-pkg", "/p.deb", "-md5", kMd5}, false},
        ArgumentsCase{"unknown target", {"-pkg", "/p.deb", "-target", "/tmp", "-md5", kMd5}, false},
        ArgumentsCase{"relative package", {"-pkg", "p.deb", "-target", "/", "-md5", kMd5}, false},
        ArgumentsCase{"unknown option", {"-pkg", "/p.deb", "-target", "/", "-md5", kMd5, "--force-all"}, false},
        ArgumentsCase{"option after pkg", {"-pkg", "-target", "/", "-md5", kMd5}, false}));

// The command itself: bad arguments end with 2, a link with 3, and dpkg is never looked up in PATH.
TEST(InstallerCommandTest, RefusesWithoutRunningADpkgFromPath) {
  TempFolder folder;
  writeFile(folder / "p.deb", kPackage);
  std::filesystem::create_symlink(folder / "p.deb", folder / "link.deb");
  // The fake's file is named "dpkg", so a search in PATH would find it.
  FakeDpkg fromPath(folder / "p.deb");
  // Copied before setenv, which may invalidate the pointer getenv returned. A null pointer can't
  // be made into a string, hence the check.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The fake's folder goes in front of the others, so it would be found before a real dpkg. The
  // installer started below inherits this PATH.
  setenv("PATH", (std::filesystem::path(fromPath.path()).parent_path().string() + ":" + path).c_str(), 1);
  std::string md5 = bytesMd5(kPackage);
  EXPECT_EQ(talv::desktop::spawnAndWait({ORVESSA_INSTALLER, "-pkg", (folder / "link.deb").string(), "-target",
                                         "LocalSystem", "-md5", md5}),
            kPackageRefused);
  // The package is a good one here; only -md5 is missing, so the arguments are refused before the
  // file matters.
  EXPECT_EQ(talv::desktop::spawnAndWait({ORVESSA_INSTALLER, "-pkg", (folder / "p.deb").string(), "-target", "/"}),
            kBadArguments);
  // The checks above are EXPECTs, so a failed one still gets here and later tests find the old
  // PATH.
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(fromPath.ran());
}

}  // namespace
}  // namespace orvessa::installer
