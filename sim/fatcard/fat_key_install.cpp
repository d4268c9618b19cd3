// Key installation of personalisation (84 D4): the key record enciphered with two-key 3DES-ECB under the
// transport key, followed by the first 4 bytes of the retail MAC over header and cryptogram whose initial
// value is the last 4-byte challenge padded with zeros.
#include "sim/fatcard/fat_card_os.h"

namespace sim::fatcard {

Response FatCardOs::installKey(const Command& c) {
    ByteView d = c.data;
    if (challenge_.size() != 4 || d.size() < 12 || (d.size() - 4) % 8 != 0 || state_.transportKey.size() != 16)
        return Response::status(sw::ConditionsNotSatisfied);
    Bytes iv = challenge_;
    iv.resize(8, 0);
    challenge_.clear();
    ByteView cryptogram = d.first(d.size() - 4);
    Bytes header = {c.cla, c.ins, c.p1, c.p2, uint8_t(d.size())};
    Bytes mac = crypto::cbcMac(crypto::Cipher::Des2, state_.transportKey.view(), iv, concat({header, cryptogram}));
    if (mac.size() < 4 || CRYPTO_memcmp(mac.data(), d.data() + d.size() - 4, 4) != 0)
        return Response::status(sw::SecurityNotSatisfied);
    auto record = crypto::decrypt(crypto::Cipher::Des2, false, state_.transportKey.view(), {}, cryptogram);
    if (!record || record->empty() || (*record)[0] < 8 || size_t((*record)[0]) + 1 > record->size())
        return Response::status(sw::WrongData);
    installedKeys.emplace_back(record->begin() + 1, record->begin() + 1 + (*record)[0]);
    OPENSSL_cleanse(record->data(), record->size());
    return Response::status(sw::Ok);
}

}  // namespace sim::fatcard
