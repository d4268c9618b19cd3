// Token side of the variable-length HID framing: frames with a length class and zero padding, status frames
// while the card is busy, and the link encryption (RSA key transport, 3DES-ECB) done with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <mutex>

#include "sim/usbhost/card_session.h"
#include "sim/usbhost/framing_adapters.h"

namespace talv::usbhost {

namespace {

enum : uint8_t { kPlain = 0x04, kReset = 0x08, kKeyExchange = 0x20, kLink = 0x24 };
enum : uint8_t { kStateDone = 0x00, kStateBusy = 0x60, kStateAnswerWaiting = 0xC0 };

// The class byte is also the report id and fixes the frame size, in steps of 8, 64, 128 and then
// 256 bytes: 0x22 gives 272, 0x23 gives 336, 0x27 gives 656 and 0x2B gives 1296. Class 0 gives 0,
// which SetFeatureReport refuses.
size_t FrameLength(uint8_t c) {
  if (c == 0) return 0;
  if (c <= 0x22) return 8u * c;
  if (c <= 0x26) return 272u + 64u * (c - 0x22);
  if (c <= 0x2A) return 528u + 128u * (c - 0x26);
  return (1040u + 256u * (c - 0x2A)) & 0xFFFF;
}

// One less than the step of the class, since with more padding a smaller frame would have done.
// The last class gets no real bound: 0xFFFF is above what the one-byte padding count can hold.
size_t MaxPadding(uint8_t c) { return c <= 0x22 ? 7 : c <= 0x26 ? 63 : c <= 0x2A ? 127 : 0xFFFF; }

size_t RoundUp(size_t v, size_t unit) { return (v + unit - 1) / unit * unit; }

// Smallest frame of the sender's class rule that holds `payload` after the 3-byte head.
Bytes Frame(uint8_t type, std::span<const uint8_t> payload) {
  // The 3-byte head counts towards the size. A 2-byte payload gives total 5, so 8 bytes, class 1,
  // padding 3; a 300-byte payload gives total 303, so 272 + 64 = 336 bytes, class 0x23, padding
  // 33.
  size_t total = payload.size() + 3, f;
  uint8_t c;
  if (total <= 272) {
    f = RoundUp(total, 8);
    c = uint8_t(f / 8);
  } else if (total <= 528) {
    f = 272 + RoundUp(total - 272, 64);
    c = uint8_t(0x22 + (f - 272) / 64);
  } else if (total <= 1040) {
    f = 528 + RoundUp(total - 528, 128);
    c = uint8_t(0x26 + (f - 528) / 128);
  } else {
    f = 1040 + RoundUp(total - 1040, 256);
    c = uint8_t(0x2A + (f - 1040) / 256);
  }
  Bytes frame(f, 0);
  frame[0] = c;
  frame[1] = uint8_t(f - total);
  frame[2] = type;
  std::copy(payload.begin(), payload.end(), frame.begin() + 3);
  return frame;
}

// A complete 8-byte frame: class 1, no padding, type 0. Type 0 is none of the four frame types
// above, which tells a status from an answer.
Bytes StatusFrame(uint8_t unit, uint8_t value, uint8_t state) { return Bytes{1, 0, 0, 0, 0, unit, value, state}; }

// Two-key 3DES in ECB mode, no padding (the framing pads itself).
bool TripleDesEcb(bool encrypt, const uint8_t key[16], std::span<const uint8_t> in, Bytes &out) {
  if (in.size() % 8 != 0) return false;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // The spare block is working room for the cipher call; the resize at the end trims it, or
  // empties the output on failure.
  out.assign(in.size() + 8, 0);
  int n1 = 0, n2 = 0;
  bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? size_t(n1 + n2) : 0);
  return ok;
}

// Raw RSA (no padding) of a 128-byte block under the host's modulus with e = 65537.
bool RsaRawEncrypt(std::span<const uint8_t> modulus, std::span<const uint8_t> block, Bytes &out) {
  // The builder keeps pointers to n and e until OSSL_PARAM_BLD_to_param has run, so both are freed
  // only at the end. The chain stops at the first failure, and the free calls below accept the
  // nulls it leaves.
  BIGNUM *n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
  BIGNUM *e = BN_new();
  OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
  OSSL_PARAM *params = nullptr;
  EVP_PKEY_CTX *fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *ctx = nullptr;
  size_t outLen = 0;
  bool ok = n != nullptr && e != nullptr && build != nullptr && fromData != nullptr && BN_set_word(e, 65537) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(fromData) == 1 &&
            EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
            (ctx = EVP_PKEY_CTX_new(key, nullptr)) != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &outLen, block.data(), block.size()) == 1;
  if (ok) {
    out.assign(outLen, 0);
    ok = EVP_PKEY_encrypt(ctx, out.data(), &outLen, block.data(), block.size()) == 1;
    out.resize(outLen);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return ok;
}

// A SET_REPORT runs a command and leaves a frame in outgoing_; the next GET_REPORT takes it. While
// the card is busy, each GET_REPORT polls it once, and a finished answer moves to held_ until a
// GET RESPONSE command collects it.
class ZOzuvHidInterface : public VirtualInterface {
 public:
  explicit ZOzuvHidInterface(std::shared_ptr<VirtualCard> card) : session_(std::move(card)) {}

  TransferStatus SetFeatureReport(uint8_t reportId, std::span<const uint8_t> report) override {
    std::lock_guard lock(mutex_);
    size_t f = FrameLength(reportId);
    // The length must match the class exactly and the padding must leave room for the head. Report
    // id 2 means 16 bytes; with padding 6 the payload is 16 - 3 - 6 = 7 bytes.
    if (report.size() < 3 || f == 0 || report.size() != f || report[1] > MaxPadding(reportId) || f < report[1] + 3u)
      return TransferStatus::Stall;
    uint8_t type = report[2];
    std::span<const uint8_t> payload = report.subspan(3, f - 3 - report[1]);
    // A new command drops an answer frame that the host has not fetched.
    outgoing_.clear();
    switch (type) {
      case kPlain: Deliver(kPlain, Run(payload)); break;
      case kReset: outgoing_ = Frame(kReset, session_.Reset()); break;
      case kKeyExchange: KeyExchange(payload); break;
      case kLink: LinkCommand(payload); break;
      default: return TransferStatus::Stall;
    }
    return TransferStatus::Ok;
  }

  TransferStatus GetFeatureReport(uint8_t reportId, uint16_t maxLength, Bytes &report) override {
    std::lock_guard lock(mutex_);
    // The order matters: a ready frame goes first, then the notice of a held answer, and only then
    // is the card polled, so a held answer is not overwritten by another poll.
    if (!outgoing_.empty()) {
      report = outgoing_;
      outgoing_.clear();
    } else if (waitingType_ != 0) {
      report = StatusFrame(0, 0, kStateAnswerWaiting);
    } else if (session_.pending()) {
      CardResponse r = session_.Poll();
      if (r.busy) {
        report = StatusFrame(r.busyUnit, r.busyValue, kStateBusy);
      } else {
        held_ = std::move(r.answer);  // fetched with GET RESPONSE
        waitingType_ = busyType_;
        report = StatusFrame(0, 0, kStateAnswerWaiting);
      }
    } else {
      report = StatusFrame(0, 0xFE, kStateDone);  // nothing was asked
    }
    return TransferStatus::Ok;
  }

 private:
  // Frames a card answer (or a busy card's status) for the next GET_REPORT.
  void Deliver(uint8_t type, CardResponse r) {
    if (r.keepsWorking) busyType_ = type;  // a later poll's answer goes back in this command's frame type
    if (r.busy) {
      busyType_ = type;
      outgoing_ = StatusFrame(r.busyUnit, r.busyValue, kStateBusy);
      return;
    }
    outgoing_ = type == kLink ? LinkFrame(r.answer) : Frame(kPlain, r.answer);
  }

  // GET RESPONSE after "answer waiting" collects the held answer; anything else is a new command.
  CardResponse Run(std::span<const uint8_t> apdu) {
    if (waitingType_ != 0 && IsGetResponse(apdu)) {
      waitingType_ = 0;
      return CardResponse::Ready(std::move(held_));
    }
    // Any command other than GET RESPONSE gives up the held answer.
    waitingType_ = 0;
    return session_.Command(apdu);
  }

  void KeyExchange(std::span<const uint8_t> payload) {
    // One leading byte, which is skipped, and the 128-byte modulus.
    if (payload.size() < 129) {
      outgoing_ = Frame(kPlain, Bytes{0x6F, 0xFB});
      return;
    }
    uint8_t block[128];
    RAND_bytes(block, sizeof block);
    block[0] = 0;  // keeps the block below the modulus
    RAND_bytes(sessionId_, 4);
    RAND_bytes(linkKey_, 16);
    // The last 20 bytes of the block carry the secrets: the session id at 108 to 111 and the link
    // key at 112 to 127. Bytes 1 to 107 stay random.
    std::copy(sessionId_, sessionId_ + 4, block + 108);
    std::copy(linkKey_, linkKey_ + 16, block + 112);
    Bytes cipher;
    if (!RsaRawEncrypt(payload.subspan(1, 128), block, cipher) || cipher.size() != 128) {
      outgoing_ = Frame(kPlain, Bytes{0x6F, 0xFB});
      return;
    }
    linked_ = true;
    Bytes answer{0x00};
    answer.insert(answer.end(), cipher.begin(), cipher.end());
    outgoing_ = Frame(kKeyExchange, answer);
  }

  void LinkCommand(std::span<const uint8_t> payload) {
    Bytes plain;
    // The payload is a padding count, the 4-byte session id and the ciphertext, so 13 bytes are
    // the least that hold one cipher block. The size test comes first because the later ones index
    // into the payload.
    if (!linked_ || payload.size() < 13 || !std::equal(sessionId_, sessionId_ + 4, payload.begin() + 1) ||
        !TripleDesEcb(false, linkKey_, payload.subspan(5), plain) || payload[0] > 7 || payload[0] > plain.size()) {
      outgoing_ = Frame(kPlain, Bytes{0x6F, 0xFB});  // unknown link session
      return;
    }
    plain.resize(plain.size() - payload[0]);
    Deliver(kLink, Run(plain));
  }

  Bytes LinkFrame(const Bytes &message) {
    Bytes padded = message;
    // A 10-byte message gets q = 6, that is 0x80 and five zeros, and fills 16 bytes. A message
    // that already fills whole blocks gets none, so the count sent in front tells the receiver how
    // much to remove.
    uint8_t q = message.size() % 8 == 0 ? 0 : uint8_t(8 - message.size() % 8);
    if (q != 0) {
      padded.push_back(0x80);
      padded.resize(message.size() + q, 0);
    }
    Bytes cipher;
    TripleDesEcb(true, linkKey_, padded, cipher);
    Bytes payload{q};
    payload.insert(payload.end(), sessionId_, sessionId_ + 4);
    payload.insert(payload.end(), cipher.begin(), cipher.end());
    return Frame(kLink, payload);
  }

  // Taken by the two report methods; the private methods rely on it being held and must not lock
  // it again.
  std::mutex mutex_;
  CardSession session_;
  Bytes outgoing_;
  Bytes held_;
  uint8_t busyType_ = 0;
  uint8_t waitingType_ = 0;  // frame type of a held answer, 0 = none
  bool linked_ = false;
  uint8_t sessionId_[4] = {};
  uint8_t linkKey_[16] = {};
};

}  // namespace

std::shared_ptr<VirtualInterface> MakeZOzuvHidInterface(std::shared_ptr<VirtualCard> card) {
  return std::make_shared<ZOzuvHidInterface>(std::move(card));
}

}  // namespace talv::usbhost
