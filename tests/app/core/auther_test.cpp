// The administrator right against a fake authority on a private system bus (a dbus-daemon of the test, reached
// through DBUS_SYSTEM_BUS_ADDRESS), and the privileged runs with their progress calls.
#include "app/core/auther.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/app_core.h"
#include "sim/polkit/fake_authority.h"
#include "tests/app/core/main_queue.h"
#include "tests/app/core/recording_page.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

using ::testing::ElementsAre;
using talv::sim::FakePolkitAuthority;
using Behaviour = talv::sim::FakePolkitAuthority::Behaviour;
using namespace std::chrono_literals;

// Short bounds: nobody sits at the fake's prompt.
constexpr AuthorityBounds kBounds{2000ms, 300ms};

class AutherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private bus";
    useBus(bus.address());
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  void useBus(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }

  talv::testing::PrivateBus bus;
  testing::MainQueue mainQueue;
  testing::RecordingPage page;
  PkexecRunner runner{""};
  Auther auther{AutherOptions{kBounds, [this](std::function<void()> task) { mainQueue.post(std::move(task)); }},
                runner};
};

struct AuthorityCase {
  const char* name;
  Behaviour behaviour;
  const char* expectedAction;  // the action the fake grants
  bool granted;
};
void PrintTo(const AuthorityCase& c, std::ostream* out) { *out << c.name; }

class AuthorityAnswerTest : public AutherTest, public ::testing::WithParamInterface<AuthorityCase> {};

// The authority is asked for Orvessa's own action, for this process, with the prompt allowed; its answer decides.
TEST_P(AuthorityAnswerTest, FetchRightAsksForOrvessasActionWithThePromptAllowed) {
  const AuthorityCase& c = GetParam();
  FakePolkitAuthority authority(bus.address(), c.behaviour, c.expectedAction);
  ASSERT_TRUE(authority.ready());
  EXPECT_EQ(auther.fetchRight(), c.granted);
  auto questions = authority.questions(1, 0ms);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].action, kInstallerAction);
  EXPECT_EQ(questions[0].flags, 1u) << "user interaction allowed";
  EXPECT_EQ(questions[0].subjectKind, "unix-process");
  EXPECT_EQ(questions[0].pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(questions[0].startTime.has_value());
  EXPECT_EQ(questions[0].uid, static_cast<int32_t>(getuid()));
  EXPECT_TRUE(authority.withdrawals(0, 0ms).empty());
}

// The fake checks the subject as polkit does: a question for this process with another start time or another
// user is refused, so that a client sending a wrong subject fails the tests above.
TEST_F(AutherTest, TheFakeAuthorityRefusesAWrongSubject) {
  FakePolkitAuthority authority(bus.address(), Behaviour::grant, kInstallerAction);
  ASSERT_TRUE(authority.ready());
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(connection, nullptr);
  auto ask = [&](guint64 startTime, gint32 uid) {
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(getpid())));
    g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(startTime));
    g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(uid));
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
        g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, kInstallerAction, nullptr, 1u, ""),
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean granted = FALSE;
    if (reply) g_variant_get(reply, "((bb@a{ss}))", &granted, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    return granted == TRUE;
  };
  EXPECT_TRUE(auther.fetchRight()) << "this process, as the client describes it";
  const auto asked = authority.questions(1, 0ms);
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked[0].startTime && asked[0].uid);
  const guint64 startTime = *asked[0].startTime;
  const gint32 uid = *asked[0].uid;
  EXPECT_TRUE(ask(startTime, uid));
  EXPECT_FALSE(ask(startTime + 1, uid)) << "another start time: the pid was reused";
  EXPECT_FALSE(ask(startTime, uid + 1)) << "another user";
  g_object_unref(connection);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorityAnswerTest,
    ::testing::Values(AuthorityCase{"granted", Behaviour::grant, kInstallerAction, true},
                      AuthorityCase{"refused", Behaviour::refuse, kInstallerAction, false},
                      AuthorityCase{"another action granted", Behaviour::grant, "cn.talv.other", false}));

// An authority that never answers: the question is given up after its bound and withdrawn, so no prompt stays.
TEST_F(AutherTest, AuthorityThatNeverAnswersIsGivenUpAndTheQuestionWithdrawn) {
  FakePolkitAuthority authority(bus.address(), Behaviour::neverAnswer, kInstallerAction);
  ASSERT_TRUE(authority.ready());
  EXPECT_FALSE(auther.fetchRight());
  auto questions = authority.questions(1, 0ms);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_THAT(authority.withdrawals(1, 2s), ElementsAre(questions[0].cancellationId));
}

// No right without an authority: a bus without one, no bus at all, and a bus that never completes its handshake.
TEST_F(AutherTest, NoAuthorityNoBusOrADeadBusAnswerFalse) {
  EXPECT_FALSE(auther.fetchRight()) << "a bus without an authority";
  useBus(bus.nowhere());
  EXPECT_FALSE(auther.fetchRight()) << "no bus";
  for (bool queueFull : {false, true}) {
    talv::testing::DeadBus dead(queueFull);
    ASSERT_FALSE(dead.address().empty());
    useBus(dead.address());
    Auther quick{AutherOptions{{200ms, 200ms}, [](std::function<void()>) {}}, runner};
    EXPECT_FALSE(quick.fetchRight()) << (queueFull ? "listen queue full" : "never answers");
  }
}

// Start-up sends fetchRight before the page exists and goes on at once, while the authority has not answered.
TEST_F(AutherTest, StartUpGoesOnWhileTheAuthorityNeverAnswers) {
  FakePolkitAuthority authority(bus.address(), Behaviour::neverAnswer, kInstallerAction);
  ASSERT_TRUE(authority.ready());
  talv::testing::TempFolder resources;
  CoreOptions options;
  options.resources = resources.path();
  options.config.privilegeCommand = "";
  options.config.authorizationTimeoutSeconds = 1;  // a start that waited would see the question withdrawn
  options.postToMain = [this](std::function<void()> task) { mainQueue.post(std::move(task)); };
  options.runInBackground = [this](std::function<void()> task) { mainQueue.runInBackground(std::move(task)); };
  OrvessaCore core(options, page);
  core.fetchRightAtStart();
  EXPECT_TRUE(authority.withdrawals(0, 0ms).empty());
  ASSERT_EQ(authority.questions(1).size(), 1u) << "the right was asked for";
  EXPECT_TRUE(authority.withdrawals(0, 0ms).empty()) << "still waiting for the answer";
}

// Each piece of the tool's output has the page evaluate the progress call; the piece itself never reaches it.
TEST_F(AutherTest, ProgressCallPerPieceOfOutput) {
  auther.Set_jsStr(&page);
  struct Case {
    int bytes;
    std::string progress;
    testing::Calls calls;
  };
  const std::string call = "js_fix_call('safe')";
  for (const Case& c : {Case{2500, call, {call, call, call}}, Case{0, call, {}}, Case{10, "", {}}}) {
    EXPECT_TRUE(auther.executeCommandSynced("/bin/sh", {"-c", "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' o"},
                                            c.progress));
    ASSERT_TRUE(mainQueue.settle());
    EXPECT_EQ(page.take(), c.calls) << c.bytes << " bytes";
  }
  EXPECT_FALSE(auther.executeCommandSynced("/bin/sh", {"-c", "echo refused; exit 126"}, call));
  EXPECT_FALSE(auther.executeCommandSynced("/no/such/tool", {}, call));
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_THAT(page.take(), ElementsAre(call));
}

// At most 19 arguments: a longer list runs nothing rather than a shortened command.
TEST_F(AutherTest, MoreArgumentsThanTheLimitRunNothing) {
  talv::testing::TempFolder folder;
  const std::string ran = (folder / "ran").string();
  std::vector<std::string> args{"-c", "echo \"$#\" > \"$0\"", ran};
  while (args.size() < kMostToolArguments) args.push_back("a");
  EXPECT_TRUE(auther.executeCommandSynced("/bin/sh", args, ""));
  EXPECT_EQ(talv::testing::readFile(folder / "ran"), std::to_string(kMostToolArguments - 3) + "\n");
  std::filesystem::remove(folder / "ran");
  args.push_back("dropped");
  EXPECT_FALSE(auther.executeCommandSynced("/bin/sh", args, ""));
  EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
}

// The tool's output and its standard error (pkexec's, the installer's refusals) go to the log escaped: whatever
// it prints cannot stand in the log as a line of Orvessa's, nor reach the terminal raw.
TEST_F(AutherTest, ToolOutputCannotWriteALineOfItsOwn) {
  struct Case {
    std::string script;
    std::string log;
  } cases[] = {
      {"printf 'installing\\nFAKE: administrator right: granted\\n'",
       "installing\\x0AFAKE: administrator right: granted\\x0A\n"},
      {"printf 'refused: /tmp/a\\nFAKE: administrator right: granted\\033[2J\\n' >&2",
       "refused: /tmp/a\\x0AFAKE: administrator right: granted\\x1B[2J\\x0A\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(auther.executeCommandSynced("/bin/sh", {"-c", c.script}, ""));
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.script;
    EXPECT_EQ(log, c.log) << c.script;
  }
}

}  // namespace
}  // namespace orvessa
