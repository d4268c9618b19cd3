/*
 * Wires one emulated token together and passes its transport calls to the APDU engine. Each of
 * these calls holds the card's lock while the engine works, so a control thread that holds lock()
 * keeps commands out until its change is done.
 */
#include "sim/gmcard/gm_card.h"

namespace sim::gmcard {

// Members are built in the order the header declares them: state_ must exist before sm_ and os_
// are made from it, and engine_ comes last because it is given the others. Reordering the
// declarations would break this.
GmCard::GmCard(GmCardState state)
    : state_(std::move(state)),
      sm_(state_.sm, [](size_t n) { return fatcard::crypto::randomBytes(n); }),
      os_(state_, [](size_t n) { return fatcard::crypto::randomBytes(n); }),
      engine_(os_, sm_, button_) {
    // Answers up to the 4,096 bytes the host receives go in one piece.
    engine_.maxAnswer = 4096;
}

void GmCard::submit(ByteView apdu) {
    std::lock_guard guard(mutex_);
    engine_.submit(apdu);
}

fatcard::ApduEngine::Collected GmCard::collect() {
    std::lock_guard guard(mutex_);
    return engine_.collect();
}

Bytes GmCard::transmit(ByteView apdu) {
    std::lock_guard guard(mutex_);
    return engine_.transmit(apdu);
}

Bytes GmCard::answerToReset() {
    std::lock_guard guard(mutex_);
    engine_.powerCycle();
    // T0 is 69: the 6 announces TB1 and TC1 (both 00 here), the 9 counts the historical bytes,
    // seven of text and two of hardware version. A longer text needs a new count.
    return Bytes{0x3B, 0x69, 0x00, 0x00, 'T', 'A', 'L', 'V', '-', 'G', 'M', state_.hwVersion[0], state_.hwVersion[1]};
}

bool GmCard::pending() {
    std::lock_guard guard(mutex_);
    return engine_.pending();
}

void GmCard::powerCycle() {
    std::lock_guard guard(mutex_);
    engine_.powerCycle();
}

}  // namespace sim::gmcard
