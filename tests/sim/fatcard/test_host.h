// The host side of the card tests: raw APDUs from hex, and a secure-messaging session agreed and used the
// way the library does it (with OpenSSL, through the emulator's crypto wrappers).
#pragma once

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"

#include <iterator>
#include <optional>
#include <string>

namespace sim::fatcard::testing {

Bytes hex(const std::string& text);

struct Answer {
    Bytes data;
    uint16_t sw = 0;
};

Answer split(const Bytes& raw);

// Shared token states: generating keys is slow under the sanitizers, so each is made once per test binary.
const CardState& sharedBlank();
const CardState& sharedReady();

class TestHost {
public:
    explicit TestHost(FatCard& card) : card_(card) {}

    Answer plain(const Bytes& apdu) { return split(card_.transmit(apdu)); }
    // Agreement in secure-messaging mode 3, 4, 5 or 6, checked the way the library checks it; false when the
    // token's answer does not check out.
    bool agree(int mode = 4);
    // Wraps, sends, unwraps: the inner answer. An outer status other than 9000 is returned as is.
    Answer wrapped(const Bytes& apdu);
    // Sends the wait command and unwraps its answer when the pending command was wrapped.
    Answer wait(bool wrappedSession = true);
    Bytes wrap(const Bytes& apdu) const;
    std::optional<Answer> unwrap(const Bytes& outer) const;

    // Verifies the user PIN with the 3DES scheme (GET CHALLENGE 16, then 80 82 00 01 08 C).
    Answer verifyUserPin(const std::string& pin, const Bytes& serial);

    Bytes sessionId;
    SecretBytes sessionKey;
    int mode = 4;
    // The timed modes' T of the next command. Copied from an array: GCC 12 takes a vector member initialised
    // from a brace list for one read before it is set (-Wmaybe-uninitialized, a false positive).
    static constexpr uint8_t kFirstTimeStamp[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    Bytes timeStamp = Bytes(std::begin(kFirstTimeStamp), std::end(kFirstTimeStamp));

private:
    bool agreeRsa(bool timed);
    bool agreeSm2(bool timed);
    FatCard& card_;
};

}  // namespace sim::fatcard::testing
