#include "platform/desktop/url_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/desktop/spawn.h"
#include "tests/support/temp_folder.h"

namespace talv::desktop {
namespace {

struct UrlCase {
  const char* url;
  bool openable;
};
void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.url; }

class OpenableUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(OpenableUrlTest, OnlyAbsoluteUrlsWithoutSpaces) { EXPECT_EQ(isOpenableUrl(GetParam().url), GetParam().openable); }

INSTANTIATE_TEST_SUITE_P(Cases, OpenableUrlTest,
                         ::testing::Values(UrlCase{"https://ebank.talv.example/", true},
                                           UrlCase{"mailto:help@talv.example", true},
                                           UrlCase{"x-talv+1.a:b", true},
                                           UrlCase{"", false},
                                           UrlCase{"ebank.talv.example", false},
                                           UrlCase{"-https://a", false},
                                           UrlCase{"--help", false},
                                           UrlCase{"https:", false},
                                           UrlCase{"1http://a", false},
                                           UrlCase{"https://a b", false},
                                           UrlCase{"https://a\nb", false}));

// A fake opener that writes its arguments, one a line, to a file beside it. It writes a temporary file and
// renames it, so the record appears whole or not at all.
class FakeOpener {
 public:
  FakeOpener() {
    std::string record = (folder_ / "args").string();
    talv::testing::writeFile(script_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".part' && mv '" + record +
                                          ".part' '" + record + "'\n");
    chmod(script_.c_str(), 0700);
  }
  std::string program() const { return script_.string(); }
  // The opener runs on its own as a real process, so its start takes the kernel's time: the bound is
  // generous (a minute) and the wait ends as soon as the record is there.
  std::string recorded() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(folder_ / "args") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return talv::testing::readFile(folder_ / "args");
  }

 private:
  talv::testing::TempFolder folder_;
  std::filesystem::path script_ = folder_ / "opener";
};

TEST(UrlOpenerTest, PassesTheUrlAsOneArgument) {
  FakeOpener opener;
  ASSERT_TRUE(UrlOpener(opener.program()).open("https://ebank.talv.example/a?b=1;$(id)&c='d'"));
  EXPECT_EQ(opener.recorded(), "https://ebank.talv.example/a?b=1;$(id)&c='d'\n");
}

TEST(UrlOpenerTest, InvalidAddressOrMissingProgramOpensNothing) {
  FakeOpener opener;
  EXPECT_FALSE(UrlOpener(opener.program()).open(""));
  EXPECT_FALSE(UrlOpener(opener.program()).open("not a url"));
  EXPECT_FALSE(UrlOpener("/no/such/opener").open("https://ebank.talv.example/"));
}

TEST(UrlOpenerTest, OpensOnlyAbsoluteFilePaths) {
  FakeOpener opener;
  EXPECT_FALSE(UrlOpener(opener.program()).openFile("relative/update.deb"));
  EXPECT_FALSE(UrlOpener(opener.program()).openFile(""));
  ASSERT_TRUE(UrlOpener(opener.program()).openFile("/home/a b/Downloads/update.deb"));
  EXPECT_EQ(opener.recorded(), "/home/a b/Downloads/update.deb\n");
}

TEST(SpawnTest, OutputArrivesInBoundedPiecesWithTheExitStatus) {
  std::vector<size_t> pieces;
  auto onChunk = [&](std::string_view chunk) { pieces.push_back(chunk.size()); };
  EXPECT_EQ(spawnWithOutput({"/bin/sh", "-c", "head -c 2500 /dev/zero; exit 4"}, 1024, onChunk), 4);
  EXPECT_EQ(pieces, (std::vector<size_t>{1024, 1024, 452}));
  pieces.clear();
  EXPECT_EQ(spawnWithOutput({"/bin/true"}, 1024, onChunk), 0);
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(spawnWithOutput({"/no/such/program"}, 1024, onChunk), -1);
}

// With a receiver for standard error, the program's standard error arrives apart from its output; a program that
// fills the error pipe before it writes its output is not stalled.
TEST(SpawnTest, StandardErrorArrivesApart) {
  std::string output;
  std::string errors;
  auto onOutput = [&](std::string_view chunk) { output.append(chunk); };
  auto onErrors = [&](std::string_view chunk) { errors.append(chunk); };
  EXPECT_EQ(spawnWithOutput({"/bin/sh", "-c", "head -c 200000 /dev/zero | tr '\\0' e >&2; printf out; exit 2"},
                            1024, onOutput, onErrors),
            2);
  EXPECT_EQ(output, "out");
  EXPECT_EQ(errors, std::string(200000, 'e'));
  EXPECT_EQ(spawnWithOutput({"/no/such/program"}, 1024, onOutput, onErrors), -1);
}

TEST(SpawnTest, ArgumentsReachTheProgramUnchanged) {
  EXPECT_EQ(spawnAndWait({"/bin/sh", "-c", "[ \"$1\" = 'a b;c' ] && [ $# = 1 ]", "sh", "a b;c"}), 0);
  EXPECT_EQ(spawnAndWait({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(spawnAndWait({}), -1);
}

}  // namespace
}  // namespace talv::desktop
