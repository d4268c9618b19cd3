/*
 * Connects a FatCard to the emulator host in two ways: as a USB device that carries APDUs, and as
 * the target of text commands that steer the same card. An APDU goes through FatVirtualCard to the
 * card, and the host gets either the answer or a busy response and polls again. Plugging loads a
 * state file and shares the card between the device and a map keyed by session number, where later
 * commands find it. The map has its own mutex, while a control line runs under the card's lock.
 * The "fat" word works only after registerFatTokenCommands has run.
 */
#include "sim/fatcard/usb/fat_usb_token.h"

#include "sim/usbhost/control.h"
#include "sim/usbhost/card_device.h"
#include "sim/usbhost/framing_adapters.h"

#include <map>
#include <mutex>

#include <set>
#include <sstream>

namespace sim::fatcard {

using talv::usbhost::CardResponse;

// Submitting does not wait for the result: if the card is still busy, the answer is picked up by a
// later Poll, which goes through the same next().
CardResponse FatVirtualCard::Process(std::span<const uint8_t> apdu) {
    card_->submit(apdu);
    return next();
}

CardResponse FatVirtualCard::Poll() { return next(); }

CardResponse FatVirtualCard::next() {
    ApduEngine::Collected c = card_->collect();
    if (c.busy) return CardResponse::Busy(busyUnit, busyValue);
    CardResponse r = CardResponse::Ready(std::move(c.answer));
    // Asked after the answer has been collected, so the host learns whether the card still has
    // work pending behind a ready response.
    r.keepsWorking = card_->pending();
    return r;
}

std::optional<talv::usbhost::VirtualDevice> makeFatTokenDevice(std::shared_ptr<FatCard> card,
                                                               const std::string& interfaces, std::string* error,
                                                               uint16_t vid, uint16_t pid) {
    static constexpr talv::usbhost::CardDeviceKinds kinds{talv::usbhost::MakeZOzuvHidInterface, "fatscsi",
                                                          talv::usbhost::MakeFatScsiInterface};
    return talv::usbhost::MakeCardDevice(std::make_shared<FatVirtualCard>(card), kinds, interfaces, error, vid, pid);
}

// Words are split at white space, and a missing word leaves its string empty, so a bare "button"
// ends as an unknown action and a bare "save" as a usage error.
std::string runFatControl(FatCard& card, const std::string& line) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command;
    // Held in a named variable until the function returns, so the whole command runs under the
    // card's lock.
    auto guard = card.lock();
    if (command == "button") {
        words >> argument;
        Button& b = card.button();
        if (argument == "press") b.press();
        else if (argument == "refuse") b.refuse();
        else if (argument == "timeout") b.timeOut();
        else if (argument == "stay-busy") b.stayBusy();
        else if (argument == "auto") b.setMode(Button::Mode::AutoPress);
        else if (argument == "script") {
            std::string rest;
            std::getline(words, rest);
            auto steps = parseButtonScript(rest);
            // The script is parsed before the button is touched, so a bad one changes neither the
            // mode nor the queue.
            if (!steps) return "error bad button script";
            b.setMode(Button::Mode::Manual);
            b.queue(*steps);
        } else {
            return "error unknown button action " + argument;
        }
        return "ok";
    }
    if (command == "fault") {
        // fault <prefix hex> <status hex> [n] [data=<hex>] [truncate=<bytes>] [raw]
        const char* usage = "error usage: fault <prefix hex> <status hex> [n] [data=<hex>] [truncate=<n>] [raw]";
        std::string prefix, status, option;
        words >> prefix >> status;
        bool ok1 = true, ok2 = true;
        FaultRule rule;
        rule.prefix = fromHex(prefix, &ok1);
        Bytes s = fromHex(status, &ok2);
        // The prefix needs at least one byte and the status exactly two: "fault 80 6A82" gives the
        // prefix 80 and the status 0x6A82. A missing status is an empty string and fails the size
        // test.
        if (!ok1 || !ok2 || rule.prefix.empty() || s.size() != 2) return usage;
        rule.status = be16(s, 0);
        // The options may come in any order. The rule joins the engine's list only after the last
        // one has parsed, so a bad option adds nothing.
        while (words >> option) {
            char* end = nullptr;
            if (option == "raw") {
                rule.raw = true;
            } else if (option.rfind("data=", 0) == 0) {
                bool ok = true;
                rule.answerData = fromHex(option.substr(5), &ok);
                if (!ok) return usage;
            } else if (option.rfind("truncate=", 0) == 0) {
                // The 9 skips "truncate="; strtoul leaves end at the first character it cannot
                // use, so "truncate=4x" is refused.
                rule.truncate = std::strtoul(option.c_str() + 9, &end, 10);
                if (*end) return usage;
            } else {
                // A word that is none of the named options must be the occurrence number: "2" is
                // taken, "2x" gives the usage line.
                rule.occurrence = unsigned(std::strtoul(option.c_str(), &end, 10));
                if (option.empty() || *end) return usage;
            }
        }
        card.engine().faults.push_back(std::move(rule));
        return "ok";
    }
    if (command == "clear-faults") {
        card.engine().faults.clear();
        return "ok";
    }
    if (command == "power-cycle") {
        card.powerCycle();
        return "ok";
    }
    if (command == "save") {
        words >> argument;
        if (argument.empty()) return "error usage: save <state file>";
        return card.save(argument) ? "ok" : "error cannot write " + argument;
    }
    if (command == "log") {
        std::string out = "ok";
        // Each entry starts with its own line break, so an empty log answers just "ok".
        for (const LoggedCommand& l : card.engine().log()) {
            out += '\n';
            out += (l.wrapped ? "sm " : "plain ");
            // PIN and key material never leaves in a log: only the command header is shown.
            out += toHex(ByteView(l.command).first(std::min<size_t>(5, l.command.size())));
            // The status word is split high byte first, so 0x9000 prints as 9000.
            out += " -> " + toHex(Bytes{uint8_t(l.answer.sw >> 8), uint8_t(l.answer.sw)});
        }
        return out;
    }
    return "error unknown command " + command;
}

namespace {

// Guards the map of plugged tokens, not the cards in it.
std::mutex g_tokensMutex;
std::map<uint64_t, std::shared_ptr<FatCard>>& pluggedTokens() {
    static std::map<uint64_t, std::shared_ptr<FatCard>> tokens;
    return tokens;
}

}  // namespace

std::string runFatHostCommand(talv::usbhost::UsbHost& host, const std::string& line) {
    std::istringstream words(line);
    std::string fat, target;
    words >> fat >> target;
    if (target == "plug") {
        std::string path, interfaces = "hid", error;
        // A failed extraction leaves the string as it was, so the interfaces stay "hid" when the
        // line names none.
        words >> path >> interfaces;
        CardState state;
        if (path.empty() || !state.load(path)) return "error cannot read token state " + path;
        auto card = std::make_shared<FatCard>(std::move(state));
        auto device = makeFatTokenDevice(card, interfaces, &error);
        if (!device) return "error " + error;
        // The session number is known only once the device is plugged, so the map entry has to
        // follow.
        uint64_t session = host.Plug(std::move(*device));
        std::lock_guard lock(g_tokensMutex);
        pluggedTokens()[session] = card;
        return "ok " + std::to_string(session);
    }
    char* end = nullptr;
    // Base 0 accepts decimal, 0x and leading-zero octal numbers: "0x10" means session 16.
    uint64_t session = std::strtoull(target.c_str(), &end, 0);
    if (target.empty() || *end != '\0') return "error usage: fat plug <state file> [<interfaces>] | fat <session> <command>";
    std::shared_ptr<FatCard> card;
    {
        // The lock covers only the lookup. The copied shared_ptr keeps the card alive while the
        // control line runs without the map's mutex.
        std::lock_guard lock(g_tokensMutex);
        auto it = pluggedTokens().find(session);
        if (it != pluggedTokens().end()) card = it->second;
    }
    if (!card) return "error no Fat token " + target;
    std::string rest;
    std::getline(words, rest);
    return runFatControl(*card, rest);
}

void registerFatTokenCommands() {
    talv::usbhost::RegisterControlExtension("fat", runFatHostCommand);
}

}  // namespace sim::fatcard
