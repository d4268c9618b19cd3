// The command layer against the fake daemon and its emulated token: the configuration record, file reads
// and writes, device parameters and the management frames, with answers the daemon gets wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraSocket.h"
#include "karnelo/TokraSocketAutoConnect.h"
#include "tests/karnelo/daemon_fixture.h"

namespace {

using talv::sim::Bytes;
using talv::sim::Fault;
using talv::sim::FaultKind;
using talv::sim::FakeTokraToken;
using talv::sim::FromHex;
using namespace Tokra;

using karnelo_test::CodeOf;

// Runs the socket-level commands against a fake daemon in two ways: it checks what the caller gets
// back, and it compares the request bytes the daemon recorded. Slot 3 carries token commands and
// socket 0 the management frames. Tests pass an operation to On, which opens a connection for that
// one call and gives back 0 or the error code. State that must last between calls therefore lives
// in the emulated token, the daemon or the caller's own variables. The parameterised suite at the
// end builds on the same fixture, arranging one bad answer per case before running the operation.
class Commands : public karnelo_test::DaemonTest {
 protected:
  static constexpr u32 kSlot = 3;
  // The base SetUp has to run first, because daemon is used straight after it.
  void SetUp() override {
    DaemonTest::SetUp();
    // Later tests lean on these values. The label is 8 characters in a 32-byte field, the serial
    // fills its 16 bytes exactly, and 10 and 7 differ by the 3 used tries that show up in the
    // counter text.
    daemon->ConfigureToken(kSlot, [](FakeTokraToken& t) {
      t.SetLabel("Bank key");
      t.SetSerial("KRN1234567890ABC");
      t.SetPinStatus(true, 0x00, 10, 7);
      t.SetPinStatus(false, 0x01, 15, 15);
    });
    daemon->Start();
  }
  // Runs the operation on a connection to the slot (or the management socket), as the token layer does.
  u32 On(u32 slot, const std::function<void(CTokraSocketIns&)>& operation) {
    // The connection is declared after the socket it points to, so it is destroyed first, also
    // when the operation throws.
    return CodeOf([&] {
      CTokraSocketIns socket;
      CSlotAutoConnectAndLock connection(&socket, slot);
      operation(socket);
    });
  }
  // Needs at least one recorded request on that socket, as back() on an empty list is undefined.
  Bytes LastRequest(u32 socket) { return daemon->Requests(socket).back(); }
};

TEST_F(Commands, LoadConfigFillsTheRecordFromTheToken) {
  S_DEV_CONFIG config;
  config.Clear();
  ASSERT_EQ(On(kSlot, [&](CTokraSocketIns& s) { s.Tokra_LoadConfig(&config); }), 0u);
  // The text fields have fixed widths and no terminator, so each is compared with an explicit
  // length: 8 label characters plus 24 spaces make 32.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(config.bytes + devcfg::LABEL), 32),
            "Bank key" + std::string(24, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(config.bytes + devcfg::SERIAL), 16), "KRN1234567890ABC");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(config.bytes + devcfg::SERIAL_COPY), 16), "KRN1234567890ABC");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(config.bytes + devcfg::TOKEN_SERIAL), 16), "KRN1234567890ABC");
  // This field holds sixteen '0' characters, not zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(config.bytes + devcfg::ZERO_TEXT), 16), std::string(16, '0'));
  EXPECT_TRUE(config.ModelIs("4861"));
  EXPECT_EQ(config.bytes[devcfg::STATUS_A + 1], 10);
  EXPECT_EQ(config.bytes[devcfg::STATUS_A + 2], 7);
  EXPECT_EQ(config.bytes[devcfg::STATUS_B], 1);
  EXPECT_EQ(config.U32(devcfg::TOTAL_PUBLIC_MEMORY), 0x8000u);
  // Both 0x6000 bits are clear for the default token; the next test scripts a device file that
  // turns them on.
  EXPECT_EQ(config.U32(devcfg::FEATURES) & 0x6000, 0u);
}

TEST_F(Commands, FeatureSwitchOfTheDeviceFileAddsTheDigestBits) {
  // The command asks for 0x12 = 18 bytes, and the answer has exactly 18 before the status 9000.
  // Bytes 4 to 7 (34 37 32 35) are the ASCII model "4725" and byte 8 is the key pair count.
  daemon->ScriptAnswer(kSlot, FromHex("00B0000012"), FromHex("000000013437323508000200000000000000" "9000"));
  S_DEV_CONFIG config;
  config.Clear();
  ASSERT_EQ(On(kSlot, [&](CTokraSocketIns& s) { s.Tokra_LoadConfig(&config); }), 0u);
  EXPECT_TRUE(config.ModelIs("4725"));
  EXPECT_EQ(config.bytes[devcfg::KEY_PAIR_COUNT], 8);
  EXPECT_EQ(config.U32(devcfg::FEATURES), 0x6002u);
}

TEST_F(Commands, BinaryFilesUseShortAndExtendedLengths) {
  u8 data[300];
  // A length of 18 fits the one-byte form (12), while 300 = 0x012C needs the three-byte form 00 01
  // 2C.
  ASSERT_EQ(On(kSlot, [&](CTokraSocketIns& s) { s.Tokra_ReadBin(0xA311, 0, 18, data); }), 0u);
  EXPECT_EQ(LastRequest(kSlot), FromHex("00B0000012"));
  // SelectICFile hands back the status word, so it is compared inside the operation; On reports
  // only thrown codes.
  ASSERT_EQ(On(kSlot, [&](CTokraSocketIns& s) { EXPECT_EQ(s.SelectICFile(0, 0), 0x9000u); }), 0u);
  EXPECT_EQ(LastRequest(kSlot), FromHex("00A4000002A312"));  // file 0 is the store header
  ASSERT_EQ(On(kSlot, [&](CTokraSocketIns& s) { s.Tokra_ReadBin(0xA313, 0, 300, data); }), 0u);
  EXPECT_EQ(LastRequest(kSlot), FromHex("00B0000000012C"));

  // A long write is split into pieces that fit one command, and reads back whole.
  std::vector<u8> big(10000);
  // The pattern repeats every 256 bytes, so a piece stored at a wrong offset shows up unless the
  // shift is a multiple of 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7);
  std::vector<u8> back(big.size());
  ASSERT_EQ(On(kSlot, [&](CTokraSocketIns& s) {
              s.Tokra_UpdateBin(0xA313, 16, static_cast<u32>(big.size()), big.data());
              s.Tokra_ReadBin(0xA313, 16, static_cast<u32>(back.size()), back.data());
            }),
            0u);
  EXPECT_EQ(back, big);
  // The token's status 6A82 comes back in the low 16 bits, under 0xE0E0.
  EXPECT_EQ(On(kSlot, [&](CTokraSocketIns& s) { s.Tokra_ReadBin(0xBEEF, 0, 4, data); }), 0xE0E06A82u);
  // 0xFFF0 + 0x20 = 0x10010, which runs past what a 16-bit offset can reach.
  EXPECT_EQ(On(kSlot, [&](CTokraSocketIns& s) { s.Tokra_ReadBin(0xA313, 0xFFF0, 0x20, data); }),
            TOKRA_ERR_INVALID_PARAM);
}

// Device parameters: what goes to the token and what comes back.
TEST_F(Commands, DeviceParametersReadAndWriteTheToken) {
  S_DEV_CONFIG config;
  config.Clear();
  // Reloads the record before each parameter, so changes made to the token in between are seen. A
  // returned error is thrown, so On reports it in the same way as one thrown inside the call.
  auto param = [&](u32 id, void* buffer) {
    return On(kSlot, [&](CTokraSocketIns& s) {
      s.Tokra_LoadConfig(&config);
      u32 r = s.Tokra_DeviceParam(&config, id, buffer);
      if (r != 0) LGN::ThrowLgnException(r);
    });
  };
  // Forty digits, more than the label holds: the write goes to offset 4 with length 0x20, so only
  // the first 32 are sent.
  char label[41] = "0123456789012345678901234567890123456789";
  ASSERT_EQ(param(1, label), 0u);
  Bytes write = FromHex("00D6000420");
  write.insert(write.end(), label, label + 32);
  EXPECT_EQ(daemon->Requests(kSlot).end()[-1], write);
  u8 setting[2] = {};
  // Two different values, so mixing up parameters 23 and 24 would fail.
  daemon->ConfigureToken(kSlot, [](FakeTokraToken& t) { t.SetSettings(0x5A, 0xA5); });
  ASSERT_EQ(param(23, setting), 0u);
  EXPECT_EQ(setting[0], 0x5A);
  ASSERT_EQ(param(24, setting), 0u);
  EXPECT_EQ(setting[0], 0xA5);
  // Starts at 99 so that a call which leaves the word untouched cannot pass for the expected 0.
  u32 word = 99;
  ASSERT_EQ(param(100303, &word), 0u);
  EXPECT_EQ(word, 0u);  // model 4861
  ASSERT_EQ(param(100001, &word), 0u);
  EXPECT_EQ(word, 3u);  // capability bit set
  u8 keyUsage[52];
  // The fill shows that the buffer is zeroed from first to last byte even though the call is
  // refused.
  std::memset(keyUsage, 0xEE, sizeof keyUsage);
  EXPECT_EQ(param(31, keyUsage), TOKRA_ERR_NOT_SUPPORTED);
  EXPECT_EQ(keyUsage[0], 0);
  EXPECT_EQ(keyUsage[51], 0);
  u8 counters[20];
  ASSERT_EQ(param(18, counters), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(counters), 20), std::string(18, '0') + "12");  // 15 - 3 used
  u8 status[8] = {};
  ASSERT_EQ(param(5, status), 0u);
  EXPECT_EQ(status[2], 7);
  EXPECT_EQ(param(999, status), TOKRA_ERR_INVALID_PARAM);
  EXPECT_EQ(param(23, nullptr), TOKRA_ERR_INVALID_PARAM);

  // A fresh record proves that the label reached the token and not just the caller's copy.
  S_DEV_CONFIG after;
  after.Clear();
  ASSERT_EQ(On(kSlot, [&](CTokraSocketIns& s) { s.Tokra_LoadConfig(&after); }), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(after.bytes + devcfg::LABEL), 32), std::string(label, 32));
}

TEST_F(Commands, ManagementFramesReadTheDaemon) {
  daemon->SetContext(0x01020304);
  u32 context = 0;
  ASSERT_EQ(On(0, [&](CTokraSocketIns& s) { s.Tokra_ContextInit(&context); }), 0u);
  EXPECT_EQ(context, 0x01020304u);

  // More readers than the caller has room for: the room is honoured and the full count reported.
  std::vector<u32> many;
  // The ids run from 101 to 114, so the tenth and last one that fits is 110.
  for (u32 i = 1; i <= 14; ++i) many.push_back(100 + i);
  daemon->SetReaders(many, false);
  u32 ids[10 + 1];
  // A guard word just past the room given to the call.
  ids[10] = 0xDEADBEEF;
  u32 count = 10;
  ASSERT_EQ(On(0, [&](CTokraSocketIns& s) { s.Tokra_GetReaderList(ids, &count); }), 0u);
  // On return count is the total, not the number of ids stored, so a caller must not use it
  // unchecked as the bound for reading ids.
  EXPECT_EQ(count, 14u);
  EXPECT_EQ(ids[9], 110u);
  EXPECT_EQ(ids[10], 0xDEADBEEFu);

  TOKRA_EVENT_INFO record{};
  u32 offset = 0;
  u32 result = 0;
  // Having no event is a returned result, not a thrown error: On gives 0 and the code arrives in
  // result.
  ASSERT_EQ(On(0, [&](CTokraSocketIns& s) { result = s.Tokra_WaitForEvent(1, 30, &record, &offset); }), 0u);
  EXPECT_EQ(result, TOKRA_ERR_GENERAL);  // no event
  Bytes event(EVENT_INFO_SIZE, 0);
  event[0] = 101;
  daemon->PushEvent(event);
  ASSERT_EQ(On(0, [&](CTokraSocketIns& s) { result = s.Tokra_WaitForEvent(1, 30, &record, &offset); }), 0u);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(record.bytes[0], 101);
  EXPECT_EQ(offset, 1u);
  // Nine bytes follow the 09: the 30 as a big-endian word (1E), the one-byte 1, and the offset,
  // which was still 0 when the request was sent.
  EXPECT_EQ(LastRequest(0), FromHex("040009" "0000001E" "01" "00000000"));

  const TOKRA_EVENT_INFO sent = MakeEventInfo(101, kSlot);
  ASSERT_EQ(On(0, [&](CTokraSocketIns& s) { s.Tokra_AppendEventInfo(kSlot, &sent); }), 0u);
  ASSERT_EQ(daemon->AppendedEvents().size(), 1u);
  EXPECT_EQ(daemon->AppendedEvents()[0], Bytes(sent.bytes, sent.bytes + EVENT_INFO_SIZE));
}

// Answers that are wrong in form: each gives a clear code and nothing is read beyond the answer.
struct BadAnswer {
  // Also becomes the test's name suffix, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  u32 socket;                // kManagementSocket or the slot
  std::function<void(talv::sim::FakeTokraDaemon&)> script;
  std::function<void(CTokraSocketIns&)> operation;
  u32 code;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const BadAnswer& c, std::ostream* os) { *os << c.name; }

class BadAnswers : public Commands, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(BadAnswers, GiveAClearCode) {
  const BadAnswer& c = GetParam();
  // The answer must be in place before On sends its first request.
  c.script(*daemon);
  EXPECT_EQ(On(c.socket, c.operation), c.code);
}

// The operations in the case table write to these, so they need static storage. They are shared by
// the cases and not reset between them.
S_DEV_CONFIG g_scratch;
u32 g_ids[10];
u32 g_count = 10;
TOKRA_EVENT_INFO g_event;
u32 g_offset = 0;

auto LoadConfig = [](CTokraSocketIns& s) { s.Tokra_LoadConfig(&g_scratch); };
auto ReaderList = [](CTokraSocketIns& s) { s.Tokra_GetReaderList(g_ids, &g_count); };
auto WaitEvent = [](CTokraSocketIns& s) { s.Tokra_WaitForEvent(0, 0, &g_event, &g_offset); };
// Captures by copy because the returned function runs long after this call; the copied pointers
// refer to string literals, which last as long as the program.
auto Script = [](u32 slot, const char* command, const char* answer) {
  return [=](talv::sim::FakeTokraDaemon& d) { d.ScriptAnswer(slot, FromHex(command), FromHex(answer)); };
};
auto FaultOn = [](u32 socket, Fault fault) {
  return [=](talv::sim::FakeTokraDaemon& d) { d.InjectFault(socket, fault); };
};

// Token data of the wrong length gives TOKRA_ERR_INVALID_DATA, for instance 2 bytes where
// 10F6001004 asks for 4. Broken framing or a closed connection gives TOKRA_TRANSPORT_ERROR, and
// the daemon's own error 0x1234 comes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadAnswers,
    ::testing::Values(
        BadAnswer{"status_word_a_too_short", 3, Script(3, "10F6001004", "01029000"), LoadConfig,
                  TOKRA_ERR_INVALID_DATA},
        BadAnswer{"file_answer_shorter_than_asked", 3, Script(3, "00B0000012", "00019000"), LoadConfig,
                  TOKRA_ERR_INVALID_DATA},
        BadAnswer{"file_answer_longer_than_asked", 3,
                  Script(3, "00B0000012", "000000000000000000000000000000000000000000009000"), LoadConfig,
                  TOKRA_ERR_INVALID_DATA},
        BadAnswer{"device_information_refused", 3, Script(3, "F0F6000000", "6A82"), LoadConfig, 0xE0E06A82},
        BadAnswer{"daemon_transport_error", 3, FaultOn(3, {FaultKind::TransportError, 0x1234}), LoadConfig, 0x1234},
        BadAnswer{"daemon_closes_mid_operation", 3, FaultOn(3, {FaultKind::CloseAfterRequest}), LoadConfig,
                  TOKRA_TRANSPORT_ERROR},
        BadAnswer{"oversized_answer", 3, FaultOn(3, {FaultKind::Oversized, 0, 0, 20000}), LoadConfig,
                  TOKRA_TRANSPORT_ERROR},
        BadAnswer{"one_byte_answer", 3, FaultOn(3, {FaultKind::OneByte}), LoadConfig, TOKRA_TRANSPORT_ERROR},
        BadAnswer{"reader_list_without_header", 0, FaultOn(0, {FaultKind::OneByte}), ReaderList,
                  TOKRA_TRANSPORT_ERROR},
        BadAnswer{"event_longer_than_a_record", 0,
                  [](talv::sim::FakeTokraDaemon& d) { d.PushEvent(Bytes(EVENT_INFO_SIZE + 100, 1)); }, WaitEvent,
                  TOKRA_ERR_INVALID_DATA},
        BadAnswer{"event_shorter_than_a_record", 0,
                  [](talv::sim::FakeTokraDaemon& d) { d.PushEvent(Bytes(20, 1)); }, WaitEvent,
                  TOKRA_ERR_INVALID_DATA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, ContextAnswerWithoutItsValueIsRefused) {
  // The management socket has no scripts; a one-byte fault cuts the real answer instead.
  daemon->InjectFault(0, {FaultKind::OneByte});
  u32 context = 0;
  EXPECT_EQ(On(0, [&](CTokraSocketIns& s) { s.Tokra_ContextInit(&context); }), TOKRA_TRANSPORT_ERROR);
}

}  // namespace
