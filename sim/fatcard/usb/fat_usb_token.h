// The Fat token on the emulator host: the card behind the host's framing adapters (ZOzuv HID, CCID, Fat
// mass storage), with VID 3C71 and PID D080, and the control lines that drive its button and state.
#pragma once

#include "sim/fatcard/fat_card.h"
#include "sim/usbhost/usb_host.h"
#include "sim/usbhost/virtual_card.h"

#include <memory>
#include <optional>
#include <string>

namespace sim::fatcard {

class FatVirtualCard : public talv::usbhost::VirtualCard {
public:
    explicit FatVirtualCard(std::shared_ptr<FatCard> card) : card_(std::move(card)) {}
    talv::usbhost::Bytes Reset() override { return card_->answerToReset(); }
    talv::usbhost::CardResponse Process(std::span<const uint8_t> apdu) override;
    talv::usbhost::CardResponse Poll() override;

    // Busy hint of status frames: unit 3 (5 ms) and value, so a waiting host reads again after 100 ms.
    uint8_t busyUnit = 3, busyValue = 20;

private:
    talv::usbhost::CardResponse next();
    std::shared_ptr<FatCard> card_;
};

// Interfaces joined by '+': "hid" (the shipped token), "ccid", "fatscsi" (not together with ccid: both use
// bulk endpoints 01 and 82). nullopt with a reason for an unknown, repeated or clashing name.
std::optional<talv::usbhost::VirtualDevice> makeFatTokenDevice(std::shared_ptr<FatCard> card,
                                                               const std::string& interfaces, std::string* error,
                                                               uint16_t vid = 0x3C71, uint16_t pid = 0xD080);

// One control line for a plugged token; the answer starts with "ok" or "error":
//   button press | refuse | timeout | stay-busy | auto | script <steps>   (steps as parseButtonScript)
//   fault <command prefix hex> <status word hex> [<n-th occurrence, 0 = every>]
//   clear-faults | power-cycle | save <state file> | log (commands as the card saw them, one a line)
std::string runFatControl(FatCard& card, const std::string& line);

// The "fat" commands of the emulator host's control interface:
//   fat plug <state file> [<interfaces>]     plugs a token loaded from a state file ("ok <session>")
//   fat <session> <control line>            runFatControl on that token
std::string runFatHostCommand(talv::usbhost::UsbHost& host, const std::string& line);
// Registers runFatHostCommand with the host's control interface.
void registerFatTokenCommands();

}  // namespace sim::fatcard
