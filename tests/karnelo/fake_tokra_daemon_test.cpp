// The management frames of the fake daemon, read through the library's command object as later layers do.
#include "sim/karnelo/fake_tokra_daemon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "karnelo/TokraSocket.h"
#include "karnelo/TokraSocketAutoConnect.h"
#include "tests/karnelo/daemon_fixture.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FromHex;

struct FrameCase {
  const char* name;
  const char* request;
  const char* answer;  // without the status word
  Tokra::u32 sw;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
// instead of the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class ManagementFrame : public karnelo_test::DaemonTest, public ::testing::WithParamInterface<FrameCase> {
 protected:
  // Readers, presence, context and event are all in place before Start, so the first request
  // already sees them. The id 0x01020304 has four different bytes, which makes a wrong byte order
  // visible in the answers.
  void SetUp() override {
    DaemonTest::SetUp();
    daemon->SetReaders({3, 0x01020304}, false);
    daemon->SetPresent(3, true);
    daemon->SetPresent(0x01020304, false);
    daemon->SetContext(0xCAFE0001);
    // Only bytes 0 and 12 are set here. The answer expected in kEventAnswer also has 01000000 at
    // bytes 8 to 11, which the fake has to fill in itself.
    Bytes event(talv::sim::kEventRecordSize, 0);
    event[0] = 101;
    event[12] = 3;
    daemon->PushEvent(event);
    daemon->Start();
  }
};

std::string Hex(const Tokra::u8* data, Tokra::u32 length) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (Tokra::u32 i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

TEST_P(ManagementFrame, IsAnsweredAsClientsRelyOn) {
  const FrameCase& c = GetParam();
  const Bytes request = FromHex(c.request);
  Tokra::CTokraSocketIns socket;
  // Declared after the socket it points to, so it is destroyed first, while the socket still
  // exists.
  Tokra::CSlotAutoConnectAndLock scope(&socket, Tokra::TOKRA_MANAGEMENT_SLOT);
  EXPECT_EQ(socket.Execute(request.data(), static_cast<Tokra::u32>(request.size())), c.sw);
  EXPECT_EQ(Hex(socket.GetData(), socket.GetLength()), c.answer);
}

// The 332-byte record in hex: 0x65 is 101, 14 zeros end at byte 7, 01000000 fills bytes 8 to 11
// and 03 is byte 12. Those 13 bytes take 26 digits, hence 2 * 332 - 26 zeros for the rest. The
// header 04014C carries the length, as 0x014C is 332. The string has static storage because
// FrameCase keeps only its c_str() pointer.
const std::string kEventAnswer = [] {
  std::string record = "65" + std::string(14, '0') + "01000000" + "03" + std::string(2 * 332 - 26, '0');
  return "04014C" + record;
}();

// A request is a type byte, a two-byte big-endian length and that many bytes: 070002FFFF is type 7
// with two bytes. The device cases send a reader id big-endian (01020304), while the reader list
// returns the same id little-endian (04030201). The two event cases differ only in the last four
// bytes, the offset: 0 finds the single pushed event, 1 lies past it. malformed_length announces
// 0x00FF bytes but carries two.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManagementFrame,
    ::testing::Values(FrameCase{"context_start", "070002FFFF", "070004CAFE0001", 0x9000},
                      FrameCase{"reader_list_little_endian", "000002FFFF", "00000803000000" "04030201", 0x9000},
                      FrameCase{"device_present", "01000400000003", "01000101", 0x9000},
                      FrameCase{"device_absent", "01000401020304", "01000100", 0x9000},
                      FrameCase{"no_event_after_the_last", "040009000000000100000001", "080000", 0x9000},
                      FrameCase{"event_at_offset_zero", "040009000000000100000000", kEventAnswer.c_str(),
                                0x9000},
                      FrameCase{"malformed_length", "0700FFFFFF", "00000001FFFF", 0xFFFFFFFF},
                      FrameCase{"unknown_type", "090000", "00000001FFFF", 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

class FakeDaemon : public karnelo_test::DaemonTest {};

TEST_F(FakeDaemon, AppendedEventIsAnsweredAndKept) {
  daemon->Start();
  // Type 6 with length 0x014C, which is 332, so the record appended below has to be exactly that
  // long.
  Bytes frame = FromHex("06014C");
  Bytes record(talv::sim::kEventRecordSize, 0);
  record[0] = 101;
  frame.insert(frame.end(), record.begin(), record.end());
  Tokra::CTokraSocketIns socket;
  Tokra::CSlotAutoConnectAndLock scope(&socket, Tokra::TOKRA_MANAGEMENT_SLOT);
  EXPECT_EQ(socket.Execute(frame.data(), static_cast<Tokra::u32>(frame.size())), 0x9000u);
  // Stops the test here when nothing was kept, since the next line reads element 0.
  ASSERT_EQ(daemon->AppendedEvents().size(), 1u);
  EXPECT_EQ(daemon->AppendedEvents()[0], record);
}

// Oversized answers have to reach the client whole, so only the lengths are compared: a three-byte
// header plus 11 readers of 4 bytes (44), then a header plus an event of 400 bytes, longer than
// the usual 332-byte record.
TEST_F(FakeDaemon, PlaysADaemonThatSendsTooMuch) {
  std::vector<uint32_t> many;
  for (uint32_t i = 1; i <= 11; ++i) many.push_back(i);
  daemon->SetReaders(many, false);
  daemon->PushEvent(Bytes(400, 0x11));
  daemon->Start();
  Tokra::CTokraSocketIns socket;
  Tokra::CSlotAutoConnectAndLock scope(&socket, Tokra::TOKRA_MANAGEMENT_SLOT);
  const Bytes readers = FromHex("000002FFFF");
  socket.Execute(readers.data(), 5);
  EXPECT_EQ(socket.GetLength(), 3u + 44u);
  const Bytes wait = FromHex("040009000000000100000000");
  socket.Execute(wait.data(), static_cast<Tokra::u32>(wait.size()));
  EXPECT_EQ(socket.GetLength(), 3u + 400u);
}

// The fake as a program: commands on standard input, answered line by line; it ends with its input.
TEST(FakeProgram, TakesCommandsFromStandardInput) {
  std::string folder = karnelo_test::MakeTempFolder();
  karnelo_test::UseSettings(folder, karnelo_test::kAnswerBoundMs);
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    // The child drops its copy of the writing end. If it kept it, its standard input would never
    // reach end of file and the program would not end when the parent closes its side.
    close(toChild[1]);
    close(fromChild[0]);
    execl(FAKE_DAEMON_PATH, FAKE_DAEMON_PATH, "--dir", folder.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, and 127 fails the exit status check below.
    _exit(127);
  }
  close(toChild[0]);
  // With the parent's copy of this end closed, a child that dies makes readLine return "<eof>"
  // instead of blocking for good.
  close(fromChild[1]);
  FILE* out = fdopen(fromChild[0], "r");
  auto readLine = [&] {
    char line[256] = {};
    return std::fgets(line, sizeof line, out) != nullptr ? std::string(line) : std::string("<eof>");
  };
  auto send = [&](const std::string& line) { ASSERT_EQ(write(toChild[1], line.data(), line.size()), (ssize_t)line.size()); };
  // Waiting for this line makes sure the program has started before a command is sent or a
  // connection is tried.
  EXPECT_EQ(readLine(), "ready\n");
  send("readers 5 6\n");
  EXPECT_EQ(readLine(), "ok\n");
  send("frobnicate\n");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(readLine().rfind("error ", 0), 0u);

  Tokra::CTokraSocketIns socket;
  {
    // The inner block ends the connection before the program's input is closed.
    Tokra::CSlotAutoConnectAndLock scope(&socket, Tokra::TOKRA_MANAGEMENT_SLOT);
    const Bytes readers = FromHex("000002FFFF");
    EXPECT_EQ(socket.Execute(readers.data(), 5), 0x9000u);
    EXPECT_EQ(Hex(socket.GetData(), socket.GetLength()), "0000080500000006000000");
  }
  // End of input is what ends the program; without this close, waitpid would wait forever.
  close(toChild[1]);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(out);
  std::filesystem::remove_all(folder);
}

TEST(FakeCommands, ScriptLinesDriveTheFake) {
  std::string folder = karnelo_test::MakeTempFolder();
  talv::sim::FakeTokraDaemon daemon(folder);
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {{"readers 1 2", true},         {"present 2 0", true},           {"context 7", true},
               {"event 650000", true},        {"answer 1 F0F6000000 9000", true}, {"fault 1 transport 8010002E", true},
               {"fault 0 delay 5", true},     {"fault 1 melt", false},         {"answer 1 F0F 9000", false},
               {"present 2", false},          {"# a comment", true},           {"frobnicate", false}};
  // ApplyCommand returns an empty text for an accepted line and a message otherwise. The refused
  // lines cover an unknown fault, hex with an odd number of digits (F0F), a missing argument and
  // an unknown command; a comment line is accepted.
  for (const Case& c : cases) EXPECT_EQ(talv::sim::ApplyCommand(daemon, c.line).empty(), c.ok) << c.line;
  std::filesystem::remove_all(folder);
}

}  // namespace
