// The card side of the e-seal commands (CLA 80, extended Lc, no Le): symmetric key import under an SM2 key,
// seal data per application, key load, and SM4 ECB/CBC encryption, decryption and CBC-MAC with a key the card
// holds. Choices where the card's working is open are listed in sim/README.md.
#pragma once

#include "sim/fatcard/apdu.h"
#include "sim/fatcard/crypto.h"

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace sim::fatcard {

class EpsApplet {
public:
    // True for the instructions this applet answers (80 B0 only with data: without, it is a file read).
    static bool handles(const Command& c);
    // userVerified: the user PIN is verified (every command answers 6982 otherwise). sm2Keys: the card's SM2
    // key pairs, tried in turn on an import until one opens the ciphertext.
    Response process(const Command& c, bool userVerified, const std::function<std::vector<crypto::Sm2KeyPair>()>& sm2Keys);
    // Ends a running operation (power cycle); keys and seal data stay.
    void reset() { operation_.reset(); }

    // For tests: the key stored under a reference, the seal data of an application.
    std::optional<Bytes> key(uint16_t ref) const;
    std::optional<Bytes> sealData(uint16_t app) const;

private:
    Response importKey(const Command& c, const std::function<std::vector<crypto::Sm2KeyPair>()>& sm2Keys);
    Response writeSeal(const Command& c);
    Response readSeal(const Command& c);
    Response loadKey(const Command& c);
    Response start(const Command& c);
    Response data(const Command& c);

    enum class Kind { Encrypt, Decrypt, Mac };
    struct Operation {
        Kind kind;
        uint16_t app = 0, ref = 0;
        bool cbc = false;
        Bytes chain;  // the IV, then the last cipher block
    };
    std::map<uint16_t, SecretBytes> keys_;
    std::map<uint16_t, Bytes> seal_;
    std::optional<Operation> operation_;
    uint16_t nextRef_ = 1;
};

}  // namespace sim::fatcard
