/*
 * Takes one command through submit() and leaves its answer in ready_, from where collect() moves
 * it out. submit() itself settles faults on the raw bytes, fetches of further pieces and ENVELOPE
 * chains; other commands go through process(), which unwraps them if needed, and handle(), which
 * asks the card OS and logs. deliver() cuts a long answer and keeps its tail in remainder_ for
 * nextPiece(). An operation waiting for the user sits in pending_, and collect() polls the button
 * for it once ready_ is empty.
 */
#include "sim/fatcard/apdu_engine.h"

#include <algorithm>

namespace sim::fatcard {

namespace {

bool startsWith(ByteView apdu, ByteView prefix) {
    return apdu.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), apdu.begin());
}

bool keepsWaiting(uint16_t status) {
    // 90E0-90EA: a fingerprint sensor's progress while the finger is still being read.
    return status == 0x9082 || status == 0x908D || status == 0x9088 || status == 0x9089 ||
           (status >= 0x90E0 && status <= 0x90EA);
}

}  // namespace

void ApduEngine::submit(ByteView apdu) {
    // GET RESPONSE while the token is busy (CCID polls this way) collects; it must not drop the answer.
    if (apdu.size() == 5 && apdu[0] == 0x00 && apdu[1] == 0xC0 && apdu[2] == 0 && apdu[3] == 0 &&
        (pending_ || (ready_ && heldBehindBusy_)))
        return;
    ready_.reset();
    // pending_ stays as it is, so the collect() that follows a wait command finds ready_ empty and
    // polls the button.
    if (isWaitCommand(apdu)) return;
    auto command = parseCommand(apdu);
    if (!command) {
        ready_ = Response::status(sw::WrongLength).bytes();
        return;
    }
    // Raw faults are matched before any chaining, so each ENVELOPE part or fetch of a further
    // piece counts as a match of its own.
    if (FaultRule* f = matchFault(apdu, true)) {
        ready_ = faultAnswer(*f, false);
        return;
    }
    const Command& c = *command;
    if (c.cla == 0x00 && c.ins == 0xA6 && c.p1 == 0 && c.p2 == 0) {
        if (remainder_.empty() && remainderStatus_ == 0) ready_ = Response::status(sw::ConditionsNotSatisfied).bytes();
        else nextPiece(c.hasLe ? c.le : 0x100);
        return;
    }
    if (c.cla == 0x00 && c.ins == 0xC0 && c.p1 == 0 && c.p2 == 0) {
        // GET RESPONSE: the next piece of a long answer, or (CCID) a poll of an operation waiting for the user.
        if (pending_) return;
        if (remainder_.empty() && remainderStatus_ == 0) ready_ = Response::status(sw::ConditionsNotSatisfied).bytes();
        else nextPiece(c.hasLe ? c.le : 0x100);
        return;
    }
    // A command that gets this far is no fetch, so the rest of an earlier long answer is given up.
    remainder_.clear();
    remainderStatus_ = 0;
    if (c.cla == 0x00 && c.ins == 0xC2) {
        // Parts with data are gathered and acknowledged with 9000; an ENVELOPE without data ends
        // the chain and runs the whole.
        if (!c.data.empty()) {
            append(envelope_, c.data);
            ready_ = Response::status(sw::Ok).bytes();
            return;
        }
        Bytes whole = std::move(envelope_);
        envelope_.clear();
        if (whole.empty()) {
            ready_ = Response::status(sw::WrongLength).bytes();
            return;
        }
        process(whole);
        return;
    }
    envelope_.clear();
    process(apdu);
}

void ApduEngine::process(ByteView apdu) {
    auto command = parseCommand(apdu);
    if (!command) {
        ready_ = Response::status(sw::WrongLength).bytes();
        return;
    }
    if (SecureMessaging::isAgreement(*command)) {
        log_.push_back({Bytes(apdu.begin(), apdu.end()), false, {}});
        Response r = sm_.agree(*command);
        log_.back().answer = r;
        deliver(r);
        return;
    }
    if (SecureMessaging::isWrapped(*command)) {
        auto inner = sm_.unwrap(*command);
        if (!inner.apdu) {
            deliver(Response::status(inner.status));
            return;
        }
        handle(*inner.apdu, true);
        OPENSSL_cleanse(inner.apdu->data(), inner.apdu->size());
        return;
    }
    handle(apdu, false);
}

// Logs the command in plain form, with its answer before wrapping. A matching fault stands in for
// the card OS and leaves pending_ untouched. The wrapped flag is stored with a waiting operation
// because a later collect() has to wrap the final answer in the same way.
void ApduEngine::handle(ByteView apdu, bool wrapped) {
    auto command = parseCommand(apdu);
    Response r;
    std::optional<PendingOperation> waiting;
    const FaultRule* fault = nullptr;
    if (!command) {
        r = Response::status(sw::WrongLength);
    } else if (FaultRule* f = matchFault(apdu, false)) {
        fault = f;
        r = Response{f->answerData.value_or(Bytes{}), f->status.value_or(sw::Ok)};
    } else if (koprPolls && command->cla == 0x80 && command->ins == 0x38 && command->p1 == 0x03 && koprResult_) {
        r = Response::ok(std::move(*koprResult_));
        // The result is handed out once; a second 80 38 03 goes on to the card OS.
        koprResult_.reset();
    } else if (command->cla == 0x80 && command->ins == 0x38 && command->p1 == 0x02) {
        // Cancel (P2 0) ends an operation that waits for the user; a non-zero P2 is a poll.
        if (command->p2 != 0 && koprPolls) {
            r = koprPoll();
        } else if (command->p2 != 0) {
            Collected c = collect();
            r = c.busy ? Response::status(sw::StillWaiting)
                       : Response{Bytes(c.answer.begin(), c.answer.end() - 2), be16(c.answer, c.answer.size() - 2)};
        } else {
            r = Response::status(pending_ ? sw::Ok : sw::Retry);
            pending_.reset();
        }
    } else {
        // A new command ends whatever was still waiting for the user.
        pending_.reset();
        Outcome o = os_.process(*command, wrapped);
        r = std::move(o.now);
        waiting = std::move(o.pending);
    }
    log_.push_back({Bytes(apdu.begin(), apdu.end()), wrapped, r});
    if (waiting) pending_ = Waiting{std::move(*waiting), wrapped};
    // Wrapping comes before cutting, so the pieces are parts of one wrapped answer rather than
    // wrapped one by one.
    deliver(wrapped ? sm_.wrap(r) : r);
    if (fault && fault->truncate && ready_ && ready_->size() > *fault->truncate) ready_->resize(*fault->truncate);
}

// Stops at the first rule that fires, so later rules do not count that command. With occurrence 2
// the first match makes seen 1 and the search goes on; the second makes it 2 and fires.
FaultRule* ApduEngine::matchFault(ByteView apdu, bool raw) {
    for (FaultRule& f : faults) {
        if (f.raw != raw || !startsWith(apdu, f.prefix)) continue;
        ++f.seen;
        if (f.occurrence == 0 || f.occurrence == f.seen) return &f;
    }
    return nullptr;
}

Bytes ApduEngine::faultAnswer(const FaultRule& f, bool) {
    Bytes out = Response{f.answerData.value_or(Bytes{}), f.status.value_or(sw::Ok)}.bytes();
    if (f.truncate && out.size() > *f.truncate) out.resize(*f.truncate);
    return out;
}

// With maxAnswer 1024, an answer of 1500 bytes leaves 476 in remainder_. GetResponse mode then
// reports 6100, as 256 or more does not fit the low byte; with 100 bytes left it reports 6164. The
// real status word waits in remainderStatus_.
void ApduEngine::deliver(const Response& r) {
    if (r.data.size() <= maxAnswer) {
        ready_ = r.bytes();
        return;
    }
    Bytes first(r.data.begin(), r.data.begin() + maxAnswer);
    remainder_.assign(r.data.begin() + maxAnswer, r.data.end());
    remainderStatus_ = r.sw;
    uint16_t more = longAnswers == LongAnswers::Continuation
                        ? sw::MoreData
                        : uint16_t(0x6100 | (remainder_.size() >= 256 ? 0 : remainder_.size()));
    ready_ = Response{std::move(first), more}.bytes();
}

// Continuation mode ignores le and hands out up to maxAnswer bytes. The last piece carries the
// saved status word; clearing remainderStatus_ with it makes another fetch answer 6985.
void ApduEngine::nextPiece(uint32_t le) {
    size_t limit = longAnswers == LongAnswers::Continuation ? maxAnswer : std::min<size_t>(le, maxAnswer);
    size_t n = std::min(limit, remainder_.size());
    Response piece{Bytes(remainder_.begin(), remainder_.begin() + long(n)), remainderStatus_};
    remainder_.erase(remainder_.begin(), remainder_.begin() + long(n));
    if (!remainder_.empty()) {
        piece.sw = longAnswers == LongAnswers::Continuation
                       ? sw::MoreData
                       : uint16_t(0x6100 | (remainder_.size() >= 256 ? 0 : remainder_.size()));
    } else {
        remainderStatus_ = 0;
    }
    ready_ = piece.bytes();
}

// pending_ must hold an operation. Press, Refuse and TimeOut end it, Renew keeps it, and Status
// keeps it only for the codes keepsWaiting() accepts.
Response ApduEngine::finishPending(const Button::Decision& d) {
    switch (d.action) {
    case UserAction::Press: {
        // The function being called lives inside pending_, so it must return before pending_ is
        // reset.
        Response r = pending_->operation.complete();
        pending_.reset();
        return r;
    }
    case UserAction::Refuse: pending_.reset(); return Response::status(sw::UserRefused);
    case UserAction::TimeOut: pending_.reset(); return Response::status(sw::UserTimedOut);
    case UserAction::Renew: return Response::status(d.status ? d.status : 0x9088);
    case UserAction::Status:
        if (!keepsWaiting(d.status)) pending_.reset();
        return Response::status(d.status);
    }
    return Response::status(sw::NoPreciseDiagnosis);
}

// The KOPR edition's poll: 6FF3 while the user has not answered; after a press 9000 and the result kept for
// 80 38 03; a refusal or time-out as its status.
Response ApduEngine::koprPoll() {
    if (!pending_) return Response::status(sw::ConditionsNotSatisfied);
    Button::Decision d = button_.poll();
    if (d.busy) return Response::status(0x6FF3);
    Response done = finishPending(d);
    // A renewed wait leaves here too, with its status and pending_ still set, so no result is
    // stored.
    if (done.sw != sw::Ok) return Response::status(done.sw);
    koprResult_ = std::move(done.data);
    return Response::status(sw::Ok);
}

// Looks at the busy count, then ready_, then the pending operation. The count comes first so that
// it can delay an answer that is already there. With none of them the answer is 6F00.
ApduEngine::Collected ApduEngine::collect() {
    if (busyCollects > 0) {
        --busyCollects;
        heldBehindBusy_ = true;
        return {true, false, {}};
    }
    heldBehindBusy_ = false;
    if (ready_) {
        Collected c{false, false, std::move(*ready_)};
        ready_.reset();
        return c;
    }
    if (pending_) {
        Button::Decision d = button_.poll();
        if (d.busy) return {true, true, {}};
        // Read before finishPending(), which may reset pending_.
        bool wrapped = pending_->wrapped;
        Response r = finishPending(d);
        log_.push_back({Bytes{0xFF, 0xFF, 0xFF, 0xFF}, wrapped, r});
        deliver(wrapped ? sm_.wrap(r) : r);
        Collected c{false, false, std::move(*ready_)};
        ready_.reset();
        return c;
    }
    return {false, false, Response::status(sw::NoPreciseDiagnosis).bytes()};
}

Bytes ApduEngine::transmit(ByteView apdu) {
    submit(apdu);
    // The loop ends because each busy round lowers busyCollects, and a busy answer from the button
    // returns at once.
    for (;;) {
        Collected c = collect();
        if (!c.busy) return c.answer;
        if (c.waitingForUser) return Response::status(sw::StillWaiting).bytes();
    }
}

void ApduEngine::powerCycle() {
    ready_.reset();
    envelope_.clear();
    remainder_.clear();
    remainderStatus_ = 0;
    pending_.reset();
    busyCollects = 0;
    sm_.drop();
    os_.powerCycle();
}

size_t ApduEngine::count(ByteView prefix, std::optional<bool> wrapped) const {
    return size_t(std::count_if(log_.begin(), log_.end(), [&](const LoggedCommand& l) {
        return startsWith(l.command, prefix) && (!wrapped || *wrapped == l.wrapped);
    }));
}

}  // namespace sim::fatcard
