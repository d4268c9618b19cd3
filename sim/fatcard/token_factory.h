// Prepared tokens for tests and the demo: a blank (personalised, never initialised) token and a ready one
// (initialised, labelled, with a changed user PIN, one container holding an SM2 signing key pair and its
// certificate).
#pragma once

#include "sim/fatcard/card_state.h"

#include <optional>
#include <string>

namespace sim::fatcard {

struct TokenOptions {
    Bytes serial = {0x51, 0x4C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::string mediaId = "TALV0000000000000001";
    std::string label = "TALV Token";
    std::string defaultUserPin = "12345678";   // what initialisation sets
    std::string defaultAdminPin = "admin12345678";
    std::string userPin = "123456";           // the ready token's user PIN
    std::string containerName = "Container1";
    std::string certificateSubject = "TALV Test User";
    std::optional<crypto::Sm2KeyPair> factoryKey;  // generated when absent
    std::optional<crypto::RsaKey> factoryRsaKey;   // generated when absent
    uint64_t randomSeed = 0;
};

// The key material the host derives from a PIN: H = SM3(PIN || serial), K = SM4(H[0..16), H[16..32)).
SecretBytes pinKey(const std::string& pin, ByteView serial);

CardState blankToken(const TokenOptions& options = {});
CardState readyToken(const TokenOptions& options = {});

// A self-signed certificate for an SM2 key (DER), valid 2026-01-01 to 2036-01-01.
Bytes selfSignedCertificate(const crypto::Sm2KeyPair& key, const std::string& commonName);

// "sm2.<version> <X||Y hex>" and "rsa.<version> <modulus hex>" lines: the factory public keys the library
// reads from its settings.
std::string factoryPublicKeys(const CardState& state);

}  // namespace sim::fatcard
