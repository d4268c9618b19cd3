// The Fat card operating system: flat elementary files, the vendor escape 80 33, PINs with try counters,
// key files with RSA and SM2 keys, signing and decryption, session ciphers and card hashing. Subjects live in
// their own files (fat_*.cpp); this class only holds the card's volatile state between commands.
#pragma once

#include "sim/fatcard/allocation_table.h"
#include "sim/fatcard/card_os.h"
#include "sim/fatcard/fat_eps.h"
#include "sim/fatcard/resumable_hash.h"

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace sim::fatcard {

// Which operations wait for the user's button, and the status word each answers while it waits.
struct ConfirmPolicy {
    bool initialise = true;      // 9085
    bool generateKey = true;     // 908B
    bool sign = true;            // second-generation signing: signStatus
    uint16_t signStatus = 0x908C;
    bool erase = true;           // 9083
    bool changePin = false;      // 9082
    bool verifyPin = false;      // 90B1
    bool unblockPin = false;     // 908D
    bool settings = true;        // 908E software setting, 9087 signing time-out, 9082 protect key
};

// A key held in the card's key files.
struct CardKey {
    bool rsa = false;
    crypto::RsaKey rsaKey;
    crypto::Sm2KeyPair sm2;
};

class FatCardOs : public CardOs {
public:
    using RandomSource = std::function<Bytes(size_t)>;
    FatCardOs(CardState& state, RandomSource random) : state_(state), random_(std::move(random)) {}

    Outcome process(const Command& command, bool wrapped) override;
    void powerCycle() override;

    ConfirmPolicy confirm;
    bool deferSign1G = false;   // answer first-generation signing empty; the host fetches with 80 38 03
    bool requireUserPinForPrivateKeys = true;
    // Appended to the answer of the device signature of a key file (80 47), to make it longer.
    Bytes attestationExtra;
    // Key records installed with 84 D4 (length byte removed), in order.
    std::vector<Bytes> installedKeys;

    bool verified(uint8_t ref) const { return verified_.count(ref) != 0; }
    const EpsApplet& eps() const { return eps_; }
    ByteView lastChallenge() const { return challenge_; }

    // Card key blocks (the layout the card returns generated keys in and keeps in key files).
    static Bytes publicBlock(const CardKey& key);
    static Bytes privateBlock(const CardKey& key);
    // The key of private key file fid, with its public half from the key itself.
    std::optional<CardKey> loadPrivateKey(uint16_t fid) const;
    std::optional<Bytes> openWrapped(const CardKey& wrapping, ByteView wrapped) const;
    void storeKeyPair(unsigned pair, const CardKey& key);
    // Files of a personalised token (table, region 2, certificates, key files), all zeroed.
    static void personalise(CardState& state);

private:
    Outcome vendorEscape(const Command& c, bool wrapped);
    Response identity(uint8_t sub, ByteView body);
    Response appData(ByteView body);
    Response pinInfo(uint8_t length, ByteView body);
    Outcome initialise(ByteView body, bool wrapped);
    Response languageCommand(const Command& c);

    Response selectFile(const Command& c);
    Response readFile(const Command& c);
    Response writeFile(const Command& c);
    Response deleteFile(const Command& c);
    Response createFile(const Command& c);
    Response updateRecord(const Command& c);

    Response getChallenge(const Command& c);
    Outcome verifyPin(const Command& c);
    Outcome changePin(const Command& c);
    Outcome unblockPin(const Command& c);
    Response changeDeviceKey(const Command& c);
    Response installKey(const Command& c);
    Response checkPin(uint8_t ref, const std::function<bool(const PinRecord&)>& matches);
    std::optional<uint16_t> applyPinChange(uint8_t ref, ByteView command, ByteView challenge);

    Outcome generateKey(const Command& c);
    Response sign1G(const Command& c);
    Outcome sign2G(const Command& c);
    Response rsaPrivate(const Command& c);
    Response sm2Decrypt(const Command& c);
    Outcome eraseKeys(const Command& c);
    Response keyQuery(const Command& c);
    Response sm2Verify(const Command& c);
    // The public key block of a public key file, without the file's zero tail.
    std::optional<Bytes> publicBlockOf(uint16_t fid) const;
    Response importEnvelope(const Command& c);
    Response finishImport();
    Response deviceSignature(const Command& c);
    std::optional<Response> privateKeyGate(uint16_t fid) const;

    Response cipherCommand(const Command& c);
    Response keyAgreement(const Command& c);
    Response hashCommand(const Command& c);

    CardState& state_;
    RandomSource random_;
    std::optional<uint16_t> selected_;
    std::optional<uint16_t> recordFile_;  // the last record file created: the target of 00 DC
    Bytes challenge_;
    std::set<uint8_t> verified_;
    Bytes signResult_;
    std::optional<CardKey> tempKey_;

    struct Sign2GState {
        uint16_t keyFid = 0;
        uint8_t code = 0;
        std::unique_ptr<ResumableHash> hash;
        Bytes external;  // code 7F: the value to sign, collected as is
    };
    std::optional<Sign2GState> sign2G_;

    struct DecryptState {
        SecretBytes shared;  // x2 || y2
        uint32_t counter = 0;
        std::unique_ptr<ResumableHash> check;  // C3 = SM3(x2 || M || y2)
        Bytes keystream;     // unused bytes of the current key-derivation block
    };
    std::optional<DecryptState> decrypt_;

    struct CipherSession {
        int cipher;          // crypto::Cipher
        uint8_t mode;        // 0/1 ECB, 2/3 CBC, 4 MAC
        SecretBytes key;
        Bytes chain;
    };
    std::map<uint8_t, CipherSession> ciphers_;

    // SM2 key agreement: the initiator's half between 80 83 and 80 87, and the agreed key (reference FF).
    struct Agreement {
        uint16_t keyFid = 0;
        uint8_t code = 0;
        Bytes ownId;
        crypto::Sm2KeyPair temp;
    };
    std::optional<Agreement> agreement_;

    // Envelope import: what the commands of one import carried so far.
    struct Envelope {
        uint8_t algorithm = 0, kind = 0;
        uint16_t wrappingFid = 0, publicFid = 0, privateFid = 0;
        Bytes wrappedKey, enciphered, publicPoint;
    };
    std::optional<Envelope> envelope_;
    struct AgreedKey {
        uint8_t code = 0;
        SecretBytes key;
    };
    std::optional<AgreedKey> agreedKey_;
    std::map<uint8_t, std::unique_ptr<ResumableHash>> hashes_;
    EpsApplet eps_;  // e-seal commands; its keys and seal data outlive a power cycle
};

}  // namespace sim::fatcard
