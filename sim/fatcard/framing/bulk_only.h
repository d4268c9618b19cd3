// USB mass storage, bulk-only transport, with the Fat vendor command blocks FF "QEKEY": 04 sends an APDU,
// C0 receives its answer (u16 length, data, status word) or a status frame while busy, 08 receives the answer
// to reset.
#pragma once

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/framing/device_interface.h"

namespace sim::fatcard {

class BulkOnlyFraming : public BulkInterface {
public:
    explicit BulkOnlyFraming(FatCard& card) : card_(card) {}
    bool bulkOut(ByteView data) override;
    Bytes bulkIn(size_t maxLength) override;

    uint8_t busyUnit = 3, busyValue = 20;

private:
    enum class Phase { Command, DataOut, DataIn, Status };
    Bytes statusWrapper(uint8_t status) const;

    FatCard& card_;
    Phase phase_ = Phase::Command;
    Bytes tag_;
    uint8_t operation_ = 0;
    uint32_t expected_ = 0;
    uint8_t status_ = 0;
};

}  // namespace sim::fatcard
