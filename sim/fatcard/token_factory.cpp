/*
 * Builds complete card states in memory, with keys, PIN records and files already in place. The
 * blank state comes first; the ready one starts from it, formats the allocation table, then adds a
 * key pair, its certificate and the container record that ties them together. The table and the
 * card OS object work on the same CardState, so formatting has to come before anything is stored.
 * PINs enter the state only as derived keys, and the factory public keys can be printed as text
 * for the host side.
 */
#include "sim/fatcard/token_factory.h"

#include "sim/fatcard/allocation_table.h"
#include "sim/fatcard/fat_card_os.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

namespace sim::fatcard {

// The serial is hashed in, so the same PIN gives different keys on tokens with different serials.
// The buffers holding the PIN, the hash and the cipher output are each wiped once used.
SecretBytes pinKey(const std::string& pin, ByteView serial) {
    Bytes in(pin.begin(), pin.end());
    append(in, serial);
    Bytes h = crypto::sm3(in);
    OPENSSL_cleanse(in.data(), in.size());
    auto k = crypto::encrypt(crypto::Cipher::Sm4, false, ByteView(h).first(16), {}, ByteView(h).subspan(16));
    OPENSSL_cleanse(h.data(), h.size());
    SecretBytes out(*k);
    OPENSSL_cleanse(k->data(), k->size());
    return out;
}

namespace {

Bytes tokenConfiguration() {
    Bytes c(128, 0);
    c[1] = 1;
    c[2] = 1;
    c[3] = 1;
    // Each entry is two bytes, low byte first: 26 00.
    for (size_t at : {8, 10, 12, 30}) setLe16(c.data() + at, 0x0026);  // SHA-1, SHA-256, SM3
    std::memcpy(c.data() + 15, "TALV", 4);
    c[23] = 0;  // confirmation on the token
    return c;
}

}  // namespace

// Keys not supplied in the options are generated, so two calls give different tokens even with
// equal options. Passing the same factory keys lets several tokens be certified by one factory.
CardState blankToken(const TokenOptions& o) {
    CardState s;
    s.serial = o.serial;
    s.mediaId.assign(o.mediaId.begin(), o.mediaId.end());
    s.tokenConfig = tokenConfiguration();
    s.protectKeyInfo.assign(24, 0);
    s.tokenSmKey = crypto::sm2Generate();
    s.factorySmKey = o.factoryKey ? *o.factoryKey : crypto::sm2Generate();
    // Both RSA keys must have 1024 bits: the RSA agreements in SecureMessaging refuse a modulus
    // that is not 128 bytes.
    s.tokenRsaKey = crypto::rsaGenerate(1024);
    s.factoryRsaKey = o.factoryRsaKey ? *o.factoryRsaKey : crypto::rsaGenerate(1024);
    s.transportKey.assign(crypto::randomBytes(16));
    s.initLabel = o.label;
    s.defaultUserKey = pinKey(o.defaultUserPin, o.serial);
    s.defaultAdminKey = pinKey(o.defaultAdminPin, o.serial);
    s.randomSeed = o.randomSeed;
    FatCardOs::personalise(s);
    // The PIN records are assigned after personalise, so these values stand whatever it put there.
    PinRecord user;
    user.key = s.defaultUserKey;
    s.pins[pinref::User] = user;
    PinRecord admin;
    admin.key = s.defaultAdminKey;
    s.pins[pinref::Admin] = admin;
    PinRecord third;
    third.key.assign(Bytes(16, 0x33));  // the third PIN is given untransformed: 16 bytes
    s.pins[pinref::Third] = third;
    PinRecord device;
    device.key.assign(Bytes(16, 0x44));
    s.pins[pinref::Device] = device;
    return s;
}

CardState readyToken(const TokenOptions& o) {
    CardState s = blankToken(o);
    AllocationTable table(s);
    table.format(TableLayout{}, o.label);
    PinRecord& user = s.pins[pinref::User];
    // Only the current key changes; defaultUserKey still derives from defaultUserPin.
    user.key = pinKey(o.userPin, o.serial);
    user.state = 1;

    CardKey key;
    key.sm2 = crypto::sm2Generate();
    FatCardOs os(s, crypto::randomBytes);
    // The pair is stored through the card OS and marked used in the table separately; both calls
    // must name the same number, as must the container record below.
    os.storeKeyPair(1, key);
    table.setKeyPairUsed(1, true);
    Bytes cert = selfSignedCertificate(key.sm2, o.certificateSubject);
    table.storeCertificate(1, cert);

    // Container record 1: key spec 2 (signing) holds key pair 1 (SM2) and certificate slot 1.
    Bytes record(AllocationTable::kContainerRecord, 0);
    // The name field has 64 bytes: "Container1" fills 10 and leaves 54 zeros, while a longer name
    // is cut and has no terminator.
    std::memcpy(record.data(), o.containerName.data(), std::min<size_t>(o.containerName.size(), 64));
    uint8_t* info = record.data() + 64;
    info[0] = 1; info[1] = 1; info[2] = 1; info[3] = 1; info[4] = 1; info[5] = 1; info[6] = 1;
    // The certificate length sits at record offset 72, low byte first.
    setLe32(info + 8, uint32_t(cert.size()));
    table.writeFile(fid::Containers, 1, 0, record);

    // The PIN was changed: the token information no longer asks for it.
    Bytes flags(4);
    setLe32(flags.data(), 0);
    table.writeFile(fid::TokenInfo, 1, 44, flags);
    return s;
}

// Returns empty bytes if the key, the allocation, the signature or the encoding fails. The serial
// number is fixed at 1.
Bytes selfSignedCertificate(const crypto::Sm2KeyPair& key, const std::string& commonName) {
    crypto::Pkey pkey = crypto::sm2Key(key.x, key.y, &key.d);
    X509* x = X509_new();
    Bytes der;
    if (pkey && x) {
        // X.509 versions count from zero, so 2 means v3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        ASN1_TIME_set_string(X509_getm_notBefore(x), "20260101000000Z");
        ASN1_TIME_set_string(X509_getm_notAfter(x), "20360101000000Z");
        // This pointer belongs to the certificate: the entries are added in place and it must not
        // be freed.
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("TALV"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        // The issuer is a copy of the name, so it is set after both entries are added.
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, pkey.get());
        // The signature covers the fields above, so signing comes last.
        if (X509_sign(x, pkey.get(), EVP_sm3()) > 0) {
            int len = i2d_X509(x, nullptr);
            if (len > 0) {
                der.resize(size_t(len));
                // i2d_X509 moves the pointer it is given past the output, hence the separate p.
                uint8_t* p = der.data();
                i2d_X509(x, &p);
            }
        }
    }
    X509_free(x);
    return der;
}

// The version is the one timed agreement answers carry in their prefix. The RSA line is left out
// when there is no modulus.
std::string factoryPublicKeys(const CardState& s) {
    std::string version = std::to_string(s.factoryKeyVersion);
    std::string out = "sm2." + version + " " + toHex(concat({s.factorySmKey.x, s.factorySmKey.y})) + "\n";
    if (!s.factoryRsaKey.n.empty()) out += "rsa." + version + " " + toHex(s.factoryRsaKey.n) + "\n";
    return out;
}

}  // namespace sim::fatcard
