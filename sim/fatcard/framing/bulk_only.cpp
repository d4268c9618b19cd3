#include "sim/fatcard/framing/bulk_only.h"

#include <cstring>

namespace sim::fatcard {

namespace {
constexpr uint8_t kSend = 0x04, kReceive = 0xC0, kReset = 0x08;
}

bool BulkOnlyFraming::bulkOut(ByteView d) {
    if (phase_ == Phase::DataOut) {
        if (d.size() != expected_) {
            status_ = 1;
        } else {
            card_.submit(d);
            status_ = 0;
        }
        phase_ = Phase::Status;
        return true;
    }
    if (d.size() != 31 || std::memcmp(d.data(), "USBC", 4) != 0 || d[14] != 16) return false;
    tag_.assign(d.begin() + 4, d.begin() + 8);
    ByteView cb = d.subspan(15, 16);
    status_ = 0;
    if (cb[0] != 0xFF || std::memcmp(cb.data() + 1, "QEKEY", 5) != 0) {
        status_ = 1;  // not a command of this token: fail it in the status wrapper
        phase_ = Phase::Status;
        return true;
    }
    operation_ = cb[6];
    expected_ = le32(d, 8);
    switch (operation_) {
    case kSend:
        if (be16(cb, 7) != expected_ || expected_ == 0) { status_ = 1; phase_ = Phase::Status; return true; }
        phase_ = Phase::DataOut;
        return true;
    case kReceive:
    case kReset: phase_ = Phase::DataIn; return true;
    default: status_ = 1; phase_ = Phase::Status; return true;
    }
}

Bytes BulkOnlyFraming::statusWrapper(uint8_t status) const {
    Bytes w{'U', 'S', 'B', 'S'};
    append(w, tag_);
    w.resize(13, 0);
    w[12] = status;
    return w;
}

Bytes BulkOnlyFraming::bulkIn(size_t maxLength) {
    if (phase_ == Phase::Status) {
        phase_ = Phase::Command;
        return statusWrapper(status_);
    }
    if (phase_ != Phase::DataIn) return {};
    Bytes out;
    if (operation_ == kReset) {
        out = card_.answerToReset();
    } else {
        ApduEngine::Collected c = card_.collect();
        if (c.busy) {
            out = {0x01, 0x00, 0x00, 0x00, 0x00, busyUnit, busyValue, 0x60, 0x00, 0x00};
        } else {
            putBe16(out, uint32_t(c.answer.size()));
            append(out, c.answer);
        }
    }
    if (out.size() > std::min<size_t>(maxLength, expected_)) out.resize(std::min<size_t>(maxLength, expected_));
    phase_ = Phase::Status;
    return out;
}

}  // namespace sim::fatcard
