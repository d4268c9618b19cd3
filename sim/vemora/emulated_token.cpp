/*
 * Emulates a token at APDU level for tests: it keeps files, two PINs and two EC key pairs in
 * memory and answers each command with data and a status word. A command enters through process,
 * which locks and logs it, and processPlain handles the channel set-up and GET RESPONSE itself.
 * Once a session key is set, other commands must arrive enciphered through envelope, which unwraps
 * them for processInner, the dispatcher for files, PINs and key operations. A PIN command needs a
 * fresh challenge first, and a key operation needs a matching security environment. Tests use the
 * setters to inject faults and the log getters to see what arrived.
 */
#include "sim/vemora/emulated_token.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "sim/vemora/vendor_test_key.h"

namespace talv::sim::vemora {
namespace {

// Comes to 1312 bytes. updateBinary does not grow a file, so this is also the limit for writes.
constexpr int kFileP2 = 0x5032, kP2Size = 256 + 132 * 8;
// Matches the 1024-bit keys of rsaKey. A configured vendor key must have this size too, or the
// constructor throws.
constexpr size_t kRsaBytes = 128;

struct PkeyFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Most significant byte first: 0x6982 becomes 69 82.
Bytes sw(int status) { return {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)}; }

Bytes withSw(Bytes data, int status) {
  Bytes s = sw(status);
  data.insert(data.end(), s.begin(), s.end());
  return data;
}

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

Pkey rsaKey() {
  // The bit count goes through a variadic call that reads a size_t, so without the cast a plain
  // int would be passed with the wrong type.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

// The modulus, least significant byte first, as the token hands out RSA values.
Bytes modulusLsbFirst(EVP_PKEY *key) {
  BIGNUM *n = nullptr;
  Bytes out(kRsaBytes);
  // The padded form keeps leading zero bytes, so the result has 128 bytes whatever the value. On
  // failure it is empty.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 || BN_bn2binpad(n, out.data(), kRsaBytes) < 0)
    out.clear();
  BN_free(n);
  return reversed(out);
}

// The raw RSA private operation on a value sent least significant byte first; the result most significant
// byte first.
Bytes rsaOpen(EVP_PKEY *key, const Bytes &lsbFirst) {
  // An empty result stands for every failure here; openType2 then refuses it by its size, so
  // callers need no check of their own.
  if (lsbFirst.size() != kRsaBytes) return {};
  Bytes in = reversed(lsbFirst), out(kRsaBytes);
  size_t length = out.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, out.data(), &length, in.data(), in.size()) == 1 && length == kRsaBytes;
  EVP_PKEY_CTX_free(ctx);
  return ok ? out : Bytes();
}

// The data of a PKCS#1 v1.5 type-2 block (most significant byte first), or nothing.
bool openType2(const Bytes &block, Bytes &data) {
  if (block.size() != kRsaBytes || block[0] != 0x00 || block[1] != 0x02) return false;
  auto separator = std::find(block.begin() + 2, block.end(), 0x00);
  // The separator may not come before index 10, which leaves at least eight padding bytes at 2 to
  // 9. For a 16-byte key it sits at index 111, as 128 - 16 - 1 = 111.
  if (separator == block.end() || separator - block.begin() < 10) return false;
  data.assign(separator + 1, block.end());
  return true;
}

// Two-key 3DES without padding: the key must hold 16 bytes and the input whole 8-byte blocks,
// otherwise the final step fails and the result is empty.
Bytes des3(const Bytes &key, const Bytes &in, bool encrypt) {
  Bytes out(in.size() + 8);
  int n = 0, m = 0;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// A parsed command APDU (short or extended Lc).
struct Command {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;
  size_t le = 0;
  // Stays false for a malformed command, whose other fields may be filled only in part.
  bool ok = false;
};

Command parse(const Bytes &a) {
  Command c;
  if (a.size() < 4) return c;
  c.cla = a[0];
  c.ins = a[1];
  c.p1 = a[2];
  c.p2 = a[3];
  if (a.size() == 4) {
    c.ok = true;
  } else if (a.size() == 5) {
    // A length byte of 0 asks for 256 bytes.
    c.le = a[4] ? a[4] : 256;
    c.ok = true;
  } else if (a[4] != 0) {
    size_t lc = a[4];
    // The length must fit exactly, with or without one Le byte: 00 A4 00 00 02 50 32 has lc = 2
    // and size 7 = 5 + 2.
    if (a.size() == 5 + lc || a.size() == 6 + lc) {
      c.data.assign(a.begin() + 5, a.begin() + 5 + static_cast<long>(lc));
      if (a.size() == 6 + lc) c.le = a[5 + lc] ? a[5 + lc] : 256;
      c.ok = true;
    }
  } else if (a.size() >= 7) {
    // A zero fifth byte announces a two-byte length: 00 00 80 means 128 data bytes and a size of
    // 135. This form takes no Le, so le stays 0.
    size_t lc = static_cast<size_t>(a[5]) << 8 | a[6];
    if (a.size() == 7 + lc) {
      c.data.assign(a.begin() + 7, a.end());
      c.ok = true;
    }
  }
  return c;
}

Bytes selfSignedCertificate(const std::string &serial, int keyNumber, size_t filler, Bytes &publicXY) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  uint8_t point[65];
  size_t pointLength = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength) != 1 ||
      pointLength != 65)
    throw std::runtime_error("EC public key");
  // The first of the 65 bytes only marks an uncompressed point; X and Y, 32 bytes each, are kept.
  publicXY.assign(point + 1, point + 65);
  X509 *x = X509_new();
  // The value 2 encodes X.509 version 3, which the extension below requires.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), keyNumber);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 24 * 3600);
  X509_NAME *name = X509_get_subject_name(x);
  std::string cn = "Vemora " + serial + " key " + std::to_string(keyNumber);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("TALV Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key.get());
  // The comment extension makes the certificate larger by at least filler bytes, so tests can
  // choose how much there is to read.
  if (filler) {
    std::string text(filler, 'x');
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, text.c_str());
    if (ext) X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key.get(), EVP_sha256());
  // The first call only measures. The second moves the pointer it is given, hence the separate p.
  int n = i2d_X509(x, nullptr);
  Bytes der(static_cast<size_t>(n > 0 ? n : 0));
  unsigned char *p = der.data();
  if (n > 0) i2d_X509(x, &p);
  X509_free(x);
  return der;
}

}  // namespace

struct EmulatedToken::Keys {
  Pkey channel, pin, vendor;
  // These are kept least significant byte first, ready to send.
  Bytes channelModulus, channelSignature, pinModulus;
  // Indexed by key number minus 1.
  Bytes certificates[2], publicKeys[2];
};

EmulatedToken::EmulatedToken(EmulatedTokenConfig config) : config_(std::move(config)), keys_(new Keys) {
  // The reference keeps the temporary string alive to the end of the constructor. That matters
  // because the memory BIO reads from the string in place.
  const std::string &pem = config_.vendorKeyPem.empty() ? std::string(kTestVendorKeyPem) : config_.vendorKeyPem;
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  keys_->vendor.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!keys_->vendor) throw std::runtime_error("vendor key");
  keys_->channel = rsaKey();
  keys_->pin = rsaKey();
  keys_->channelModulus = modulusLsbFirst(keys_->channel.get());
  keys_->pinModulus = modulusLsbFirst(keys_->pin.get());
  // The vendor's signature over the channel modulus (the bytes as sent): PKCS#1 v1.5 with SHA-1, sent least
  // significant byte first.
  Bytes signature(kRsaBytes);
  size_t length = signature.size();
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, keys_->vendor.get()) == 1 &&
            EVP_DigestSign(md, signature.data(), &length, keys_->channelModulus.data(), kRsaBytes) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || length != kRsaBytes) throw std::runtime_error("vendor signature");
  keys_->channelSignature = reversed(signature);
  for (int i = 0; i < 2; ++i) {
    // The call also fills publicKeys, so it runs even when the configuration brings its own
    // certificate, which then replaces only the certificate.
    keys_->certificates[i] = selfSignedCertificate(config_.serial, i + 1, config_.certificateFiller, keys_->publicKeys[i]);
    if (static_cast<size_t>(i) < config_.certificates.size()) keys_->certificates[i] = config_.certificates[i];
    files_[0x0C01 + i] = keys_->certificates[i];
    // The key pair's public file: its label at offset 7 (128 bytes, zero-padded).
    Bytes publicFile(7 + 128, 0);
    std::string containerLabel = "Container " + std::to_string(i + 1);
    std::copy(containerLabel.begin(), containerLabel.end(), publicFile.begin() + 7);
    files_[0x0A01 + i] = publicFile;
  }

  Bytes p2(kP2Size, 0);
  // Takes at most 32 bytes and leaves the rest zero; label reads the same range, 127 to 158, back.
  std::copy_n(config_.label.begin(), std::min<size_t>(config_.label.size(), 32), p2.begin() + 127);
  p2[256] = 1;  // container 0 in use, key numbers 1 and 2
  p2[257] = 1;
  p2[258] = 2;
  files_[kFileP2] = p2;
  pins_[1] = {config_.userPin, config_.maxTries};
  pins_[2] = {config_.adminPin, config_.maxTries};
}

EmulatedToken::~EmulatedToken() = default;

// The one entry that runs commands. The mutex is not recursive, so the methods below it must not
// call the public getters and setters, which lock it again. The header is logged before parsing,
// so malformed commands show up too.
Bytes EmulatedToken::process(const Bytes &apdu) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(Bytes(apdu.begin(), apdu.begin() + static_cast<long>(std::min<size_t>(4, apdu.size()))));
  return processPlain(apdu);
}

Bytes EmulatedToken::processPlain(const Bytes &apdu) {
  Command c = parse(apdu);
  if (!c.ok) return sw(0x6700);
  if (c.cla == 0x80 && (c.ins == 0x71 || c.ins == 0x72)) {
    // Without secure messaging the token answers as if it did not know these instructions.
    if (!config_.secureMessaging) return sw(0x6D00);
    return c.ins == 0x71 ? channelKey(apdu) : putSessionKey(apdu);
  }
  if (c.cla == 0x80 && c.ins == 0x74) return config_.secureMessaging ? envelope(apdu) : sw(0x6D00);
  if (c.cla == 0x00 && c.ins == 0xC0) {
    // Announces 16 more bytes each time, so a host that follows the status without a limit never
    // reaches an end.
    if (fault_ == AnswerFault::EndlessResponse) return sw(0x6110);
    if (waitingAnswer_.empty()) return sw(0x6985);
    Bytes answer;
    // The swap hands the answer out once, whole and with its status word, whatever Le was asked
    // for; a second GET RESPONSE gets 6985.
    answer.swap(waitingAnswer_);
    return answer;
  }
  // With a session key every other command must come wrapped.
  if (!sessionKey_.empty()) return sw(0x6987);
  return processInner(apdu);
}

Bytes EmulatedToken::channelKey(const Bytes &apdu) {
  Command c = parse(apdu);
  if (c.p2 == 0x02) return withSw(keys_->channelModulus, 0x9000);
  if (c.p2 != 0x01) return sw(0x6A86);
  // Works on a copy, so the stored signature stays intact and the flipped bit disappears when the
  // switch is turned off.
  Bytes l = keys_->channelSignature;
  if (wrongSignature_) l[5] ^= 0x01;
  return withSw(l, 0x9000);
}

Bytes EmulatedToken::putSessionKey(const Bytes &apdu) {
  Command c = parse(apdu);
  Bytes key;
  // Three things must hold: the size, a well-formed type-2 block under the channel key, and
  // exactly 16 bytes of data in it.
  if (c.data.size() != kRsaBytes || !openType2(rsaOpen(keys_->channel.get(), c.data), key) || key.size() != 16)
    return sw(0x6A80);
  // The token derives the key itself and takes only a host that derived the same one.
  if (key != sessionKeyDerived()) return sw(0x6982);
  // The SM key is the session key with its bytes in reverse order. A new session starts unverified.
  previousKey_ = sessionKey_;
  sessionKey_ = reversed(key);
  userVerified_ = false;
  adminVerified_ = false;
  return sw(0x9000);
}

void EmulatedToken::refuseHashAlgorithm(int algorithm) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusedHashAlgorithm_ = algorithm;
}

// The log comes in by reference so that it is copied under the lock; a parameter by value would be
// copied before the lock is taken.
std::vector<Bytes> EmulatedToken::logCopy(const std::vector<Bytes> &log) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log;
}

std::vector<Bytes> EmulatedToken::securityEnvironments() const { return logCopy(environments_); }

std::vector<Bytes> EmulatedToken::securityOperations() const { return logCopy(operations_); }

std::vector<Bytes> EmulatedToken::hashedMessages() const { return logCopy(hashedMessages_); }

std::vector<Bytes> EmulatedToken::keyGenerations() const { return logCopy(keyGenerations_); }

Bytes EmulatedToken::publicKey(int keyNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keyNumber == 1 || keyNumber == 2 ? keys_->publicKeys[keyNumber - 1] : Bytes();
}

// The data ends the hash input of sessionKeyDerived, so it must equal the host's before the host
// sends its session key, or putSessionKey answers 6982.
void EmulatedToken::shareChannelData(const Bytes &data) {
  std::lock_guard<std::mutex> lock(mutex_);
  channelData_ = data;
}

// encKey1: the first 16 bytes of SHA-1 over the channel constant, the channel modulus as sent and S.
Bytes EmulatedToken::sessionKeyDerived() const {
  Bytes input(config_.channelConstant.begin(), config_.channelConstant.end());
  input.insert(input.end(), keys_->channelModulus.begin(), keys_->channelModulus.end());
  input.insert(input.end(), channelData_.begin(), channelData_.end());
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 gives 20 bytes, of which 16 are used. The empty result of a failure cannot equal a
  // 16-byte key, so the session is then refused.
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length < 16) return {};
  return Bytes(digest, digest + 16);
}

Bytes EmulatedToken::envelope(const Bytes &apdu) {
  Command c = parse(apdu);
  if (sessionKey_.empty()) return sw(0x6985);
  if (c.data.empty() || c.data.size() % 8 != 0) return sw(0x6988);
  Bytes plain = des3(sessionKey_, c.data, false);
  // The last byte states the padding length, 1 to 8, and must not exceed the text.
  uint8_t n = plain.empty() ? 0 : plain.back();
  if (n < 1 || n > 8 || n > plain.size()) return sw(0x6988);
  plain.resize(plain.size() - n);
  inner_.push_back(Bytes(plain.begin(), plain.begin() + static_cast<long>(std::min<size_t>(4, plain.size()))));
  Bytes answer = processInner(plain);
  // At least one byte is added: an 18-byte answer gets six bytes of 06 and fills 24, and an 8-byte
  // one gets a whole block of 08.
  uint8_t pad = static_cast<uint8_t>(8 - answer.size() % 8);
  answer.insert(answer.end(), pad, pad);
  // Only the answer uses the old key; the command was already opened with the current one. In a
  // first session there is no old key, and the current one serves.
  const Bytes &key = fault_ == AnswerFault::StaleKey && !previousKey_.empty() ? previousKey_ : sessionKey_;
  Bytes enciphered = des3(key, answer, true);
  // The inner command has already run, so its effects, such as a used PIN try, remain whichever
  // fault spoils the answer.
  switch (fault_) {
    case AnswerFault::Tamper: enciphered[enciphered.size() - 3] ^= 0x40; break;
    case AnswerFault::Short: return {0x90};
    case AnswerFault::NotBlockMultiple: enciphered.resize(enciphered.size() - 3); break;
    case AnswerFault::EndlessResponse: return sw(0x6110);
    case AnswerFault::ViaGetResponse: {
      waitingAnswer_ = withSw(enciphered, 0x9000);
      // The low byte carries the length: 24 bytes give 61 18, and 256 give 61 00.
      return sw(0x6100 | static_cast<int>(enciphered.size() & 0xFF));
    }
    default: break;
  }
  return withSw(enciphered, 0x9000);
}

Bytes EmulatedToken::processInner(const Bytes &apdu) {
  Command c = parse(apdu);
  if (!c.ok) return sw(0x6700);
  // Any command but the completion poll abandons a pending confirmation.
  if (!(c.cla == 0x80 && c.ins == 0x32)) pendingResult_.clear();
  // Class and instruction form one number: 80 30 becomes 0x8030.
  switch (c.cla << 8 | c.ins) {
    case 0x8030: {
      if (c.p2 == 0x01) return withSw({'V', 'M', 0x01, 0x02, 0x00, 0x03}, 0x9000);
      Bytes info = {0x03, 0x92, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
      // The configured serial must have at least 16 characters; the first 16 are sent.
      info.insert(info.end(), config_.serial.begin(), config_.serial.begin() + 16);
      for (int i = 0; i < 16; ++i) info.push_back(static_cast<uint8_t>(0xA0 + i));
      info.push_back(0x00);
      return withSw(info, 0x9000);
    }
    case 0x00A4: {
      if (c.data.size() != 2) return sw(0x6A87);
      int fid = c.data[0] << 8 | c.data[1];
      // A failed selection leaves the earlier file selected.
      if (!files_.count(fid)) return sw(0x6A82);
      selected_ = fid;
      return sw(0x9000);
    }
    case 0x00B0: return readBinary(apdu);
    case 0x00D6: return updateBinary(apdu);
    case 0x0084: {
      Bytes random(c.le);
      RAND_bytes(random.data(), static_cast<int>(random.size()));
      // Replaces any earlier challenge. A PIN command needs at least 16 bytes of it and compares
      // the first 16.
      challenge_ = random;
      return withSw(random, 0x9000);
    }
    case 0x8020:
      if (c.data.empty()) return pinTries(c.p2);
      return pinCommand(apdu);
    case 0x8024: return pinCommand(apdu);
    case 0x8032: {
      if (pendingResult_.empty()) return sw(0x6985);
      // With two polls set, the PIN command and the next two polls answer 6F00 and the third poll
      // gets the result. A negative count never runs down.
      if (pollsLeft_ != 0) {
        if (pollsLeft_ > 0) --pollsLeft_;
        return sw(0x6F00);
      }
      Bytes result;
      result.swap(pendingResult_);
      return result;
    }
    case 0x80B1: {
      if (c.p1 == 0x01) return keyInfo(c.p2);
      if (c.p1 != 0x02) return sw(0x6A86);
      if (c.p2 == 0x62) {
        if (!config_.pinKey) return sw(0x6D00);
        Bytes answer = keys_->pinModulus;
        // The public exponent 65537 in four bytes, least significant first, follows the 128-byte
        // modulus.
        answer.insert(answer.end(), {0x01, 0x00, 0x01, 0x00});
        return withSw(answer, 0x9000);
      }
      if (c.p2 == 1 || c.p2 == 2) return withSw(keys_->publicKeys[c.p2 - 1], 0x9000);
      return sw(0x6A88);
    }
    case 0x0046: return generateKeyPair(c.p2, c.data);
    case 0x8022: return setSecurityEnvironment(c.p1 << 8 | c.p2, c.data);
    case 0x802A: return securityOperation(c.p1 << 8 | c.p2, c.data);
    default: return sw(0x6D00);
  }
}

Bytes EmulatedToken::generateKeyPair(int keyNumber, const Bytes &data) {
  if (keyNumber != 1 && keyNumber != 2) return sw(0x6A88);
  if (data.size() != 1 && data.size() != 2) return sw(0x6700);
  keyGenerations_.push_back(data);
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  uint8_t point[65];
  size_t length = 0;
  if (!key || EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != 65)
    return sw(0x6F00);
  // Only the public point is replaced. The private half is dropped, as securityOperation computes
  // nothing with it, and the certificate stays as it was.
  keys_->publicKeys[keyNumber - 1].assign(point + 1, point + 65);
  return sw(0x9000);
}

Bytes EmulatedToken::setSecurityEnvironment(int templateId, const Bytes &data) {
  static const int kTemplates[] = {0x81B8, 0x41B8, 0x41B6, 0x81B6, 0x41AA, 0x81BB};
  if (std::find(std::begin(kTemplates), std::end(kTemplates), templateId) == std::end(kTemplates))
    return sw(0x6A86);
  if (data.empty()) return sw(0x6700);
  Bytes environment = {static_cast<uint8_t>(templateId >> 8), static_cast<uint8_t>(templateId)};
  environment.insert(environment.end(), data.begin(), data.end());
  // Logged before the refusal below, so tests also see environments that were turned down.
  environments_.push_back(environment);
  if (templateId == 0x41AA && data.size() == 2 && data[1] == refusedHashAlgorithm_) {
    // Clearing the environment makes the operations that need one answer 6985 until a new one is
    // set.
    environment_.clear();
    return sw(0x6985);
  }
  environment_ = environment;
  hashed_.clear();
  return sw(0x9000);
}

// The operations answer what shows what they were given: a cipher XORs with the chaining value of the
// environment (0x5A without one), a signature is the algorithm byte followed by the digest it was given, and
// a hash keeps the message for the test to read.
Bytes EmulatedToken::securityOperation(int form, const Bytes &data) {
  operations_.push_back({static_cast<uint8_t>(form >> 8), static_cast<uint8_t>(form), static_cast<uint8_t>(data.size())});
  // Without an environment this is 0, which matches no template.
  int environment = environment_.size() >= 3 ? environment_[0] << 8 | environment_[1] : 0;
  auto needs = [&](int templateId) { return environment == templateId; };
  Bytes chaining = environment_.size() > 3 ? Bytes(environment_.begin() + 3, environment_.end()) : Bytes();
  switch (form) {
    case 0x8680:
    case 0x8086: {
      if (!needs(form == 0x8680 ? 0x81B8 : 0x41B8)) return sw(0x6985);
      Bytes out = data;
      // The chaining value repeats over the data: 01 02 on 10 10 10 gives 11 12 11. The same call
      // on the result restores the input.
      for (size_t i = 0; i < out.size(); ++i) out[i] ^= chaining.empty() ? 0x5A : chaining[i % chaining.size()];
      return withSw(out, 0x9000);
    }
    case 0x9E9A: {
      if (!needs(0x41B6) || environment_.size() != 4) return sw(0x6985);
      Bytes out = {environment_[3]};
      out.insert(out.end(), data.begin(), data.end());
      return withSw(out, 0x9000);
    }
    case 0x00A8: return needs(0x81B6) ? sw(0x9000) : sw(0x6985);
    case 0x9E8A: {
      if (!needs(0x81BB)) return sw(0x6985);
      if (data.size() != 16) return sw(0x6700);
      Bytes out = data;
      for (uint8_t &b : out) b ^= 0x5A;
      return withSw(out, 0x9000);
    }
    case 0xFF9B:
    case 0xFF9A:
      if (!needs(0x41AA)) return sw(0x6985);
      hashed_.insert(hashed_.end(), data.begin(), data.end());
      // FF9B adds a part and FF9A adds the last one and closes the message, so "ab" and then "c"
      // are logged as one "abc". The exchange leaves the buffer empty for the next message.
      if (form == 0xFF9A) hashedMessages_.push_back(std::exchange(hashed_, {}));
      return sw(0x9000);
    case 0x0010:
      if (data.size() != 2 || data[1] == 0xFF) return sw(0x6A80);
      return sw(0x9000);
    default: return sw(0x6A86);
  }
}

Bytes EmulatedToken::readBinary(const Bytes &apdu) {
  Command c = parse(apdu);
  if (selected_ < 0) return sw(0x6986);
  if (c.p1 & 0x80) return sw(0x6A86);
  size_t offset = static_cast<size_t>(c.p1) << 8 | c.p2;
  const Bytes &file = files_[selected_];
  if (offset >= file.size()) return sw(0x6B00);
  // A read past the end is cut: with 1312 bytes, offset 1280 and Le 256, 32 bytes go back with
  // 6282.
  size_t n = std::min(c.le, file.size() - offset);
  Bytes data(file.begin() + static_cast<long>(offset), file.begin() + static_cast<long>(offset + n));
  return withSw(data, n < c.le ? 0x6282 : 0x9000);
}

Bytes EmulatedToken::updateBinary(const Bytes &apdu) {
  Command c = parse(apdu);
  if (selected_ < 0) return sw(0x6986);
  // The file "P2" changes only after the user PIN was verified in this session.
  if (selected_ == kFileP2 && !userVerified_) return sw(0x6982);
  size_t offset = static_cast<size_t>(c.p1 & 0x7F) << 8 | c.p2;
  Bytes &file = files_[selected_];
  // A write may end exactly at the end of the file but not go beyond it.
  if (offset + c.data.size() > file.size()) return sw(0x6B00);
  std::copy(c.data.begin(), c.data.end(), file.begin() + static_cast<long>(offset));
  return sw(0x9000);
}

Bytes EmulatedToken::keyInfo(int keyNumber) const {
  if (keyNumber != 1 && keyNumber != 2) return sw(0x6A88);
  // The pairs 0A n and 0C n are the ids under which the constructor stored the public file and the
  // certificate of this key.
  return withSw({0x03, 0x0A, static_cast<uint8_t>(keyNumber), 0x0C, static_cast<uint8_t>(keyNumber)}, 0x9000);
}

EmulatedToken::Pin *EmulatedToken::pinFor(int ref) {
  auto it = pins_.find(ref);
  return it == pins_.end() ? nullptr : &it->second;
}

Bytes EmulatedToken::pinTries(int ref) const {
  auto it = pins_.find(ref);
  if (it == pins_.end()) return sw(0x6A88);
  // The low digit carries the remaining tries: 3 gives 63 C3.
  return it->second.tries == 0 ? sw(0x6983) : sw(0x63C0 | it->second.tries);
}

Bytes EmulatedToken::pinCommand(const Bytes &apdu) {
  Command c = parse(apdu);
  Pin *pin = pinFor(c.p2);
  bool reset = c.ins == 0x24 && c.p1 == 0x01;
  if (!pin || (c.p1 != 0x00 && !reset)) return sw(0x6A86);
  // Fires once, and before the challenge is used up, so the host can repeat the command with the
  // same challenge.
  if (answer6988_) {
    answer6988_ = false;
    return sw(0x6988);
  }
  if (challenge_.size() < 16) return sw(0x6985);
  Bytes challenge(challenge_.begin(), challenge_.begin() + 16);
  challenge_.clear();  // one challenge serves one PIN command
  // The block: A = challenge, L, PIN [, L, new PIN], padded as a type-2 block and sent least significant
  // byte first, so that its data reads reversed.
  Bytes data;
  if (!openType2(rsaOpen(keys_->pin.get(), c.data), data)) return sw(0x6A80);
  Bytes a = reversed(data);
  if (a.size() < 17 || !std::equal(challenge.begin(), challenge.end(), a.begin())) return sw(0x6A80);
  if (reset) return withPending(resetPin(c.p2, a));
  // For PIN 1234 the length 4 is at index 16 and the PIN at 17 to 20, so a plain verification
  // block has 21 bytes.
  size_t at = 16, length = a[at++];
  if (at + length > a.size()) return sw(0x6A80);
  std::string given(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + length));
  at += length;
  std::string newPin;
  if (c.ins == 0x24) {
    // The new PIN must fill the rest of the block exactly; the bound is tested before its length
    // byte is read.
    if (at >= a.size() || at + 1 + a[at] != a.size()) return sw(0x6A80);
    newPin.assign(a.begin() + static_cast<long>(at + 1), a.end());
  } else if (at != a.size()) {
    return sw(0x6A80);
  }
  Bytes result;
  // With no tries left even the right PIN is refused, and the count does not drop below zero.
  if (pin->tries == 0) {
    result = sw(0x6983);
  } else if (given != pin->value) {
    --pin->tries;
    if (c.p2 == 1) userVerified_ = false;
    if (c.p2 == 2) adminVerified_ = false;
    result = sw(0x63C0 | pin->tries);
  } else {
    pin->tries = config_.maxTries;
    if (c.ins == 0x24) pin->value = newPin;
    if (c.p2 == 1) userVerified_ = true;
    if (c.p2 == 2 && c.ins == 0x20) adminVerified_ = true;
    result = sw(0x9000);
  }
  // The PIN, tries and verified flags have already changed; a pending confirmation only delays the
  // result.
  return withPending(result);
}

// The PIN reset (80 24 01 ref): after the administrator PIN was verified in this session, the PIN ref takes
// the new PIN of the structured block A = challenge, ref, 02 00 00, attribute, 01 00 00 00 0A 0A, L, new PIN
// and its full tries.
Bytes EmulatedToken::resetPin(int ref, const Bytes &a) {
  static const uint8_t kFixed[] = {0x02, 0x00, 0x00};
  static const uint8_t kLimits[] = {0x01, 0x00, 0x00, 0x00, 0x0A, 0x0A};
  const size_t at = 16;
  // Offsets in the block: ref at 16, the fixed bytes at 17 to 19, the attribute at 20, the limits
  // at 21 to 26, the length at 27 and the new PIN from 28. A 6-digit PIN makes 34 bytes.
  if (a.size() < at + 12 || a[at] != ref || !std::equal(std::begin(kFixed), std::end(kFixed), a.begin() + at + 1) ||
      !std::equal(std::begin(kLimits), std::end(kLimits), a.begin() + at + 5))
    return sw(0x6A80);
  size_t length = a[at + 11];
  if (length == 0 || at + 12 + length != a.size()) return sw(0x6A80);
  if (!adminVerified_) return sw(0x6982);
  resetAttributes_.push_back(a[at + 4]);
  Pin &pin = pins_[ref];
  pin.value.assign(a.begin() + static_cast<long>(at + 12), a.end());
  // The old count is not looked at, so a reset also frees a blocked PIN.
  pin.tries = config_.maxTries;
  return sw(0x9000);
}

std::vector<uint8_t> EmulatedToken::resetAttributes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resetAttributes_;
}

std::string EmulatedToken::adminPin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pins_.at(2).value;
}

Bytes EmulatedToken::withPending(Bytes answer) {
  if (!confirmOn_) return answer;
  // Holds the real result for the completion poll (80 32); any other inner command discards it.
  pendingResult_ = answer;
  pollsLeft_ = confirmPolls_;
  return sw(0x6F00);
}

void EmulatedToken::setConfirmPolls(int polls) {
  std::lock_guard<std::mutex> lock(mutex_);
  confirmOn_ = true;
  confirmPolls_ = polls;
}

void EmulatedToken::answerNextPinWith6988() {
  std::lock_guard<std::mutex> lock(mutex_);
  answer6988_ = true;
}

void EmulatedToken::setWrongSignature(bool wrong) {
  std::lock_guard<std::mutex> lock(mutex_);
  wrongSignature_ = wrong;
}

void EmulatedToken::setAnswerFault(AnswerFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
}

void EmulatedToken::setTries(int tries) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Affects the user PIN only; 0 blocks it.
  pins_[1].tries = tries;
}

int EmulatedToken::tries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pins_.at(1).tries;
}

std::string EmulatedToken::userPin() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pins_.at(1).value;
}

std::string EmulatedToken::label() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Bytes &p2 = files_.at(kFileP2);
  std::string text(p2.begin() + 127, p2.begin() + 159);
  // A label of the full 32 bytes has no zero; find then returns npos and substr keeps the whole
  // text.
  return text.substr(0, text.find('\0'));
}

std::vector<Bytes> EmulatedToken::receivedHeaders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<Bytes> EmulatedToken::innerHeaders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inner_;
}

void EmulatedToken::clearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empties the two header logs only; the logs of environments, operations, hashes and key
  // generations remain.
  received_.clear();
  inner_.clear();
}

// Needs no lock, as the modulus is written only in the constructor.
Bytes EmulatedToken::pinKeyModulus() const { return keys_->pinModulus; }

Bytes EmulatedToken::certificate(int keyNumber) const { return keys_->certificates[keyNumber == 2 ? 1 : 0]; }

}  // namespace talv::sim::vemora
