// The device side of one USB interface of an emulated token, as the emulator host drives it: HID feature
// reports in and out, or bulk messages out and in. Framings implement it on top of a FatCard.
#pragma once

#include "sim/fatcard/bytes.h"

namespace sim::fatcard {

class HidFeatureInterface {
public:
    virtual ~HidFeatureInterface() = default;
    // SET_REPORT (feature): report[0] is the report id. false stalls the request.
    virtual bool setFeature(ByteView report) = 0;
    // GET_REPORT (feature): at most maxLength bytes, report id first.
    virtual Bytes getFeature(uint8_t reportId, size_t maxLength) = 0;
};

class BulkInterface {
public:
    virtual ~BulkInterface() = default;
    // A bulk-out transfer. false stalls the endpoint.
    virtual bool bulkOut(ByteView data) = 0;
    // A bulk-in transfer of at most maxLength bytes; empty when the device has nothing to send.
    virtual Bytes bulkIn(size_t maxLength) = 0;
};

}  // namespace sim::fatcard
