// Everything a GM token keeps across power cycles: its identity and device information, the secure-
// messaging keys, and the object model of applications with their PINs, containers, keys, certificates,
// files and attribute files, the shared administrator PIN, the media id and the fingerprints.
#pragma once

#include "sim/fatcard/card_state.h"
#include "sim/fatcard/crypto.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim::gmcard {

using fatcard::Bytes;
using fatcard::ByteView;
using fatcard::SecretBytes;

// A PIN as the card keeps it: the key derived from it (the first 16 bytes of SHA-1 of the PIN).
struct GmPin {
    SecretBytes key;
    uint8_t maxTries = 6;
    uint8_t remaining = 6;
    bool isDefault = true;
};

struct GmKeyPair {
    bool rsa = false;
    fatcard::crypto::RsaKey rsaKey;
    fatcard::crypto::Sm2KeyPair sm2;
    unsigned bits() const { return rsa ? unsigned(rsaKey.n.size() * 8) : 256; }
};

struct GmContainer {
    uint16_t id = 0;
    std::string name;
    std::optional<GmKeyPair> sign, exchange;  // key spec 2 and key spec 1
    Bytes signCert, exchangeCert;
};

struct GmFile {
    Bytes data;
    uint32_t readRights = 0xFF, writeRights = 0xFF;
};

// Attribute files of the vendor sub-commands E5-E9: up to six numbered files per container. The creation
// words after the size (access words) are kept but not interpreted.
struct GmAttrFile {
    uint32_t words[3] = {};
    Bytes data;
};

struct GmFingerprint {
    uint8_t index = 0;
    std::string alias;
};

struct GmApp {
    uint16_t id = 0;
    std::string name;
    GmPin admin, user;
    uint32_t createFileRights = 0x11;
    uint32_t word1 = 0, word2 = 0;  // of the vendor creation form
    std::vector<GmContainer> containers;
    std::map<std::string, GmFile> files;
    std::map<std::pair<uint16_t, uint8_t>, GmAttrFile> attrFiles;  // by (container id, file number 1..6)
    std::vector<GmFingerprint> fingerprints;
    uint16_t nextContainerId = 1;
};

// File rights: 0xFF anyone, 0x11 (or any other value) the user PIN verified in the application.
constexpr uint32_t kRightsEveryone = 0xFF;

struct GmCardState {
    // Secure-messaging identity (serial, token and factory SM2 keys) in the Fat emulator's record.
    fatcard::CardState sm;

    // Device information.
    std::string manufacturer = "TALV Token Works", issuer = "TALV Bank", label = "TALV GM Token";
    std::string serialText = "GM0000000000000001";
    uint8_t hwVersion[2] = {2, 0};
    uint8_t firmwareVersion[2] = {1, 0};
    uint32_t algSymCap = 0x00000403, algAsymCap = 0x00030200, algHashCap = 0x00000007, devAuthAlgId = 0x00000401;
    uint32_t totalSpace = 0x10000, freeSpace = 0x8000;
    uint16_t maxCommandData = 2048;
    uint16_t pinEntryKind = 0, deviceClass = 0;  // PIN-entry kind 3: a keypad; device class 5: a sensor
    Bytes mediaId = {'G', 'M', 'M', 'E', 'D', 'I', 'A', '0', '0', '0', '1'};

    std::vector<GmApp> apps;
    uint16_t nextAppId = 1;
    std::optional<GmPin> sharedAdmin;   // type 5
    SecretBytes deviceAuthKey;          // SM4 key of device authentication (16 bytes)
    uint8_t deviceAuthMaxTries = 10, deviceAuthRemaining = 10;  // wrong cryptograms left before it blocks
    fatcard::crypto::Sm2KeyPair remoteKey;  // remote unblocking
    SecretBytes remoteSecret;           // HMAC-SHA-256 key of the remote unblock authorisation
    // False on a token whose issuer allows no unblock with the administrator PIN: every local unblock is
    // refused (6986) before the administrator PIN is looked at. Remote unblocking stays.
    bool localUnblock = true;

    GmApp* app(uint16_t id);
    GmApp* appByName(const std::string& name);
};

// The key the host derives from a PIN: the first 16 bytes of SHA-1 of the PIN.
SecretBytes gmPinKey(const std::string& pin);

struct GmTokenOptions {
    std::string appName = "TALVAPP";
    std::string userPin = "123456";
    std::string adminPin = "87654321";
    bool userPinChanged = true;   // the ready token's user PIN is no longer the default
    std::optional<fatcard::crypto::Sm2KeyPair> factoryKey;  // generated when absent
    fatcard::Bytes serial = {0x47, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
};

// A token without applications, and a ready one with one application of the given PINs. The factory public
// key line the library reads comes from fatcard::factoryPublicKeys(state.sm).
GmCardState blankGmToken(const GmTokenOptions& options = {});
GmCardState readyGmToken(const GmTokenOptions& options = {});


}  // namespace sim::gmcard
