// The card side of secure messaging for tests, with every primitive from OpenSSL (through the emulator's
// crypto helpers), never from the library: it answers the key agreement of modes 3 to 6, unwraps 80 33 53 4D
// commands, runs the inner command and wraps its answer.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "sim/fatcard/crypto.h"
#include "tests/token/driver/scripted_transport.h"

namespace talv::testing {

namespace sc = sim::fatcard::crypto;

// Works as the transport's responder: an agreement command fills sessionId_, key_, cipher_, timed_
// and active_, and Wrapped reads them for the commands that follow. The card holds one session,
// and a later agreement replaces it. Until one has completed, wrapped commands get 6FFB.
class SmCard {
 public:
  explicit SmCard(u32 keyVersion = 0) : keyVersion_(keyVersion) {
    factorySm2_ = sc::sm2Generate();
    tokenSm2_ = sc::sm2Generate();
    // The block layouts below count on 128-byte moduli, so another key size would break their
    // fixed splits at 82 and 97 bytes.
    factoryRsa_ = sc::rsaGenerate(1024);
    tokenRsa_ = sc::rsaGenerate(1024);
  }

  // The factory public keys as the library's settings file holds them.
  void WriteFactoryKeys(const std::string &path) const {
    std::ofstream out(path);
    // Versions 0 to 2 share one key pair, so a card naming any of them verifies, while version 3
    // has no entry.
    for (u32 v = 0; v <= 2; ++v) {
      out << "sm2." << v << " " << sim::fatcard::toHex(sim::fatcard::concat({factorySm2_.x, factorySm2_.y})) << "\n";
      out << "rsa." << v << " " << sim::fatcard::toHex(factoryRsa_.n) << "\n";
    }
  }

  // The first four bytes choose the handler. A plain command gets 6D00, so one that the driver
  // failed to wrap cannot pass as a success.
  ScriptedTransport::Reply operator()(const Bytes &c) {
    if (c.size() >= 4 && c[0] == 0x80 && c[1] == 0x33 && c[2] == 0x4B && c[3] == 0x4E) return Agree(c);
    if (c.size() >= 4 && c[0] == 0x80 && c[1] == 0x33 && c[2] == 0x53 && c[3] == 0x4D) return Wrapped(c);
    return Status(0x6D00);
  }

  // Knobs
  u32 sessionExpiresAfter = 0;  // answer 6FFB (session lost) once after this many wrapped commands
  bool tamperNextAnswer = false;
  bool truncateNextAnswer = false;
  bool staleTimeStamp = false;  // echo the previous command's time stamp
  bool badFactorySignature = false;
  bool badFactoryDigestInfo = false;  // RSA agreement: the factory block's DigestInfo names another hash
  bool modeSixFormInModeFour = false;
  bool ciphertextC1C2C3 = false;
  bool legacyShortFirstAnswer = false;  // mode 2: the first answer stops inside the modulus tail  // the other order of the SM2 ciphertext, which the host also takes
  u32 keyVersion_;
  // What happened
  u32 agreements = 0, wrapped = 0;
  std::vector<Bytes> innerCommands;
  // The inner command's answer: data + SW.
  std::function<Bytes(const Bytes &)> inner = [](const Bytes &apdu) {
    Bytes r(apdu.rbegin(), apdu.rend());
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
  };

 private:
  static ScriptedTransport::Reply Status(u16 sw) { return {{}, sw == 0x9000 ? 0u : 0xE0610000u | sw}; }
  static Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // The length field tells the forms apart. The second step of mode 2 carries 4 + 128 + 128 = 260
  // bytes, so its length reads 00 01 04; the RSA request of modes 3 and 5 carries 4 + 128 = 132,
  // or 00 00 84. A non-zero byte other than 0C means SM2.
  ScriptedTransport::Reply Agree(const Bytes &c) {
    if (c.size() > 5 && c[4] == 0x0C) return LegacyFirst(c);
    if (c.size() > 6 && c[4] == 0x00 && c[5] == 0x01) return LegacySecond(c);
    ++agreements;
    sessionId_ = sc::randomBytes(4);
    // Reads the second data byte; the data starts at 7 after a long length field and at 5 after a
    // short one.
    bool timed = c.size() > 8 && c[c[4] == 0 ? 8 : 6] == 1;
    Bytes answer = c[4] == 0 ? AgreeRsa(c, timed) : AgreeSm2(c, timed);
    if (answer.empty()) return Status(0x6A80);
    timed_ = timed;
    active_ = true;
    return {answer, 0};
  }

  // The key version goes out high byte first, so version 3 ends the prefix with 00 03.
  Bytes Prefix(bool timed) const {
    return timed ? Bytes{0x12, 0x34, static_cast<u8>(keyVersion_ >> 8), static_cast<u8>(keyVersion_)} : Bytes{};
  }

  Bytes AgreeSm2(const Bytes &c, bool timed) {
    Bytes request(c.begin() + 5, c.begin() + 73);
    Bytes hx(c.begin() + 9, c.begin() + 41), hy(c.begin() + 41, c.begin() + 73);
    cipher_ = sc::Cipher::Sm4;
    key_ = sc::randomBytes(16);
    Bytes body = Cat({{0, 0, 0, 0}, tokenSm2_.x, tokenSm2_.y});
    Bytes factorySig = sc::sm2SignDigest(factorySm2_, sc::sm3(body));
    // Damaged before the token signs, so the token's signature still verifies and the factory
    // check has to catch it.
    if (badFactorySignature) factorySig[5] ^= 1;
    auto enc = sc::sm2Encrypt(hx, hy, Cat({sessionId_, key_}));
    if (!enc) return {};
    // The ciphertext comes as a 64-byte point, a 32-byte hash and the encrypted bytes; this moves
    // the hash to the end. It happens before signing, so the token's signature covers the order
    // sent.
    if (ciphertextC1C2C3)
      *enc = Cat({Bytes(enc->begin(), enc->begin() + 64), Bytes(enc->begin() + 96, enc->end()),
                  Bytes(enc->begin() + 64, enc->begin() + 96)});
    Bytes answer = Cat({Prefix(timed || modeSixFormInModeFour), body, factorySig, *enc});
    // Signing request and answer together ties the answer to this one request.
    Bytes tokenSig = sc::sm2SignDigest(tokenSm2_, sc::sm3(Cat({request, answer})));
    return Cat({answer, tokenSig});
  }

  Bytes AgreeRsa(const Bytes &c, bool timed) {
    Bytes request(c.begin() + 7, c.end());
    Bytes hostN(c.begin() + 11, c.end());
    cipher_ = sc::Cipher::Des2;
    key_ = sc::randomBytes(16);
    const Bytes &nt = tokenRsa_.n;
    Bytes ntHash = sc::digest("SHA1", nt);
    Bytes digestInfo = sc::digestInfoPrefix("SHA1");
    if (badFactoryDigestInfo) digestInfo[10] = 0x1B;  // 1.3.14.3.2.27 in place of SHA-1's 1.3.14.3.2.26
    // Fills 128 bytes exactly: 2 + 8 + 1 + 15 of DigestInfo prefix + 20 of hash + 82 of modulus.
    // The other 46 modulus bytes travel in the block encrypted to the host.
    Bytes certificate = Cat({{0x00, 0x01}, Bytes(8, 0xFF), {0x00}, digestInfo, ntHash,
                             Bytes(nt.begin(), nt.begin() + 82)});
    auto factoryBlock = sc::rsaPrivateRaw(factoryRsa_, certificate);
    Bytes message = Cat({Bytes(nt.begin() + 82, nt.end()), sessionId_, key_});
    Bytes padded = {0x00, 0x02};
    // The message is 46 + 4 + 16 = 66 bytes, so filling stops at 61; the zero separator and the
    // message then bring the block to 128.
    while (padded.size() < 128 - message.size() - 1) {
      u8 b = sc::randomBytes(1)[0];
      // A zero here would be read as the separator and end the padding early.
      if (b != 0) padded.push_back(b);
    }
    padded.push_back(0x00);
    padded = Cat({padded, message});
    auto hostBlock = sc::rsaPublicRaw(hostN, Bytes{0x01, 0x00, 0x01}, padded);
    if (!factoryBlock || !hostBlock) return {};
    if (badFactorySignature) (*factoryBlock)[5] ^= 1;
    Bytes answer = Cat({Prefix(timed), *factoryBlock, *hostBlock});
    Bytes hash = sc::digest("SHA1", Cat({request, answer}));
    auto sig = sc::rsaSignPkcs1(tokenRsa_, Cat({sc::digestInfoPrefix("SHA1"), hash}));
    return sig ? Cat({answer, *sig}) : Bytes{};
  }

  // Mode 2, first step: the token's modulus in a block signed by the factory key, its tail after the block.
  ScriptedTransport::Reply LegacyFirst(const Bytes &c) {
    // Counted in the first step only, so the two exchanges of mode 2 make one agreement.
    ++agreements;
    const Bytes &nt = tokenRsa_.n;
    // 2 + 8 + 1 + 20 + 97 = 128 bytes; the last 31 modulus bytes follow the signed block in the
    // clear.
    Bytes block = Cat({{0x00, 0x01}, Bytes(8, 0xFF), {0x00}, sc::digest("SHA1", nt), Bytes(nt.begin(), nt.begin() + 97)});
    auto signedBlock = sc::rsaPrivateRaw(factoryRsa_, block);
    if (!signedBlock) return Status(0x6A80);
    if (badFactorySignature) (*signedBlock)[5] ^= 1;
    Bytes a1 = Cat({{0x00, 0x01}, Bytes(10, 0x00), *signedBlock, Bytes(nt.begin() + 97, nt.end())});
    // Keeps 150 of 171 bytes, leaving 10 of the 31 tail bytes.
    if (legacyShortFirstAnswer) a1.resize(12 + 128 + 10);
    // Kept for the second step, where both signatures hash it ahead of their own data.
    legacyTranscript_ = Cat({Bytes(c.begin() + 5, c.end()), a1});
    return {a1, 0};
  }

  // Mode 2, second step: the session key block to the host's key and the token's signature.
  ScriptedTransport::Reply LegacySecond(const Bytes &c) {
    Bytes hostN(c.begin() + 11, c.begin() + 139), hostSig(c.begin() + 139, c.end());
    Bytes h1 = sc::digest("SHA1", Cat({legacyTranscript_, Bytes(c.begin() + 7, c.begin() + 139)}));
    auto opened = sc::rsaPublicRaw(hostN, Bytes{0x01, 0x00, 0x01}, hostSig);
    Bytes expected = Cat({sc::digestInfoPrefix("SHA1"), h1});
    // The last 35 bytes are the 15-byte DigestInfo prefix and the 20-byte hash.
    if (!opened || !std::equal(expected.begin(), expected.end(), opened->end() - 35)) return Status(0x6982);
    sessionId_ = sc::randomBytes(4);
    key_ = sc::randomBytes(16);
    cipher_ = sc::Cipher::Des2;
    Bytes keyBlock = {0x00, 0x02};
    // 107 bytes, the separator, the 4-byte id and the 16-byte key make 128.
    while (keyBlock.size() < 107) {
      u8 b = sc::randomBytes(1)[0];
      if (b != 0) keyBlock.push_back(b);
    }
    keyBlock = Cat({keyBlock, {0x00}, sessionId_, key_});
    auto enc = sc::rsaPublicRaw(hostN, Bytes{0x01, 0x00, 0x01}, keyBlock);
    // Unlike h1, this hash also takes in the host's signature and the encrypted key block.
    Bytes h2 = sc::digest("SHA1", Cat({legacyTranscript_, Bytes(c.begin() + 7, c.end()), *enc}));
    auto sig = sc::rsaSignPkcs1(tokenRsa_, Cat({sc::digestInfoPrefix("SHA1"), h2}));
    active_ = true;
    timed_ = false;
    return {Cat({*enc, *sig}), 0};
  }

  ScriptedTransport::Reply Wrapped(const Bytes &c) {
    size_t at = c[4] == 0 ? 7 : 5;
    Bytes data(c.begin() + at, c.end());
    size_t head = timed_ ? 12 : 8;
    // The session id is the last field ahead of the ciphertext, at offset 4 untimed and 8 timed.
    if (!active_ || data.size() < head || !std::equal(sessionId_.begin(), sessionId_.end(), data.begin() + head - 4))
      return Status(0x6FFB);
    // Tested before the count goes up and before decryption, so the refused command is never run
    // and the host may repeat it.
    if (sessionExpiresAfter != 0 && wrapped == sessionExpiresAfter) {
      sessionExpiresAfter = 0;
      active_ = false;
      return Status(0x6FFB);
    }
    ++wrapped;
    Bytes stamp;
    size_t encEnd = data.size();
    if (timed_) {
      stamp.assign(data.begin() + 1, data.begin() + 7);
      encEnd -= 4;
      // The MAC covers all data before its own four bytes, and only its first four bytes are sent.
      Bytes mac = sc::cbcMac(cipher_, key_, Bytes(sc::blockSize(cipher_), 0), Bytes(data.begin(), data.end() - 4));
      if (!std::equal(data.end() - 4, data.end(), mac.begin())) return Status(0x6988);
    }
    // The pad count sits just before the session id: offset 3 untimed, 7 timed.
    u32 pad = data[head - 5];
    auto plain = sc::decrypt(cipher_, false, key_, {}, Bytes(data.begin() + head, data.begin() + encEnd));
    if (!plain || plain->size() < pad) return Status(0x6988);
    Bytes apdu(plain->begin(), plain->end() - pad);
    innerCommands.push_back(apdu);
    Bytes result = inner(apdu);
    // q | data | SW | q bytes, a whole number of blocks.
    size_t block = sc::blockSize(cipher_);
    // A 5-byte command reversed plus its status is 7 bytes, 8 with the count. SM4's 16-byte block
    // then needs q = 8; with 8-byte blocks q is 0.
    size_t q = (block - (result.size() + 1) % block) % block;
    Bytes clear = Cat({{static_cast<u8>(q)}, result, Bytes(q, 0x00)});
    Bytes enc = *sc::encrypt(cipher_, false, key_, {}, clear);
    Bytes answer;
    if (timed_) {
      // The first timed command has no earlier stamp to echo, so the fault needs one before it.
      Bytes echoed = staleTimeStamp && !lastStamp_.empty() ? lastStamp_ : stamp;
      answer = Cat({{0x00, 0x00}, echoed, enc});
      Bytes mac = sc::cbcMac(cipher_, key_, Bytes(block, 0), answer);
      answer = Cat({answer, Bytes(mac.begin(), mac.begin() + 4)});
      lastStamp_ = stamp;
    } else {
      answer = enc;
    }
    if (truncateNextAnswer) {
      truncateNextAnswer = false;
      answer.pop_back();
    }
    // Flipped after the MAC was computed, so in timed modes the two no longer agree.
    if (tamperNextAnswer) {
      tamperNextAnswer = false;
      answer[answer.size() / 2] ^= 0x01;
    }
    return {answer, 0};
  }

  sc::Sm2KeyPair factorySm2_, tokenSm2_;
  sc::RsaKey factoryRsa_, tokenRsa_;
  Bytes sessionId_, key_, lastStamp_;
  Bytes legacyTranscript_;
  sc::Cipher cipher_ = sc::Cipher::Sm4;
  bool active_ = false, timed_ = false;
};

}  // namespace talv::testing
