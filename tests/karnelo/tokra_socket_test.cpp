/*
 * Drives the daemon socket client against a fake daemon: path building, the split of an answer
 * into data and status, broken exchanges, tracing and the connection's lifetime. The fixture
 * starts the daemon with one reader; a test then scripts an answer or injects a fault, connects
 * its socket through a scope object and runs commands on it. An answer that arrives whole comes
 * back as Execute's result, while a failed exchange is raised and read through CodeOf. Scripts and
 * faults must be in place before Execute, and timing settings before the connect.
 */
#include "karnelo/TokraSocket.h"

#include <gtest/gtest.h>

#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocketAutoConnect.h"
#include "tests/karnelo/daemon_fixture.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FakeTokraDaemon;
using talv::sim::Fault;
using talv::sim::FaultKind;
using talv::sim::FromHex;
using Tokra::CSlotAutoConnectAndLock;
using Tokra::CTokraSocketIns;

using karnelo_test::CodeOf;

TEST(SocketPath, NamesTheManagementAndSlotSockets) {
  // Slot 0 gets the path without a number; other slots append theirs after an underscore.
  struct Case {
    Tokra::u32 slot;
    const char* path;
  } cases[] = {{0, "/tmp/.KRN_TALV.sock"}, {3, "/tmp/.KRN_TALV_3.sock"}, {12, "/tmp/.KRN_TALV_12.sock"}};
  for (const Case& c : cases) {
    char path[Tokra::TOKRA_SOCKET_PATH_ROOM];
    ASSERT_TRUE(Tokra::BuildTokraSocketPath(path, sizeof path, "/tmp", c.slot));
    EXPECT_STREQ(path, c.path);
  }
  // The slot 0 path has 19 characters and needs 20 bytes with its terminator, so 16 bytes must be
  // refused rather than filled with a cut-off path.
  char small[16];
  EXPECT_FALSE(Tokra::BuildTokraSocketPath(small, sizeof small, "/tmp", 0));
}

class Transport : public karnelo_test::DaemonTest {
 protected:
  static constexpr Tokra::u32 kSlot = 1;
  void SetUp() override {
    DaemonTest::SetUp();
    daemon->SetReaders({kSlot});
    daemon->Start();
  }
};

// The connect itself raises here, in the scope's constructor, so the socket must still hold id 0,
// the value for no connection.
TEST_F(Transport, NoDaemonMeansNoReadersAndNothingSent) {
  daemon.reset();
  CTokraSocketIns socket;
  EXPECT_EQ(CodeOf([&] { CSlotAutoConnectAndLock scope(&socket, 0); }), Tokra::TOKRA_ERR_NO_READERS);
  EXPECT_EQ(socket.GetSocketID(), 0);
}

// Status words and the daemon's transport-error form, as Execute reads them.
struct AnswerCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the suite and
  // hold only letters, digits and underscores.
  const char* name;
  const char* answer;
  Tokra::u32 result;
  // Counts the data without the two status bytes: 8 bytes ending in 9000 give 6. The
  // transport-error form is the exception and keeps all 6 of its bytes.
  Tokra::u32 length;
  // For a status word this is 0xE0E00000 with the word in the low half, so 63C2 gives 0xE0E063C2.
  // In the transport-error form it is the first four bytes, high byte first.
  Tokra::u32 lastError;
};

// GoogleTest calls this to show the parameter in its messages, where it would otherwise dump the
// struct's raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ExecuteAnswer : public Transport, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ExecuteAnswer, SplitsDataStatusWordAndLastError) {
  const AnswerCase& c = GetParam();
  const Bytes command = FromHex("00A4000002A310");
  // An empty answer leaves the command unscripted, and the daemon then replies 6D00 by itself.
  if (*c.answer != '\0') daemon->ScriptAnswer(kSlot, command, FromHex(c.answer));
  CTokraSocketIns socket;
  CSlotAutoConnectAndLock scope(&socket, kSlot);
  EXPECT_EQ(socket.Execute(command.data(), static_cast<Tokra::u32>(command.size())), c.result);
  EXPECT_EQ(socket.GetLength(), c.length);
  EXPECT_EQ(socket.GetLastError(), c.lastError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteAnswer,
    ::testing::Values(AnswerCase{"status_only", "9000", 0x9000, 0, 0xE0E09000},
                      AnswerCase{"data_and_status", "0102030405069000", 0x9000, 6, 0xE0E09000},
                      AnswerCase{"wrong_pin", "63C2", 0x63C2, 0, 0xE0E063C2},
                      AnswerCase{"wait_for_button", "9001", 0x9001, 0, 0xE0E09001},
                      AnswerCase{"transport_error_form", "8010002EFFFF", 0xFFFFFFFF, 6, 0x8010002E},
                      AnswerCase{"six_bytes_with_status", "01020304FF90", 0xFF90, 4, 0xE0E0FF90},
                      AnswerCase{"six_bytes_ending_ffff_look_like_data", "01020304FFFF", 0xFFFFFFFF, 6, 0x01020304},
                      AnswerCase{"unscripted_command", "", 0x6D00, 0, 0xE0E06D00}),
    [](const auto& info) { return std::string(info.param.name); });

// Exchanges the daemon breaks, and the code each one raises.
struct FaultCase {
  const char* name;
  Fault fault;
  // The code is raised, unlike the 0xFFFFFFFF of the transport-error form, which Execute returns
  // as its result.
  Tokra::u32 code;
  bool waitsForTheBound = false;  // only these run with the short bound; the others never wait for it
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ExecuteFault : public Transport, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ExecuteFault, RaisesATransportCode) {
  // Has to come before the scope below connects, or the socket would keep the longer bound.
  if (GetParam().waitsForTheBound) karnelo_test::UseSettings(folder, kShortBoundMs);
  daemon->InjectFault(kSlot, GetParam().fault);
  const Bytes command = FromHex("F0F6000000");
  CTokraSocketIns socket;
  CSlotAutoConnectAndLock scope(&socket, kSlot);
  EXPECT_EQ(CodeOf([&] { socket.Execute(command.data(), static_cast<Tokra::u32>(command.size())); }),
            GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteFault,
    ::testing::Values(FaultCase{"closed_after_request", {FaultKind::CloseAfterRequest}, 0xFFFFFFFF},
                      FaultCase{"one_byte_answer", {FaultKind::OneByte}, 0xFFFFFFFF},
                      FaultCase{"answer_never_comes", {FaultKind::NoAnswer}, 0xFFFFFFFE, true},
                      FaultCase{"answer_over_the_read_limit", {FaultKind::Oversized, 0, 0, 16385}, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted side of the limit: 16384 bytes pass, of which 2 are the status word, leaving 16382
// of data. One byte more is the oversized fault case above.
TEST_F(Transport, AnswerOfExactlyTheReadLimitIsAccepted) {
  daemon->InjectFault(kSlot, Fault{FaultKind::Oversized, 0, 0, 16384});
  const Bytes command = FromHex("00B0000000");
  CTokraSocketIns socket;
  CSlotAutoConnectAndLock scope(&socket, kSlot);
  EXPECT_EQ(socket.Execute(command.data(), static_cast<Tokra::u32>(command.size())), 0x9000u);
  EXPECT_EQ(socket.GetLength(), 16382u);
}

TEST_F(Transport, DelayedAnswerInsideTheBoundArrives) {
  daemon->InjectFault(kSlot, Fault{FaultKind::Delay, 0, 10, 0});
  // The space in the hex text does not count, so this matches the three-byte command below.
  daemon->ScriptAnswer(kSlot, FromHex("1111 00"), FromHex("00029000"));
  const Bytes command = FromHex("111100");
  CTokraSocketIns socket;
  CSlotAutoConnectAndLock scope(&socket, kSlot);
  EXPECT_EQ(socket.Execute(command.data(), 3), 0x9000u);
  Tokra::u8 data[2];
  ASSERT_TRUE(socket.GetData(data, 0, 2));
  EXPECT_EQ(data[1], 0x02);
}

TEST_F(Transport, OneConnectionPerOperationAndTheAnswerIsWipedAtItsEnd) {
  daemon->ScriptAnswer(kSlot, FromHex("F0F6000000"), FromHex("4B3351589000"));
  const Bytes command = FromHex("F0F6000000");
  CTokraSocketIns socket;
  {
    CSlotAutoConnectAndLock scope(&socket, kSlot);
    EXPECT_NE(socket.GetSocketID(), 0);
    EXPECT_EQ(socket.Execute(command.data(), 5), 0x9000u);
    EXPECT_EQ(socket.Execute(command.data(), 5), 0x9000u);
    EXPECT_EQ(socket.GetData()[0], 0x4B);
  }
  // Leaving the block ends the operation: the id returns to 0 and the answer buffer, which held 4B
  // first, reads as zero although the socket object lives on.
  EXPECT_EQ(socket.GetSocketID(), 0);
  EXPECT_EQ(socket.GetData()[0], 0x00);
  EXPECT_EQ(daemon->Requests(kSlot).size(), 2u);
}

TEST_F(Transport, CopiesFromTheAnswerAreCheckedAgainstItsLength) {
  daemon->ScriptAnswer(kSlot, FromHex("F0F6000000"), FromHex("0102039000"));
  CTokraSocketIns socket;
  CSlotAutoConnectAndLock scope(&socket, kSlot);
  const Bytes command = FromHex("F0F6000000");
  socket.Execute(command.data(), 5);
  // The filler shows which bytes a copy touched; the last one must survive, since the answer has
  // only 3 data bytes.
  Tokra::u8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(socket.GetData(out, 1, 2));
  // Offset 2 plus 2 bytes ends at 4, past the 3 available.
  EXPECT_FALSE(socket.GetData(out, 2, 2));
  // In 32 bits this offset plus 2 wraps round to 1, so a check on the plain sum would let it
  // through.
  EXPECT_FALSE(socket.GetData(out, 0xFFFFFFFF, 2));
  EXPECT_FALSE(socket.GetAllData(out, 2));
  EXPECT_TRUE(socket.GetAllData(out, 3));
  EXPECT_EQ(out[2], 0x03);
  EXPECT_EQ(out[3], 0xEE);
}

TEST_F(Transport, ExecuteWithoutAConnectionSendsNothing) {
  CTokraSocketIns socket;
  // Init alone opens no connection, so Execute has to raise instead of returning a status.
  socket.Init(kSlot);
  const Bytes command = FromHex("F0F6000000");
  EXPECT_EQ(CodeOf([&] { socket.Execute(command.data(), 5); }), Tokra::TOKRA_TRANSPORT_ERROR);
}

std::string g_trace;
// The text comes with its length and is appended by it, so no terminator is relied on.
void CaptureTrace(const char* text, size_t length) { g_trace.append(text, length); }

// Traces of exchanges show the command header and lengths, never the data that may hold a PIN or a key.
TEST_F(Transport, TracedExchangeWithholdsCommandAndAnswerData) {
  const Bytes verify = FromHex("0020000008313233343536373839");
  daemon->ScriptAnswer(kSlot, verify, FromHex("A1B2C3D4E5F69000"));
  g_trace.clear();
  LGN::SetTraceSink(CaptureTrace);
  LGN::SetTraceEnabled(true);
  {
    CTokraSocketIns socket;
    CSlotAutoConnectAndLock scope(&socket, kSlot);
    socket.Execute(verify.data(), static_cast<Tokra::u32>(verify.size()));
  }
  // Sink and switch are process-wide, so both are reset here to keep later tests out of this
  // capture.
  LGN::SetTraceEnabled(false);
  LGN::SetTraceSink(nullptr);
  EXPECT_NE(g_trace.find("00 20 00 00"), std::string::npos) << g_trace;
  EXPECT_NE(g_trace.find("(14 bytes, data withheld)"), std::string::npos);
  for (const char* secret : {"31 32", "33 34", "A1 B2", "A1B2"}) EXPECT_EQ(g_trace.find(secret), std::string::npos) << secret;
}

TEST_F(Transport, BorrowedConnectionIsNeverClosedByTheBorrower) {
  daemon->ScriptAnswer(kSlot, FromHex("FD00000000"), FromHex("9001"));
  CTokraSocketIns owner;
  CSlotAutoConnectAndLock scope(&owner, kSlot);
  const Bytes poll = FromHex("FD00000000");
  {
    // Built from an existing id, without a scope of its own. Its destructor runs at the end of the
    // block, and the owner's next command proves the connection is still open.
    CTokraSocketIns borrower(owner.GetSocketID());
    EXPECT_EQ(borrower.Execute(poll.data(), 5), 0x9001u);
  }
  EXPECT_EQ(owner.Execute(poll.data(), 5), 0x9001u);
}

TEST_F(Transport, ConnectionsOfOneSlotAreServedInTurnAndOtherSlotsMeanwhile) {
  daemon->SetReaders({kSlot, 2});
  const Bytes command = FromHex("F0F6000000");
  CTokraSocketIns first, second, other;
  CSlotAutoConnectAndLock holdFirst(&first, kSlot);
  EXPECT_EQ(first.Execute(command.data(), 5), 0x6D00u);
  karnelo_test::UseSettings(folder, kShortBoundMs);  // the bound is taken when a command object connects
  CSlotAutoConnectAndLock holdSecond(&second, kSlot);
  // Connecting a second time to the slot succeeds; it is the command that waits and runs into the
  // short bound, because the first connection is still held.
  EXPECT_EQ(CodeOf([&] { second.Execute(command.data(), 5); }), Tokra::TOKRA_TRANSPORT_NOT_READY);
  karnelo_test::UseSettings(folder, karnelo_test::kAnswerBoundMs);
  // Both connections to the first slot are still open at this point, so an answer here shows that
  // they do not hold up slot 2.
  CSlotAutoConnectAndLock holdOther(&other, 2);
  EXPECT_EQ(other.Execute(command.data(), 5), 0x6D00u);
}

}  // namespace
