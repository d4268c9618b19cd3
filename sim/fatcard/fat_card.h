// One emulated Fat token: its state, card OS, secure messaging, APDU engine and button, behind one lock so a
// transport thread and a control thread can share it.
#pragma once

#include "sim/fatcard/apdu_engine.h"
#include "sim/fatcard/fat_card_os.h"

#include <mutex>

namespace sim::fatcard {

class FatCard {
public:
    explicit FatCard(CardState state);
    FatCard(const FatCard&) = delete;
    FatCard& operator=(const FatCard&) = delete;

    // Transport side.
    void submit(ByteView apdu);
    ApduEngine::Collected collect();
    Bytes transmit(ByteView apdu);
    Bytes answerToReset();
    // An operation waits for the user's button (the answer already given was its waiting status).
    bool pending();
    void powerCycle();

    // Control side. Callers that change knobs while a transport runs hold lock() around the change.
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }
    Button& button() { return button_; }
    ApduEngine& engine() { return engine_; }
    FatCardOs& os() { return os_; }
    SecureMessaging& secureMessaging() { return sm_; }
    CardState& state() { return state_; }
    bool save(const std::string& path);

private:
    Bytes random(size_t n);

    std::recursive_mutex mutex_;
    CardState state_;
    uint64_t randomCounter_ = 0;
    Button button_;
    SecureMessaging sm_;
    FatCardOs os_;
    ApduEngine engine_;
};

}  // namespace sim::fatcard
