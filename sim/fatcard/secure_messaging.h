// Card side of secure messaging. Key agreement: SM2 (modes 4 and 6: the token's SM2 key certified by the
// factory SM2 key, session key SM4), RSA (modes 3 and 5: the token's RSA-1024 key certified by the factory
// RSA-1024 key with message recovery, session key two-key 3DES) or the legacy RSA agreement in two steps
// (mode 2: the same keys, the host signs its own key, session key two-key 3DES). Then 80 33 53 4D commands are
// unwrapped and their answers wrapped; the timed modes (5 and 6) add a time stamp and a 4-byte MAC to both.
#pragma once

#include "sim/fatcard/apdu.h"
#include "sim/fatcard/card_state.h"

#include <functional>
#include <optional>

namespace sim::fatcard {

struct SecureMessagingFaults {
    std::optional<uint16_t> agreementStatus;  // answer the agreement with this status word (6FF2 ...)
    bool versionPrefix = false;               // untimed SM2 agreement with the timed form's 4-byte prefix: 316 bytes
    bool badFactorySignature = false;
    bool badTokenSignature = false;
    bool staleTimeStamp = false;              // timed answers echo a time stamp other than the command's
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
    Unwrapped unwrap(const Command& c);
    Response wrap(const Response& plain) const;

    bool active() const { return active_; }
    // The mode of the current session (2 to 6), 0 without one.
    int mode() const { return active_ ? mode_ : 0; }
    void drop();
    ByteView sessionId() const { return sessionId_; }

    SecureMessagingFaults faults;

private:
    Response agreeSm2(ByteView request, bool timed);
    Response agreeRsa(ByteView request, bool timed);
    Response agreeLegacyFirst(ByteView request);
    Response agreeLegacySecond(ByteView request);
    void start(int mode, Bytes sessionId, const Bytes& key);
    size_t block() const { return mode_ == 2 || mode_ == 3 || mode_ == 5 ? 8 : 16; }
    bool timed() const { return mode_ == 5 || mode_ == 6; }
    Bytes mac(ByteView data) const;

    const CardState& state_;
    RandomSource random_;
    bool active_ = false;
    int mode_ = 0;
    Bytes sessionId_;
    SecretBytes key_;
    Bytes lastTime_;  // time stamp of the last timed command, echoed in its answer
    Bytes legacyTranscript_;  // legacy agreement: the first request's data and answer, until the second request
};

}  // namespace sim::fatcard
