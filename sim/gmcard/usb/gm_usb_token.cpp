#include "sim/gmcard/usb/gm_usb_token.h"

#include "sim/usbhost/control.h"
#include "sim/usbhost/card_device.h"
#include "sim/usbhost/framing_adapters.h"

#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace sim::gmcard {

using talv::usbhost::CardResponse;

namespace {

CardResponse Next(GmCard& card) {
    fatcard::ApduEngine::Collected c = card.collect();
    if (c.busy) return CardResponse::Busy();
    CardResponse r = CardResponse::Ready(std::move(c.answer));
    r.keepsWorking = card.pending();
    return r;
}

}  // namespace

CardResponse GmVirtualCard::Process(std::span<const uint8_t> apdu) {
    card_->submit(apdu);
    return Next(*card_);
}

CardResponse GmVirtualCard::Poll() { return Next(*card_); }

std::optional<talv::usbhost::VirtualDevice> makeGmTokenDevice(std::shared_ptr<GmCard> card,
                                                              const std::string& interfaces, std::string* error,
                                                              uint16_t vid, uint16_t pid) {
    static constexpr talv::usbhost::CardDeviceKinds kinds{talv::usbhost::MakeGmHidInterface, "gmscsi",
                                                          talv::usbhost::MakeGmScsiInterface};
    return talv::usbhost::MakeCardDevice(std::make_shared<GmVirtualCard>(card), kinds, interfaces, error, vid, pid);
}

std::string runGmControl(GmCard& card, const std::string& line) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    auto guard = card.lock();
    if (command == "power-cycle") {
        card.powerCycle();
        return "ok";
    }
    if (command == "finger" && (argument == "match" || argument == "nomatch")) {
        card.os().fingerprintMatches = argument == "match";
        return "ok";
    }
    if (command == "log") {
        std::string out = "ok";
        for (const fatcard::LoggedCommand& l : card.engine().log()) {
            // PIN and key material never leaves in a log: only the command header is shown.
            out += '\n';
            out += l.wrapped ? "sm " : "plain ";
            out += fatcard::toHex(ByteView(l.command).first(std::min<size_t>(5, l.command.size())));
            out += " -> " + fatcard::toHex(Bytes{uint8_t(l.answer.sw >> 8), uint8_t(l.answer.sw)});
        }
        return out;
    }
    return "error unknown command " + command;
}

namespace {

std::mutex g_tokensMutex;
std::map<uint64_t, std::shared_ptr<GmCard>>& pluggedTokens() {
    static std::map<uint64_t, std::shared_ptr<GmCard>> tokens;
    return tokens;
}

}  // namespace

std::string runGmHostCommand(talv::usbhost::UsbHost& host, const std::string& line) {
    std::istringstream words(line);
    std::string gm, target;
    words >> gm >> target;
    if (target == "plug") {
        std::string path, interfaces = "hid", error;
        words >> path >> interfaces;
        fatcard::CardState identity;
        if (path.empty() || !identity.load(path)) return "error cannot read token state " + path;
        GmTokenOptions options;
        options.factoryKey = identity.factorySmKey;
        options.serial = identity.serial;
        GmCardState state = readyGmToken(options);
        state.sm.tokenSmKey = identity.tokenSmKey;
        state.sm.factoryKeyVersion = identity.factoryKeyVersion;
        auto card = std::make_shared<GmCard>(std::move(state));
        auto device = makeGmTokenDevice(card, interfaces, &error);
        if (!device) return "error " + error;
        uint64_t session = host.Plug(std::move(*device));
        std::lock_guard lock(g_tokensMutex);
        pluggedTokens()[session] = card;
        return "ok " + std::to_string(session);
    }
    char* end = nullptr;
    uint64_t session = std::strtoull(target.c_str(), &end, 0);
    if (target.empty() || *end != '\0') return "error usage: gm plug <state file> [<interfaces>] | gm <session> <command>";
    std::shared_ptr<GmCard> card;
    {
        std::lock_guard lock(g_tokensMutex);
        auto it = pluggedTokens().find(session);
        if (it != pluggedTokens().end()) card = it->second;
    }
    if (!card) return "error no GM token " + target;
    std::string rest;
    std::getline(words, rest);
    return runGmControl(*card, rest);
}

void registerGmTokenCommands() { talv::usbhost::RegisterControlExtension("gm", runGmHostCommand); }

}  // namespace sim::gmcard
