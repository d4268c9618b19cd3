// The card's command front: chaining, long answers, waits for the button and injected faults, driven with a
// scripted card OS so each rule is seen on its own.
#include "sim/fatcard/apdu_engine.h"
#include "tests/sim/fatcard/test_host.h"

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;
using testing::split;

// Runs the engine over a card OS that records every command reaching it and gives a canned answer,
// so a test can tell what the engine settled itself from what it passed down. Command bytes enter
// through transmit, or through submit and collect apart, and come back as data with a status word.
// INS 0x38 is the exception to the canned answer: it leaves an operation pending, which later wait
// commands resolve through the button. Tests set the answer, the button script or the engine's
// limits first and send commands afterwards.
class ScriptedOs : public CardOs {
public:
    Outcome process(const Command& c, bool) override {
        seen.push_back(c);
        if (c.ins == 0x38) {
            // Waits for the button; the press answers the signature bytes.
            return Outcome(Response::status(0x908C), PendingOperation{[] { return Response::ok(Bytes{0x51, 0x52}); }});
        }
        return Response::ok(answer);
    }
    void powerCycle() override {}
    std::vector<Command> seen;
    Bytes answer;
};

// The engine works on these very objects, so a test may change os.answer or queue button steps
// after construction and the next command sees it. They are declared before the engine because
// members are built in order of declaration. Each test gets its own state and engine, so no
// pending operation carries over to the next.
struct FatCardEngineFixture : ::testing::Test {
    CardState state = testing::sharedBlank();
    ScriptedOs os;
    SecureMessaging sm{state, crypto::randomBytes};
    Button button;
    ApduEngine engine{os, sm, button};
};

TEST(FatCardParseCommand, ShortAndExtendedForms) {
    struct Case { const char* apdu; bool ok; size_t data; bool hasLe; uint32_t le; };
    const Case cases[] = {
        {"80380200", true, 0, false, 0},
        {"00A4000002F001", true, 2, false, 0},
        {"0084000010", true, 0, true, 16},
        {"80CC0601" "00", true, 0, true, 256},
        {"80B00100000300", true, 0, true, 0x300},                 // extended Le
        {"0084000000" "0800", true, 0, true, 2048},
        {"80D6000000000311AABBCC", false, 0, false, 0},           // extended Lc 3, four bytes follow
        {"80D60000000003AABBCC", true, 3, false, 0},
        {"00A40000", true, 0, false, 0},
        {"00A400", false, 0, false, 0},
        {"00A4000003F001", false, 0, false, 0},                   // short Lc beyond the data
        {"8033534D00000001AA", false, 0, false, 0},               // extended Lc of 0
        {"8033534D0001", false, 0, false, 0},                     // extended length cut short
    };
    for (const Case& c : cases) {
        auto parsed = parseCommand(hex(c.apdu));
        ASSERT_EQ(parsed.has_value(), c.ok) << c.apdu;
        // A refused command has no value to look into; the assertion above has already ended the
        // test if the parser and the table disagree.
        if (!c.ok) continue;
        EXPECT_EQ(parsed->data.size(), c.data) << c.apdu;
        EXPECT_EQ(parsed->hasLe, c.hasLe) << c.apdu;
        EXPECT_EQ(parsed->le, c.le) << c.apdu;
    }
}

TEST_F(FatCardEngineFixture, EnvelopePiecesAreJoinedAndTheEmptyEnvelopeRunsTheCommand) {
    // A 300-byte extended command arrives as ENVELOPE pieces of 255 and 45 bytes and an empty ENVELOPE.
    Bytes command = hex("80D60000000125");
    command.resize(300, 0xAB);
    Bytes first = concat({hex("00C20000FF"), ByteView(command).first(255)});
    Bytes second = concat({hex("00C200002D"), ByteView(command).subspan(255)});
    os.answer = {0x01};
    EXPECT_EQ(split(engine.transmit(first)).sw, sw::Ok);
    EXPECT_EQ(split(engine.transmit(second)).sw, sw::Ok);
    // Both pieces were acknowledged by the engine alone; the OS must not see a command that is
    // still incomplete.
    EXPECT_TRUE(os.seen.empty());
    auto last = split(engine.transmit(hex("00C2000000")));
    EXPECT_EQ(last.data, Bytes{0x01});
    ASSERT_EQ(os.seen.size(), 1u);
    // The OS gets the inner command already parsed: 300 bytes less the seven of header and length,
    // with no trace of the envelopes.
    EXPECT_EQ(os.seen[0].data.size(), 293u);
}

TEST_F(FatCardEngineFixture, LongAnswersComeInPiecesWithContinuation) {
    // The mode for long answers stays at its default here, which is continuation by INS A6. With
    // 1024 bytes at a time, 2500 bytes come as 1024, 1024 and 452.
    engine.maxAnswer = 1024;
    os.answer.resize(2500);
    for (size_t i = 0; i < os.answer.size(); ++i) os.answer[i] = uint8_t(i);
    Bytes joined;
    auto a = split(engine.transmit(hex("80B0000000")));
    EXPECT_EQ(a.sw, sw::MoreData);
    EXPECT_EQ(a.data.size(), 1024u);
    joined = a.data;
    std::vector<size_t> sizes;
    while (a.sw == sw::MoreData) {
        // The Le of 8 in the continuation command does not limit the piece; the sizes below still
        // follow maxAnswer.
        a = split(engine.transmit(hex("00A6000008")));
        sizes.push_back(a.data.size());
        append(joined, a.data);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1024, 452}));
    EXPECT_EQ(a.sw, sw::Ok);
    EXPECT_EQ(joined, os.answer);
}

TEST_F(FatCardEngineFixture, LongAnswersWithGetResponse) {
    engine.maxAnswer = 256;
    engine.longAnswers = ApduEngine::LongAnswers::GetResponse;
    os.answer.assign(272, 0x5A);
    auto a = split(engine.transmit(hex("80B0000000")));
    // In this mode the low byte of the status word tells how much is left: 272 - 256 = 16, hence
    // 0x6110, and the host asks for those 0x10 bytes next.
    EXPECT_EQ(a.sw, 0x6110);
    EXPECT_EQ(a.data.size(), 256u);
    auto rest = split(engine.transmit(hex("00C0000010")));
    EXPECT_EQ(rest.sw, sw::Ok);
    EXPECT_EQ(rest.data.size(), 16u);
}

// Each wait command uses up one poll of the queued step, so a step with two busy polls gives
// 0x90F0 twice and its outcome on the third. Renew answers 0x9088 but keeps the operation pending,
// so the step after it decides. The button is shared by all cases: the polls listed must use up
// every queued step, or the rest would leak into the next case.
TEST_F(FatCardEngineFixture, ButtonOutcomes) {
    struct Case {
        const char* name;
        std::vector<ButtonStep> steps;
        std::vector<uint16_t> polls;  // status word of each wait command, in order
        Bytes finalData;
    };
    const Case cases[] = {
        {"press after two busy polls", {{2, UserAction::Press, 0}}, {0x90F0, 0x90F0, 0x9000}, {0x51, 0x52}},
        {"refuse", {{0, UserAction::Refuse, 0}}, {0x6FF8}, {}},
        {"time-out on the token", {{1, UserAction::TimeOut, 0}}, {0x90F0, 0x6FF9}, {}},
        {"renewed deadline, then press", {{0, UserAction::Renew, 0}, {0, UserAction::Press, 0}}, {0x9088, 0x9000},
         {0x51, 0x52}},
        {"wrong PIN entered on the token", {{0, UserAction::Status, 0x63C2}}, {0x63C2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        button.setMode(Button::Mode::Manual);
        for (const ButtonStep& s : c.steps) button.queue(s);
        EXPECT_EQ(split(engine.transmit(hex("8038010000"))).sw, 0x908C);
        testing::Answer last;
        for (uint16_t expected : c.polls) {
            // Read as a short command, its fifth byte 0x14 would claim 20 data bytes where only
            // three follow, so the engine has to recognise the wait command apart from ordinary
            // parsing.
            last = split(engine.transmit(hex("FFFFFFFF14050000")));
            EXPECT_EQ(last.sw, expected);
        }
        EXPECT_EQ(last.data, c.finalData);
        EXPECT_FALSE(engine.pending());
    }
}

TEST_F(FatCardEngineFixture, StayBusyUntilCancelled) {
    button.stayBusy();
    EXPECT_EQ(split(engine.transmit(hex("8038010000"))).sw, 0x908C);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(split(engine.transmit(hex("FFFFFFFF14050000"))).sw, sw::StillWaiting);
    // The scripted OS would answer any INS 0x38 with 0x908C, so Ok here shows that the engine
    // handles P1 = 02 as the cancellation itself.
    EXPECT_EQ(split(engine.transmit(hex("8038020000"))).sw, sw::Ok);
    EXPECT_FALSE(engine.pending());
    // Nothing left to cancel or collect.
    EXPECT_EQ(split(engine.transmit(hex("8038020000"))).sw, sw::Retry);
    EXPECT_EQ(split(engine.transmit(hex("FFFFFFFF14050000"))).sw, sw::NoPreciseDiagnosis);
}

TEST_F(FatCardEngineFixture, BusyTokenKeepsItsAnswerForGetResponsePolls) {
    os.answer = {0x77};
    engine.busyCollects = 3;
    engine.submit(hex("80B0000001"));
    // A GET RESPONSE sent while the token is busy must neither replace the first command nor lose
    // its answer; after three busy collects the fourth hands over 0x77.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(engine.collect().busy);
        engine.submit(hex("00C0000000"));  // a CCID host polls with GET RESPONSE
    }
    EXPECT_EQ(split(engine.collect().answer).data, Bytes{0x77});
}

TEST_F(FatCardEngineFixture, FaultsHitTheNthOccurrenceOnly) {
    os.answer = {0x01};
    engine.faults.push_back({hex("80B0"), 2, false, uint16_t(0x6FF2), std::nullopt, std::nullopt});
    engine.faults.push_back({hex("80CA"), 0, true, uint16_t(0x6FFA), std::nullopt, std::size_t(1)});
    EXPECT_EQ(split(engine.transmit(hex("80B0000001"))).sw, sw::Ok);
    EXPECT_EQ(split(engine.transmit(hex("80B0000001"))).sw, 0x6FF2);
    EXPECT_EQ(split(engine.transmit(hex("80B0000001"))).sw, sw::Ok);
    EXPECT_EQ(engine.transmit(hex("80CA000000")), Bytes{0x6F});  // truncated to one byte
    // Only the first and third 80B0 reached the OS; a command hit by either fault is answered
    // without being run.
    EXPECT_EQ(os.seen.size(), 2u);
}

TEST_F(FatCardEngineFixture, MalformedCommandsAnswerWrongLength) {
    for (const char* bad : {"00", "00A4000003F001", ""}) EXPECT_EQ(split(engine.transmit(hex(bad))).sw, sw::WrongLength);
    EXPECT_TRUE(os.seen.empty());
}

}  // namespace
}  // namespace sim::fatcard
