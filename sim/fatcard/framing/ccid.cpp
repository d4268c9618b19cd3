#include "sim/fatcard/framing/ccid.h"

namespace sim::fatcard {

namespace {

constexpr uint8_t kXfrBlock = 0x6F, kPowerOn = 0x62, kPowerOff = 0x63, kGetSlotStatus = 0x65;
constexpr uint8_t kDataBlock = 0x80, kSlotStatus = 0x81;

Bytes message(uint8_t type, uint8_t sequence, ByteView data) {
    Bytes out{type};
    out.resize(5);
    setLe32(out.data() + 1, uint32_t(data.size()));
    out.push_back(0);         // slot
    out.push_back(sequence);
    out.push_back(0);         // status: command processed, card present and active
    out.push_back(0);         // error
    out.push_back(0);         // chain parameter: complete
    append(out, data);
    return out;
}

}  // namespace

bool CcidFraming::bulkOut(ByteView m) {
    if (m.size() < 10 || le32(m, 1) != m.size() - 10) return false;
    sequence_ = m[6];
    switch (m[0]) {
    case kXfrBlock:
        if (m.size() == 10) return false;  // continuation requests: answers are never chained here
        card_.submit(m.subspan(10));
        awaiting_ = Awaiting::Answer;
        return true;
    case kPowerOn: awaiting_ = Awaiting::Reset; return true;
    case kPowerOff:
    case kGetSlotStatus: awaiting_ = Awaiting::SlotStatus; return true;
    default: return false;
    }
}

Bytes CcidFraming::bulkIn(size_t maxLength) {
    Bytes out;
    switch (awaiting_) {
    case Awaiting::Nothing: return {};
    case Awaiting::Reset: out = message(kDataBlock, sequence_, card_.answerToReset()); break;
    case Awaiting::SlotStatus: out = message(kSlotStatus, sequence_, {}); break;
    case Awaiting::Answer: {
        ApduEngine::Collected c = card_.collect();
        out = message(kDataBlock, sequence_, c.busy ? Bytes{0x90, 0x60} : c.answer);
        break;
    }
    }
    awaiting_ = Awaiting::Nothing;
    if (out.size() > maxLength) out.resize(maxLength);
    return out;
}

}  // namespace sim::fatcard
