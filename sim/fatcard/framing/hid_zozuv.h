// The ZOzuv framing on HID feature reports: one frame per report, its length class in the report id, frame
// types plain (04), reset (08), key exchange (20) and link-encrypted (24), and status frames while the token
// is busy.
#pragma once

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/framing/device_interface.h"

#include <optional>

namespace sim::fatcard {

namespace zozuv {
// Frame length of a length class (0 for class 0).
size_t frameLength(uint8_t lengthClass);
// Smallest frame for a payload: its class and length.
std::pair<uint8_t, size_t> frameFor(size_t payload);
Bytes pack(uint8_t type, ByteView payload);
}  // namespace zozuv

class HidZozuvFraming : public HidFeatureInterface {
public:
    explicit HidZozuvFraming(FatCard& card) : card_(card) {}
    bool setFeature(ByteView report) override;
    Bytes getFeature(uint8_t reportId, size_t maxLength) override;

    // Busy status frame: time unit (3: 5 ms units, 2: seconds) and value the host sleeps before reading again.
    uint8_t busyUnit = 3, busyValue = 20;

private:
    bool linkCommand(ByteView payload);

    FatCard& card_;
    uint8_t lastType_ = 0x04;
    std::optional<Bytes> queued_;  // a reset or key-exchange answer
    Bytes linkSession_;
    SecretBytes linkKey_;
};

}  // namespace sim::fatcard
