#include "app/gtk/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace orvessa::gtk {
namespace {

CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "orvessa");
  return parseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionsAndTheirValues) {
  CommandLine line = parse({"--resources", "/r", "--bank-host", "127.0.0.1:8443", "--screenshot", "/s.png",
                            "--screenshot-tab", "key", "--trace", "--no-status-item", "--self-check"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.options.resources, "/r");
  EXPECT_EQ(line.bankHost, "127.0.0.1:8443");
  EXPECT_EQ(line.options.screenshot, "/s.png");
  EXPECT_EQ(line.options.screenshotTab, "key");
  EXPECT_TRUE(line.options.trace);
  EXPECT_FALSE(line.options.statusItem);
  EXPECT_TRUE(line.selfCheck);
  EXPECT_FALSE(parse({}).bankHost) << "without the option the setting decides";
}

// Asking for help, in either spelling, wins over whatever follows it on the line.
TEST(CommandLineTest, HelpInEitherSpelling) {
  const std::vector<std::vector<const char*>> lines = {
      {"--help"}, {"-h"}, {"--help", "--bogus"}, {"--trace", "-h", "--screenshot-tab", "bogus"}};
  for (const auto& args : lines) {
    CommandLine line = parse(args);
    EXPECT_TRUE(line.help) << args.back();
    EXPECT_EQ(line.error, "") << args.back();
  }
}

// The usage reads as two columns: every option's text starts at column 20 (on the option's line or, after a long
// option, on the next one) and no line is much wider than a hundred columns.
TEST(CommandLineTest, UsageKeepsItsColumns) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  printUsage(out);
  std::fclose(out);
  std::string usage(text, size);
  std::free(text);
  constexpr size_t kColumn = 20;
  constexpr size_t kWidth = 105;
  std::istringstream lines(usage);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), kWidth) << line;
    // An option line; one without a gap after the option has its text on the next line.
    if (line.rfind("  -", 0) != 0 || line.find("  ", 2) == std::string::npos) continue;
    ASSERT_GT(line.size(), kColumn) << line;
    EXPECT_EQ(line[kColumn - 1], ' ') << line;
    EXPECT_NE(line[kColumn], ' ') << line;
  }
}

// A bad line is refused with the option named, before anything runs.
TEST(CommandLineTest, RefusalsNameTheOption) {
  struct RefusalCase {
    std::vector<const char*> args;
    const char* error;
  };
  const RefusalCase cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--trace", "-x"}, "unknown option -x"},
      {{"--bank-host"}, "--bank-host needs a value"},
      {{"--self-check", "--resources"}, "--resources needs a value"},
      {{"--screenshot"}, "--screenshot needs a value"},
      {{"--screenshot", "/s.png", "--screenshot-tab", "bogus"},
       "--screenshot-tab: the page has no tab 'bogus'; its tabs are system, key, components, settings"},
      {{"--screenshot", "/s.png", "--screenshot-tab", "Key"},
       "--screenshot-tab: the page has no tab 'Key'; its tabs are system, key, components, settings"},
      {{"--screenshot-tab", "key"}, "--screenshot-tab needs --screenshot FILE"},
      {{"--bank-host", "https://bank.example"},
       "--bank-host: 'https://bank.example' is an address; name the host alone (and a port: host:port), without "
       "https://"},
  };
  for (const RefusalCase& c : cases) EXPECT_EQ(parse(c.args).error, c.error);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = refuseCommandLine("unknown option --bogus");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "orvessa: unknown option --bogus\n(orvessa --help describes the options)\n");
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace orvessa::gtk
