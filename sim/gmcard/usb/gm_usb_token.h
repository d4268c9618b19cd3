// The GM token on the emulator host: the card behind the host's GM framing adapters (64-byte HID reports,
// CCID, GM mass storage), with VID 3C71 and PID C101, and the control lines that drive it.
#pragma once

#include "sim/gmcard/gm_card.h"
#include "sim/usbhost/usb_host.h"
#include "sim/usbhost/virtual_card.h"

#include <memory>
#include <optional>
#include <string>

namespace sim::gmcard {

class GmVirtualCard : public talv::usbhost::VirtualCard {
public:
    explicit GmVirtualCard(std::shared_ptr<GmCard> card) : card_(std::move(card)) {}
    talv::usbhost::Bytes Reset() override { return card_->answerToReset(); }
    talv::usbhost::CardResponse Process(std::span<const uint8_t> apdu) override;
    talv::usbhost::CardResponse Poll() override;

private:
    std::shared_ptr<GmCard> card_;
};

// Interfaces joined by '+': "hid" (the 64-byte GM framing), "ccid", "gmscsi" (not together with ccid).
// nullopt with a reason for an unknown, repeated or clashing name.
std::optional<talv::usbhost::VirtualDevice> makeGmTokenDevice(std::shared_ptr<GmCard> card,
                                                              const std::string& interfaces, std::string* error,
                                                              uint16_t vid = 0x3C71, uint16_t pid = 0xC101);

// One control line for a plugged token; the answer starts with "ok" or "error":
//   power-cycle | finger match | finger nomatch | log (command headers and status words only)
std::string runGmControl(GmCard& card, const std::string& line);

// The "gm" commands of the emulator host's control interface:
//   gm plug <Fat state file> [<interfaces>]   plugs a ready GM token whose secure-messaging identity and serial
//                                             come from the state file ("ok <session>")
//   gm <session> <control line>               runGmControl on that token
std::string runGmHostCommand(talv::usbhost::UsbHost& host, const std::string& line);
void registerGmTokenCommands();

}  // namespace sim::gmcard
