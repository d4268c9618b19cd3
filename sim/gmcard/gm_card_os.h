// The GM card operating system: applications with user and administrator PINs, containers with signing
// and exchange key pairs and certificates, session keys with cipher, MAC and hash streams, files, attribute
// files, media id, the shared administrator PIN, fingerprints and remote unblocking. Subjects live in their
// own files (gm_*.cpp); this class holds the card's volatile state between commands.
#pragma once

#include "sim/fatcard/card_os.h"
#include "sim/gmcard/gm_card_state.h"

#include <deque>
#include <functional>
#include <map>
#include <set>

namespace sim::gmcard {

using fatcard::Command;
using fatcard::Outcome;
using fatcard::Response;

namespace gsw {
constexpr uint16_t Ok = 0x9000;
constexpr uint16_t WrongLength = 0x6700;
constexpr uint16_t SecurityNotSatisfied = 0x6982;
constexpr uint16_t PinBlocked = 0x6983;
constexpr uint16_t ConditionsNotSatisfied = 0x6985;
constexpr uint16_t NoApplication = 0x6986;       // application not open
constexpr uint16_t NotAllowed = 0x6986;          // the command is not allowed on this token
constexpr uint16_t WrongData = 0x6A80;
constexpr uint16_t FileNotFound = 0x6A82;
constexpr uint16_t NoFingerprint = 0x6A83;
constexpr uint16_t WrongP1P2 = 0x6A86;
constexpr uint16_t NoApplications = 0x6A88;
constexpr uint16_t AppMissing = 0x6A8B;
constexpr uint16_t AttrFileMissing = 0x6A93;
constexpr uint16_t NoContainers = 0x6A94;
constexpr uint16_t InsNotSupported = 0x6D00;
constexpr uint16_t ClaNotSupported = 0x6E00;
constexpr uint16_t ContainerExists = 0x6E02;
constexpr uint16_t Exists = 0x6A89;
}  // namespace gsw

// The device information's PIN-entry kind of a token with a keypad, and its answer when the user cancels there.
constexpr uint16_t kKeypadEntry = 3;
constexpr uint16_t kKeypadCancelled = 0x6FF8;

// The cipher of a card algorithm code (cipher in bits 8 and up, mode in the low byte).
std::optional<fatcard::crypto::Cipher> cipherOf(uint32_t code);

// A session key and the stream that runs on it.
struct SessionKey {
    uint32_t algCode = 0;  // card algorithm code (cipher in bits 8.., mode in the low byte)
    SecretBytes key;
    uint16_t app = 0, container = 0;
    // Stream state after an init.
    enum class Stream { None, Encrypt, Decrypt, Mac } stream = Stream::None;
    Bytes iv;
    bool padding = false;
    Bytes pending;
};

class GmCardOs : public fatcard::CardOs {
public:
    using RandomSource = std::function<Bytes(size_t)>;
    GmCardOs(GmCardState& state, RandomSource random) : state_(state), random_(std::move(random)) {}

    Outcome process(const Command& command, bool wrapped) override;
    void powerCycle() override;

    // Knobs of the fault-injection tests.
    std::optional<uint32_t> signatureBits;      // claim this many bits in SM2 signature answers
    std::optional<uint32_t> publicKeyBits;      // claim this many bits in public-key answers
    std::optional<uint32_t> sessionCipherLen;   // claim this CipherLen in SM2 session-key answers
    std::optional<uint8_t> mediaIdLength;       // claim this length in media-id answers
    std::optional<uint32_t> fileSize;           // claim this size in file-information answers
    std::optional<uint32_t> attrFileSize;       // claim this size for every attribute file in size answers
    bool fingerprintMatches = true;             // the scripted sensor's next finger
    // The sensor waits for the finger: registration and verification answer 90E0 and finish when the
    // button (standing in for the finger) is pressed; the button's Status steps 90E1-90EA are progress.
    bool fingerprintWaits = false;
    // Fingers still to come, first in front; when empty, fingerprintMatches decides.
    std::deque<bool> nextFingers;
    uint8_t fpMaxTries = 5, fpRemaining = 5;
    // A token with its own keypad (device information PIN-entry kind 3) takes the PINs of a verification
    // (one entry) or a change (old, then new) from the user on the token, not from the command; these are
    // what the user types, first in front. Nothing left to type: the user cancelled on the token (6FF8).
    std::deque<std::string> keypadEntries;
    // RSA key generation hands out the first of these keys of the asked size before it makes a new one, so
    // a test of large keys does not wait for the card (an RSA-4096 key takes seconds under the sanitizers).
    std::deque<fatcard::crypto::RsaKey> preparedRsaKeys;

    bool userVerified(uint16_t app) const { return userVerified_.count(app) != 0; }
    bool appOpen(uint16_t app) const { return open_.count(app) != 0; }
    ByteView lastChallenge() const { return challenge_; }
    const std::map<uint16_t, SessionKey>& sessionKeys() const { return keys_; }

private:
    Bytes random(size_t n) { return random_(n); }

    // Device (gm_card_os.cpp).
    Response deviceInfo();
    Response setLabel(const Command& c);
    Response genRandom(const Command& c);
    Response deviceAuth(const Command& c);
    Outcome vendor(const Command& c);

    // Applications and PINs (gm_apps.cpp).
    Response createApp(ByteView record, uint32_t word1, uint32_t word2);
    Response enumApps();
    Response deleteApp(const Command& c);
    Response openApp(const Command& c);
    Response closeApp(const Command& c);
    Response clearSecureState(const Command& c);
    Response pinInfo(const Command& c);
    Response verifyPin(const Command& c);
    Response changePin(const Command& c);
    Response unblockPin(const Command& c);
    Response verifySharedAdmin(ByteView cipher);
    Response changeSharedAdmin(ByteView cipherAndMac);
    Response checkPin(GmPin& pin, bool matches);
    bool keypad() const;
    std::optional<std::string> typeOnKeypad();
    // The open application of the first two data bytes, or the status that refuses the command.
    GmApp* openAppOf(ByteView data, uint16_t* status);

    // Containers, keys and signatures (gm_keys.cpp).
    Response createContainer(const Command& c, bool create);
    Response closeContainer(const Command& c);
    Response enumContainers(const Command& c);
    Response deleteContainer(const Command& c);
    Response containerInfo(const Command& c);
    Response writeCert(const Command& c);
    Response readCert(const Command& c);
    GmKeyPair newRsa(int bits);
    Response genRsa(const Command& c);
    Response genSm2(const Command& c);
    Response genVendor(ByteView d);
    Response readPublicKey(const Command& c);
    Response rsaSign(const Command& c);
    Response sm2Sign(const Command& c);
    Response privateOp(ByteView d);
    Response deleteContainerKey(uint8_t sub, ByteView d);
    Response importEnvelope(ByteView d);
    Response importEccPair(const Command& c);
    Response importEnvelopeBody(GmContainer& k, ByteView body, bool wrappedBySign, bool intoSign);
    // Plain key import (EF with a zero flags byte) and enveloped RSA pairs (80 56, EF format 02, in one part
    // or three), gm_key_import.cpp.
    Response importPlainKey(GmContainer& k, ByteView d);
    Response importRsaCommand(const Command& c);
    Response importRsaPart(GmContainer& k, uint16_t part, uint8_t flags, ByteView body);
    Response importRsaBody(GmContainer& k, ByteView body, bool wrappedBySign, bool intoSign);
    Bytes rsaImportParts_;  // parts 1 and 2 of a three-part RSA import
    bool partTwoSeen_ = false;
    Response verifySignature(const Command& c);
    GmContainer* containerOf(GmApp& app, uint16_t id);
    // App and container ids at the head of data, with the user PIN verified when `needUser`.
    GmContainer* targetContainer(ByteView data, bool needUser, uint16_t* status, GmApp** appOut = nullptr);

    // Session keys and streams (gm_sessions.cpp).
    Response setSymmKey(ByteView d, size_t at);
    Response sm2SessionKey(const Command& c);
    Response streamInit(const Command& c, SessionKey::Stream kind);
    Response streamStep(const Command& c, SessionKey::Stream kind, bool final);
    Response destroySession(const Command& c);
    Response hashInit(const Command& c);
    Response hashStep(const Command& c, bool final, bool whole);
    Response extEncrypt(const Command& c);
    Response rsaSessionKey(const Command& c);
    Response readSessionKey(const Command& c);
    Response importSessionKey(const Command& c);
    // A new session key of the algorithm code for the container, its id.
    uint16_t addSessionKey(uint32_t code, SecretBytes key, uint16_t app, uint16_t container);

    // SM2 key agreement and the device-key change (gm_agreement.cpp).
    struct PendingAgreement {
        uint16_t app = 0, container = 0;
        uint32_t algCode = 0;
        Bytes ownId;
        fatcard::crypto::Sm2KeyPair temp;
    };
    // The SM2 exchange key of the container at the head of data (user PIN verified), or no key and the status.
    struct AgreementParty {
        const fatcard::crypto::Sm2KeyPair* key = nullptr;
        uint16_t app = 0, container = 0, status = 0;
    };
    AgreementParty agreementParty(ByteView data);
    // The key exchange with the peer's keys; the agreed key becomes a session key of the party's container.
    std::optional<uint16_t> agreeSessionKey(const AgreementParty& own, const fatcard::crypto::Sm2KeyPair& temp,
                                            ByteView peer, ByteView peerTemp, ByteView zInitiator,
                                            ByteView zResponder, uint32_t code);
    Response agreementData(const Command& c);
    Response agreementDataAndKey(const Command& c);
    Response agreementEnd(const Command& c);
    Response changeDeviceKey(const Command& c);
    std::map<uint32_t, PendingAgreement> agreements_;
    uint32_t nextAgreementId_ = 1;

    // Files and attribute files (gm_files.cpp).
    Response createFile(const Command& c);
    Response deleteFile(const Command& c);
    Response enumFiles(const Command& c);
    Response fileInfo(const Command& c);
    Response readFile(const Command& c);
    Response writeFile(const Command& c);
    Response attrFile(uint8_t sub, ByteView d);

    // Fingerprints and remote unblocking (gm_fingerprints.cpp).
    Outcome fingerprint(const Command& c);
    Response fingerprintVerify();
    Response remoteUnblock(const Command& c);

    GmCardState& state_;
    RandomSource random_;
    Bytes challenge_;
    std::set<uint16_t> open_;
    std::set<uint16_t> userVerified_, adminVerified_;
    bool sharedAdminVerified_ = false;
    std::map<uint16_t, SessionKey> keys_;
    uint16_t nextKeyId_ = 1;
    std::optional<std::string> hashAlg_;
    Bytes hashData_;
    Bytes fpToken_;      // the token of the last successful fingerprint verification
    uint16_t verifyApp_ = 0;  // application of the running fingerprint verification
    Bytes remoteNonce_;  // of the last remote-unblock request
};

}  // namespace sim::gmcard
