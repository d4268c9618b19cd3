// One emulated GM token: its state, card OS, secure messaging, APDU engine and button, behind one lock so a
// transport thread and a control thread can share it. The APDU engine and secure messaging are the Fat
// emulator's: chaining, continuation, the wait command and SM mode 4 work the same for both families.
#pragma once

#include "sim/fatcard/apdu_engine.h"
#include "sim/gmcard/gm_card_os.h"

#include <mutex>

namespace sim::gmcard {

class GmCard {
public:
    explicit GmCard(GmCardState state);
    GmCard(const GmCard&) = delete;
    GmCard& operator=(const GmCard&) = delete;

    // Transport side.
    void submit(ByteView apdu);
    fatcard::ApduEngine::Collected collect();
    Bytes transmit(ByteView apdu);
    Bytes answerToReset();
    bool pending();
    void powerCycle();

    // Control side. Callers that change knobs while a transport runs hold lock() around the change.
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }
    fatcard::ApduEngine& engine() { return engine_; }
    fatcard::Button& button() { return button_; }
    GmCardOs& os() { return os_; }
    fatcard::SecureMessaging& secureMessaging() { return sm_; }
    GmCardState& state() { return state_; }

private:
    std::recursive_mutex mutex_;
    GmCardState state_;
    fatcard::Button button_;
    fatcard::SecureMessaging sm_;
    GmCardOs os_;
    fatcard::ApduEngine engine_;
};

}  // namespace sim::gmcard
