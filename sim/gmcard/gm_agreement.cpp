// SM2 key agreement with a container's exchange key (the GB/T 32918.3 key exchange, without the optional
// confirmation hashes) and the change of the device-authentication key. The agreed keys become session
// keys of the container.
#include "sim/gmcard/gm_card_os.h"

namespace sim::gmcard {

using namespace fatcard;

namespace {

constexpr uint16_t kNotFound = 0x6A88;

// Reads the fields of a command's data in order; any read past the end marks the reader failed.
class FieldReader {
public:
    explicit FieldReader(ByteView data) : data_(data) {}
    uint16_t u16() { return has(2) ? (at_ += 2, be16(data_, at_ - 2)) : 0; }
    uint32_t u32() { return has(4) ? (at_ += 4, be32(data_, at_ - 4)) : 0; }
    ByteView bytes(size_t n) { return has(n) ? (at_ += n, data_.subspan(at_ - n, n)) : ByteView(); }
    // u32 bits, X, Y: only 256-bit points.
    std::optional<ByteView> point() {
        if (u32() != 256) ok_ = false;
        ByteView xy = bytes(64);
        return ok_ ? std::optional<ByteView>(xy) : std::nullopt;
    }
    // u32 length, then that many bytes.
    ByteView identity() { return bytes(u32()); }
    bool whole() const { return ok_ && at_ == data_.size(); }

private:
    bool has(size_t n) {
        ok_ = ok_ && n <= data_.size() - at_;
        return ok_;
    }
    ByteView data_;
    size_t at_ = 0;
    bool ok_ = true;
};

Bytes identityOr(ByteView id) { return id.empty() ? crypto::sm2DefaultId() : Bytes(id.begin(), id.end()); }

// u32 bits, X, Y of the temporary key, then the agreement or key id.
Response temporaryKeyAnswer(const crypto::Sm2KeyPair& temp, uint32_t id) {
    Bytes out;
    putBe32(out, 256);
    append(out, temp.x);
    append(out, temp.y);
    putBe32(out, id);
    return Response::ok(std::move(out));
}

}  // namespace

GmCardOs::AgreementParty GmCardOs::agreementParty(ByteView data) {
    AgreementParty p;
    GmApp* a = nullptr;
    GmContainer* k = targetContainer(data, true, &p.status, &a);
    if (k == nullptr) return p;
    if (!k->exchange || k->exchange->rsa) return p.status = kNotFound, p;
    p.key = &k->exchange->sm2;
    p.app = a->id, p.container = k->id;
    return p;
}

std::optional<uint16_t> GmCardOs::agreeSessionKey(const AgreementParty& own, const crypto::Sm2KeyPair& temp,
                                                  ByteView peer, ByteView peerTemp, ByteView zInitiator,
                                                  ByteView zResponder, uint32_t code) {
    auto cipher = cipherOf(code);
    if (!cipher) return std::nullopt;
    auto agreed = crypto::sm2KeyExchange(*own.key, temp, peer.first(32), peer.subspan(32), peerTemp.first(32),
                                         peerTemp.subspan(32), zInitiator, zResponder, crypto::keySize(*cipher));
    if (!agreed) return std::nullopt;
    const uint16_t keyId = addSessionKey(code, SecretBytes(*agreed), own.app, own.container);
    OPENSSL_cleanse(agreed->data(), agreed->size());
    return keyId;
}

// 80 82: app, cnt, u32 card algorithm, u32 idLen, ID. The initiator's temporary key; the card keeps it with
// the initiator's identity under a new agreement id until 80 86 ends the agreement.
Response GmCardOs::agreementData(const Command& c) {
    const AgreementParty own = agreementParty(c.data);
    if (own.key == nullptr) return Response::status(own.status);
    FieldReader r(c.data);
    r.u16(), r.u16();
    const uint32_t code = r.u32();
    ByteView id = r.identity();
    if (!r.whole()) return Response::status(gsw::WrongLength);
    if (!cipherOf(code)) return Response::status(gsw::WrongData);
    PendingAgreement p{own.app, own.container, code, identityOr(id), crypto::sm2Generate()};
    const uint32_t agreementId = nextAgreementId_++;
    Response answer = temporaryKeyAnswer(p.temp, agreementId);
    agreements_[agreementId] = std::move(p);
    return answer;
}

// 80 84: app, cnt, u32 card algorithm, sponsor key, sponsor temporary key, u32 len + sponsor ID, u32 len + own
// ID. The responder's whole side: answers its temporary key and the id of the agreed session key.
Response GmCardOs::agreementDataAndKey(const Command& c) {
    const AgreementParty own = agreementParty(c.data);
    if (own.key == nullptr) return Response::status(own.status);
    FieldReader r(c.data);
    r.u16(), r.u16();
    const uint32_t code = r.u32();
    auto sponsor = r.point(), sponsorTemp = r.point();
    ByteView sponsorId = r.identity(), ownId = r.identity();
    if (!r.whole() || !sponsor || !sponsorTemp) return Response::status(gsw::WrongLength);
    const crypto::Sm2KeyPair temp = crypto::sm2Generate();
    const Bytes zInitiator = crypto::sm2Za(identityOr(sponsorId), sponsor->first(32), sponsor->subspan(32));
    const Bytes zResponder = crypto::sm2Za(identityOr(ownId), own.key->x, own.key->y);
    auto keyId = agreeSessionKey(own, temp, *sponsor, *sponsorTemp, zInitiator, zResponder, code);
    if (!keyId) return Response::status(gsw::WrongData);
    return temporaryKeyAnswer(temp, *keyId);
}

// 80 86: app, cnt, u32 agreement id, responder key, responder temporary key, u32 len + responder ID. The
// initiator's end of an agreement of the same container; answers the session key id. The agreement is used up.
Response GmCardOs::agreementEnd(const Command& c) {
    const AgreementParty own = agreementParty(c.data);
    if (own.key == nullptr) return Response::status(own.status);
    FieldReader r(c.data);
    r.u16(), r.u16();
    const uint32_t agreementId = r.u32();
    auto responder = r.point(), responderTemp = r.point();
    ByteView responderId = r.identity();
    if (!r.whole() || !responder || !responderTemp) return Response::status(gsw::WrongLength);
    auto it = agreements_.find(agreementId);
    if (it == agreements_.end() || it->second.app != own.app || it->second.container != own.container)
        return Response::status(kNotFound);
    const PendingAgreement p = std::move(it->second);
    agreements_.erase(it);
    const Bytes zInitiator = crypto::sm2Za(p.ownId, own.key->x, own.key->y);
    const Bytes zResponder = crypto::sm2Za(identityOr(responderId), responder->first(32), responder->subspan(32));
    auto keyId = agreeSessionKey(own, p.temp, *responder, *responderTemp, zInitiator, zResponder, p.algCode);
    if (!keyId) return Response::status(gsw::WrongData);
    Bytes out;
    putBe32(out, *keyId);
    return Response::ok(std::move(out));
}

// 84 12 00 P2, extended Lc: the new key block {10 00, 16 key bytes} padded 80 00 .. and enciphered under the
// present device key (SM4-ECB), then the first 4 bytes of a MAC under the present key over the header with
// its extended Lc and the cryptogram, chained from the last challenge. Only the holder of the present key
// can change it, and a cryptogram is good for one challenge.
Response GmCardOs::changeDeviceKey(const Command& c) {
    const size_t n = c.data.size();
    if (n < 20 || (n - 4) % 16 != 0) return Response::status(gsw::WrongLength);
    if (challenge_.size() < 8) return Response::status(gsw::ConditionsNotSatisfied);
    ByteView cryptogram = ByteView(c.data).first(n - 4);
    Bytes macInput = {c.cla, c.ins, c.p1, c.p2, 0x00, uint8_t(n >> 8), uint8_t(n)};
    append(macInput, cryptogram);
    Bytes iv(challenge_.begin(), challenge_.begin() + 8);
    iv.resize(16, 0);
    challenge_.clear();
    const ByteView key = state_.deviceAuthKey.view();
    const Bytes mac = crypto::cbcMac(crypto::Cipher::Sm4, key, iv, macInput);
    if (mac.size() < 4 || !std::equal(mac.begin(), mac.begin() + 4, c.data.end() - 4))
        return Response::status(gsw::SecurityNotSatisfied);
    auto block = crypto::decrypt(crypto::Cipher::Sm4, false, key, {}, cryptogram);
    bool sound = block && block->size() >= 19 && (*block)[0] == 0x10 && (*block)[1] == 0x00 && (*block)[18] == 0x80;
    for (size_t i = 19; sound && i < block->size(); ++i) sound = (*block)[i] == 0;
    if (sound) {
        state_.deviceAuthKey.assign(ByteView(*block).subspan(2, 16));
        state_.deviceAuthRemaining = state_.deviceAuthMaxTries;
    }
    if (block) OPENSSL_cleanse(block->data(), block->size());
    return Response::status(sound ? gsw::Ok : gsw::WrongData);
}

}  // namespace sim::gmcard
