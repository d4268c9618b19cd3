/*
 * Compares the answers about process, paths, locale and sleep blocking with what the system itself
 * reports through getpid, gettid, /proc and the filesystem. Several tests change state of the
 * whole process, such as environment variables, errno and the working directory. They therefore
 * set up what they depend on themselves and compare counters with an earlier reading. Path
 * functions return directories with a trailing slash and count the terminator in the buffer size.
 */
#include "common/runtime/qe_os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "common/runtime/idle_sleep.h"
#include "common/runtime/qe_result.h"

namespace {

TEST(QeOs, LanguageFromTheLocaleEnvironment) {
  struct Case {
    // Null means the variable is unset, which the loop keeps apart from a variable set to an empty
    // string.
    const char *language, *lcAll, *lcMessages, *lang;
    u32 code;
  };
  // The first non-empty variable decides, in the order of the columns. French in LC_ALL thus hides
  // Chinese in LC_MESSAGES and gives English, and an empty LANGUAGE falls through to LC_ALL. Of a
  // LANGUAGE list the first entry counts: "en:zh_CN" is English.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, QE_LANG_EN},
      {nullptr, nullptr, nullptr, "zh_CN.UTF-8", QE_LANG_ZH_CN},
      {nullptr, nullptr, nullptr, "zh_TW.UTF-8", QE_LANG_ZH_TW},
      {nullptr, nullptr, "zh_HK.UTF-8", "en_US.UTF-8", QE_LANG_ZH_TW},
      {nullptr, "fr_FR.UTF-8", "zh_CN.UTF-8", nullptr, QE_LANG_EN},
      {"zh_MO:en", "C", nullptr, nullptr, QE_LANG_ZH_TW},
      {"", "zh_CN.GB18030", nullptr, nullptr, QE_LANG_ZH_CN},
      {"zh-Hant-TW", nullptr, nullptr, nullptr, QE_LANG_ZH_TW},
      {"zh-Hans", nullptr, nullptr, nullptr, QE_LANG_ZH_CN},
      {"en:zh_CN", nullptr, nullptr, nullptr, QE_LANG_EN},
      {nullptr, nullptr, nullptr, "zh_SG.UTF-8", QE_LANG_EN},
  };
  // Must stay in the same order as values below, since both are indexed by i.
  const char *names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  for (const auto &c : cases) {
    const char *values[] = {c.language, c.lcAll, c.lcMessages, c.lang};
    for (int i = 0; i < 4; i++) {
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        // Unsetting matters as much as setting: a value from the previous row or the calling shell
        // could otherwise decide the result.
        unsetenv(names[i]);
      }
    }
    u32 code = 99;
    ASSERT_EQ(QeOsGetLanguage(&code), QE_OK);
    // Null pointers are replaced by "-" because streaming a null char pointer is undefined.
    EXPECT_EQ(code, c.code) << (c.language ? c.language : "-") << " " << (c.lcAll ? c.lcAll : "-") << " "
                            << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
  }
  EXPECT_EQ(QeOsGetLanguage(nullptr), QE_ERR_INVALID_PARAM);
}

TEST(QeOs, ProcessAnswers) {
  EXPECT_EQ(QeOsGetCurrentPid(), static_cast<u32>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<u64>(gettid()));
  // Set directly before the call, because GetLastError reads errno and a library call in between
  // could change it.
  errno = ENOENT;
  EXPECT_EQ(GetLastError(), static_cast<u32>(ENOENT));
  EXPECT_EQ(QeOsIs64Bit(), 1u);
  EXPECT_EQ(QeOsProcRunInRemoteSession(), 0u);
  EXPECT_EQ(QeOsProcRunInActiveSession(), 1u);
  u32 major = 0;
  QeOsGetVersionNumber(&major, nullptr, nullptr);
  EXPECT_GE(major, 3u);
}

TEST(QeOs, UuidText) {
  char a[40], b[40];
  QeGenUuid(a, sizeof a);
  QeGenUuid(b, sizeof b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << a;
  EXPECT_STRNE(a, b);
  // The text has 32 digits and 4 hyphens, so with its terminator it needs 37 bytes. At 36 the
  // whole buffer is cleared and no cut-off id is left behind.
  char shortBuf[36];
  std::fill(std::begin(shortBuf), std::end(shortBuf), 'x');
  QeGenUuid(shortBuf, sizeof shortBuf);
  EXPECT_EQ(std::string(shortBuf, sizeof shortBuf), std::string(sizeof shortBuf, '\0'));
}

TEST(QeOs, ExecutableAndCurrentPaths) {
  std::string exe = std::filesystem::canonical("/proc/self/exe");
  char out[1024];
  ASSERT_EQ(QeOsGetExecutePath(out, sizeof out), QE_OK);
  EXPECT_EQ(out, exe);
  // The + 1 keeps the slash, which the directory answers below include.
  std::string dir = exe.substr(0, exe.rfind('/') + 1);
  ASSERT_EQ(QeOsGetCurrentPath(out, sizeof out), QE_OK);
  EXPECT_EQ(out, dir);
  ASSERT_EQ(QeGetCurrentPath(out), QE_OK);
  EXPECT_EQ(out, dir);
  // size() leaves out the terminator, so this buffer is exactly one byte short.
  EXPECT_EQ(QeOsGetExecutePath(out, static_cast<u32>(exe.size())), QE_ERR_BUFFER_TOO_SMALL);
}

TEST(QeOs, WorkingDirectory) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/qe_os_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Resolved first, since the working directory is reported without symbolic links and /tmp may be
  // one.
  std::string expected = std::string(std::filesystem::canonical(tmpl)) + "/";
  ASSERT_EQ(QeOsSetWorkingDir(tmpl), QE_OK);
  char out[1024];
  ASSERT_EQ(QeOsGetWorkingDir(out, sizeof out), QE_OK);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(QeOsGetWorkingDir(out, static_cast<u32>(expected.size())), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(QeOsGetWorkingDir(nullptr, 10), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeOsSetWorkingDir("/nonexistent/dir"), QE_ERR_INVALID_DATA);
  EXPECT_EQ(QeOsSetWorkingDir(nullptr), QE_ERR_INVALID_PARAM);
  // Leaves the directory before removing it; otherwise the process would keep a working directory
  // that no longer exists.
  ASSERT_EQ(QeOsSetWorkingDir("/"), QE_OK);
  rmdir(tmpl);
}

TEST(QeOs, IdleSleepActivityIsCounted) {
  qe::IdleSleepActivityCounts before = qe::CountIdleSleepActivities();
  void *token = BeginActivityIdleSystemSleepDisabled();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(qe::CountIdleSleepActivities().begun, before.begun + 1);
  EXPECT_EQ(qe::CountIdleSleepActivities().ended, before.ended);
  EndActivity(token);
  // Ending null is accepted and not counted, so ended rises by one for the two calls.
  EndActivity(nullptr);
  EXPECT_EQ(qe::CountIdleSleepActivities().ended, before.ended + 1);
}

}  // namespace
