// Everything a Fat token keeps across power cycles: identity, card-OS settings, secure-messaging keys,
// elementary files and PINs. Saved to and loaded from a small text file (one "name value" line each, binary
// values in hex) so a test or the demo can start from a prepared token.
#pragma once

#include "sim/fatcard/bytes.h"
#include "sim/fatcard/crypto.h"

#include <map>
#include <string>

namespace sim::fatcard {

struct PinRecord {
    SecretBytes key;       // key material the host derives from the PIN (16 bytes)
    uint8_t maxTries = 10;
    uint8_t remaining = 10;
    uint8_t state = 0;     // bit 0: changed from its initial value
};

// Card PIN references.
namespace pinref {
constexpr uint8_t User = 1;
constexpr uint8_t Third = 2;
constexpr uint8_t Admin = 3;
constexpr uint8_t Device = 4;
}  // namespace pinref

struct CardState {
    // Identity.
    uint16_t vid = 0x3C71, pid = 0xD080;
    Bytes serial;          // 8 bytes
    Bytes mediaId;
    uint16_t cosVersion = 0x0205;

    // Global information.
    uint16_t maxAnswer = 1024, maxCommand = 1024;
    uint8_t furtherByte = 0;
    Bytes capability = {0x01, 0x00, 0x00, 0x82};  // byte 4: bit 7 key usage and key-generation parameter, bit 1 confirm
    uint8_t flagByte = 0x03;                       // bit 0 SM2 ciphertexts C1 C3 C2, bit 1 ENVELOPE chaining
    uint8_t cardClass = 5;
    uint32_t b3Word1 = 0, b3Word2 = 0x10000;

    // Settings read and written by vendor sub-commands.
    Bytes tokenConfig;     // application data 0x868E, 128 bytes
    uint8_t softwareSetting = 1;
    uint16_t signTimeoutSeconds = 60;
    Bytes charsets = {1, 2}, languages = {1, 2};
    uint8_t charset = 1, language = 1;
    Bytes protectKeyInfo;  // 24 bytes

    // Secure messaging: the token's own SM2 key, certified by the factory key of factoryKeyVersion.
    crypto::Sm2KeyPair tokenSmKey, factorySmKey;
    // The RSA agreement's keys (RSA-1024, exponent 65537); empty keys turn that agreement off.
    crypto::RsaKey tokenRsaKey, factoryRsaKey;
    uint32_t factoryKeyVersion = 0;
    Bytes tokenCertPrefix = {0x00, 0x01, 0x00, 0x00};
    SecretBytes transportKey;  // personalisation key of the transport authentication (16 bytes)

    std::map<uint16_t, Bytes> files;
    std::map<uint8_t, PinRecord> pins;

    // What initialisation writes.
    std::string initLabel = "TALV Token";
    SecretBytes defaultUserKey, defaultAdminKey;

    // 0: challenges from OpenSSL's generator; otherwise a reproducible sequence from this seed.
    uint64_t randomSeed = 0;

    bool save(const std::string& path) const;
    // false (and the state untouched) for a missing or malformed file.
    bool load(const std::string& path);
    std::string serialize() const;
    bool deserialize(const std::string& text);
};

}  // namespace sim::fatcard
