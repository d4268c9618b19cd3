// The card's command front: everything between one transport message and the card OS. It reassembles
// ENVELOPE chains, unwraps and wraps secure messaging, hands long answers out in pieces (6AA6 continuation or
// 61xx with GET RESPONSE), keeps the answer of an operation that waits for the button and hands it to the
// wait command, and applies the faults a test asks for. Transports call submit() and collect(); tests that
// speak raw APDUs call transmit().
#pragma once

#include "sim/fatcard/button.h"
#include "sim/fatcard/card_os.h"
#include "sim/fatcard/secure_messaging.h"

#include <optional>
#include <vector>

namespace sim::fatcard {

struct FaultRule {
    Bytes prefix;                     // matches commands starting with these bytes
    unsigned occurrence = 1;          // the n-th match (1-based); 0 = every match
    bool raw = false;                 // match the command as it arrives (before unwrapping) and answer plain
    std::optional<uint16_t> status;   // answer this status word instead of running the command
    std::optional<Bytes> answerData;  // answer these data bytes (with `status`, or 9000)
    std::optional<size_t> truncate;   // cut the answer (data and status word) to this many bytes
    unsigned seen = 0;
};

struct LoggedCommand {
    Bytes command;  // as the card OS saw it (unwrapped)
    bool wrapped = false;
    Response answer;
};

class ApduEngine {
public:
    enum class LongAnswers { Continuation, GetResponse };

    ApduEngine(CardOs& os, SecureMessaging& sm, Button& button) : os_(os), sm_(sm), button_(button) {}

    // One command from the transport. The wait command is never submitted: the transport only collects.
    void submit(ByteView apdu);
    struct Collected {
        bool busy = false;
        bool waitingForUser = false;  // busy because the button has not been answered
        Bytes answer;                 // data and status word
    };
    Collected collect();
    // submit + collect for tests: the wait command collects; a token waiting for its user answers 90F0.
    Bytes transmit(ByteView apdu);

    void powerCycle();
    bool pending() const { return pending_.has_value(); }

    // Knobs.
    uint16_t maxAnswer = 1024;      // longer answers are handed out in pieces
    LongAnswers longAnswers = LongAnswers::Continuation;
    unsigned busyCollects = 0;      // the next collects answer busy before the answer
    std::vector<FaultRule> faults;
    // The KOPR edition's key-press poll (80 38 02 P2 00 answers 6FF3 while waiting, the result then comes
    // with 80 38 03 00 00) instead of the answer of the waiting command.
    bool koprPolls = false;

    const std::vector<LoggedCommand>& log() const { return log_; }
    void clearLog() { log_.clear(); }
    // Logged commands that start with prefix (all commands for an empty prefix).
    size_t count(ByteView prefix = {}, std::optional<bool> wrapped = std::nullopt) const;

private:
    void process(ByteView apdu);
    void handle(ByteView apdu, bool wrapped);
    FaultRule* matchFault(ByteView apdu, bool raw);
    Bytes faultAnswer(const FaultRule& f, bool wrapped);
    void deliver(const Response& r);
    void nextPiece(uint32_t le);
    Response finishPending(const Button::Decision& d);
    Response koprPoll();
    std::optional<Bytes> koprResult_;

    CardOs& os_;
    SecureMessaging& sm_;
    Button& button_;
    std::optional<Bytes> ready_;
    bool heldBehindBusy_ = false;  // ready_ waits behind busy answers
    Bytes envelope_;
    Bytes remainder_;
    uint16_t remainderStatus_ = 0;
    struct Waiting {
        PendingOperation operation;
        bool wrapped;
    };
    std::optional<Waiting> pending_;
    std::vector<LoggedCommand> log_;
};

}  // namespace sim::fatcard
