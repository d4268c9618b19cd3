// The smart-card-reader framing on bulk pipes: PC_to_RDR_XfrBlock / IccPowerOn in, RDR_to_PC_DataBlock out.
// A token busy with its user answers 90 60, and the host asks again with GET RESPONSE.
#pragma once

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/framing/device_interface.h"

#include <deque>

namespace sim::fatcard {

class CcidFraming : public BulkInterface {
public:
    explicit CcidFraming(FatCard& card) : card_(card) {}
    bool bulkOut(ByteView message) override;
    Bytes bulkIn(size_t maxLength) override;

private:
    enum class Awaiting { Nothing, Answer, Reset, SlotStatus };
    FatCard& card_;
    Awaiting awaiting_ = Awaiting::Nothing;
    uint8_t sequence_ = 0;
};

}  // namespace sim::fatcard
