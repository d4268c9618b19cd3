/*
 * Serialises the transport and control threads on one recursive mutex and forwards their calls to
 * the APDU engine or the card state. The constructor gives secure messaging and the card OS the
 * same random source, so their draws share one counter. The callbacks capture this object's
 * address, so it must stay where it was built.
 */
#include "sim/fatcard/fat_card.h"

namespace sim::fatcard {

FatCard::FatCard(CardState state)
    : state_(std::move(state)),
      sm_(state_, [this](size_t n) { return random(n); }),
      os_(state_, [this](size_t n) { return random(n); }),
      engine_(os_, sm_, button_) {
    engine_.maxAnswer = state_.maxAnswer;
}

// A zero seed takes real randomness.
Bytes FatCard::random(size_t n) {
    if (state_.randomSeed == 0) return crypto::randomBytes(n);
    // Reproducible bytes for tests that compare exchanges byte for byte: SHA-256(seed || counter) blocks.
    Bytes out;
    // A request for 40 bytes uses two 32-byte blocks and drops 24 bytes; the next call starts at a
    // fresh counter, so results depend on the sequence of requests.
    while (out.size() < n) {
        Bytes in;
        putBe32(in, uint32_t(state_.randomSeed >> 32));
        putBe32(in, uint32_t(state_.randomSeed));
        putBe32(in, uint32_t(randomCounter_ >> 32));
        putBe32(in, uint32_t(randomCounter_++));
        append(out, crypto::digest("SHA256", in));
    }
    out.resize(n);
    return out;
}

void FatCard::submit(ByteView apdu) {
    std::lock_guard guard(mutex_);
    engine_.submit(apdu);
}

ApduEngine::Collected FatCard::collect() {
    std::lock_guard guard(mutex_);
    return engine_.collect();
}

Bytes FatCard::transmit(ByteView apdu) {
    std::lock_guard guard(mutex_);
    return engine_.transmit(apdu);
}

Bytes FatCard::answerToReset() {
    std::lock_guard guard(mutex_);
    engine_.powerCycle();
    // Direct convention, TB1 and TC1 present, ten historical bytes naming the card OS and its version.
    Bytes atr{0x3B, 0x6A, 0x00, 0x00, 'T', 'A', 'L', 'V', '-', 'F', 'A', 'T'};
    // Eight characters and two version bytes make the ten that the low half of 0x6A announces.
    putBe16(atr, state_.cosVersion);
    return atr;
}

bool FatCard::pending() {
    std::lock_guard guard(mutex_);
    return engine_.pending();
}

void FatCard::powerCycle() {
    std::lock_guard guard(mutex_);
    engine_.powerCycle();
}

bool FatCard::save(const std::string& path) {
    std::lock_guard guard(mutex_);
    return state_.save(path);
}

}  // namespace sim::fatcard
