// Command and response units as the card sees them: short and extended lengths, status words.
#pragma once

#include "sim/fatcard/bytes.h"

#include <optional>

namespace sim::fatcard {

namespace sw {
constexpr uint16_t Ok = 0x9000;
constexpr uint16_t WrongLength = 0x6700;
constexpr uint16_t SecurityNotSatisfied = 0x6982;
constexpr uint16_t PinBlocked = 0x6983;
constexpr uint16_t ConditionsNotSatisfied = 0x6985;
constexpr uint16_t WrongData = 0x6A80;
constexpr uint16_t FunctionNotSupported = 0x6A81;
constexpr uint16_t FileNotFound = 0x6A82;
constexpr uint16_t WrongP1P2 = 0x6A86;
constexpr uint16_t DataNotFound = 0x6A88;
constexpr uint16_t WrongOffset = 0x6B00;
constexpr uint16_t InsNotSupported = 0x6D00;
constexpr uint16_t ClaNotSupported = 0x6E00;
constexpr uint16_t NoPreciseDiagnosis = 0x6F00;
constexpr uint16_t MoreData = 0x6AA6;          // vendor continuation: fetch with 00 A6 00 00 08
constexpr uint16_t Busy = 0x9060;              // the token is still working (CCID)
constexpr uint16_t StillWaiting = 0x90F0;      // the user has not answered yet
constexpr uint16_t UserRefused = 0x6FF8;
constexpr uint16_t UserTimedOut = 0x6FF9;
constexpr uint16_t Retry = 0x6FFA;
constexpr uint16_t SessionLost = 0x6FFB;
}  // namespace sw

struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    uint32_t le = 0;  // 0x100 or 0x10000 for a zero Le
    bool extended = false;
};

// nullopt for a byte string that is no well-formed command unit.
std::optional<Command> parseCommand(ByteView apdu);

struct Response {
    Bytes data;
    uint16_t sw = sw::Ok;

    static Response status(uint16_t s) { return Response{{}, s}; }
    static Response ok(Bytes d) { return Response{std::move(d), sw::Ok}; }
    Bytes bytes() const {
        Bytes out = data;
        putBe16(out, sw);
        return out;
    }
};

// The 8-byte wait command FF FF FF FF + u32 milliseconds: collects the pending answer, never a card command.
inline bool isWaitCommand(ByteView apdu) {
    return apdu.size() == 8 && apdu[0] == 0xFF && apdu[1] == 0xFF && apdu[2] == 0xFF && apdu[3] == 0xFF;
}

}  // namespace sim::fatcard
