// Card side of secure messaging: the SM2 key agreement that proves the token with a factory-certified key and
// hands the host a session id and SM4 key, then SM4-ECB unwrapping of 80 33 53 4D commands and wrapping of
// their answers.
#pragma once

#include "sim/fatcard/apdu.h"
#include "sim/fatcard/card_state.h"

#include <functional>
#include <optional>

namespace sim::fatcard {

struct SecureMessagingFaults {
    std::optional<uint16_t> agreementStatus;  // answer the agreement with this status word (6FF2 ...)
    bool versionPrefix = false;               // add a 4-byte key-version prefix: 316 bytes
    bool badFactorySignature = false;
    bool badTokenSignature = false;
};

class SecureMessaging {
public:
    using RandomSource = std::function<Bytes(size_t)>;
    SecureMessaging(const CardState& state, RandomSource random) : state_(state), random_(std::move(random)) {}

    static bool isAgreement(const Command& c) { return c.cla == 0x80 && c.ins == 0x33 && c.p1 == 0x4B && c.p2 == 0x4E; }
    static bool isWrapped(const Command& c) { return c.cla == 0x80 && c.ins == 0x33 && c.p1 == 0x53 && c.p2 == 0x4D; }

    Response agree(const Command& c);

    struct Unwrapped {
        std::optional<Bytes> apdu;
        uint16_t status = sw::Ok;  // why unwrapping failed
    };
    Unwrapped unwrap(const Command& c) const;
    Response wrap(const Response& plain) const;

    bool active() const { return active_; }
    void drop();
    ByteView sessionId() const { return sessionId_; }

    SecureMessagingFaults faults;

private:
    const CardState& state_;
    RandomSource random_;
    bool active_ = false;
    Bytes sessionId_;
    SecretBytes key_;
};

}  // namespace sim::fatcard
