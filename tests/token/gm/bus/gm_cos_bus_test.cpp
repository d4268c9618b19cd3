// The GM command set end to end against the emulated token: each command family through the device layer,
// the GM HID framing and secure messaging, with the token's answers checked by OpenSSL where they carry
// cryptography.
#include "tests/token/gm/bus/gm_bus_fixture.h"

namespace talv::gm_testing {
namespace {

// Calls the GMCos command builders directly with card ids, without the function list's indices or
// records. A test opens the default application itself, or calls Container, which also verifies
// the user PIN and makes a container. Output lengths are room going in and bytes coming back, so
// they are set again before reuse. A refusal by the card carries DRV_CARD_SW and the status word,
// one by the host has its own code, and the tests tell the two apart. The second group of tests
// adds helpers that build enveloped keys and probe which key an id stands for.
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST_F(GmBusTest, DeviceInformationIsReadOnceAndServesTheMediaId) {
  // Commands sent while the token was plugged in are dropped, so the count below belongs to the
  // two reads alone.
  ClearLog();
  BlkGMDevInfoTag info;
  ASSERT_EQ(GMCosGetDevInfo(kSlot, &info), 0u);
  ASSERT_EQ(GMCosGetDevInfo(kSlot, &info), 0u);
  EXPECT_EQ(Seen({0x80, 0x04}), 1u) << "the second read comes from the card-OS cache";
  EXPECT_EQ(info.maxCommandData, 2048);
  EXPECT_EQ(info.algAsymCap, 0x00030200u);
  EXPECT_STREQ(info.label, "TALV GM Token");
  u8 id[64];
  u32 len = sizeof id;
  ASSERT_EQ(PlatformGMCosGetMediaId(kSlot, id, &len), 0u);
  EXPECT_EQ(Bytes(id, id + len), Text("GM0000000000000001"));
  ASSERT_EQ(GMCosSetLabel(kSlot, reinterpret_cast<const u8 *>("New Label"), 9), 0u);
  // Emptying the card-OS cache forces a new read, so the label compared next is the card's and not
  // a kept copy.
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
  ASSERT_EQ(GMCosGetDevInfo(kSlot, &info), 0u);
  EXPECT_STREQ(info.label, "New Label");
  u16 vid = 0, pid = 0;
  ASSERT_EQ(GMCosGetVidPid(kSlot, &vid, &pid), 0u);
  EXPECT_EQ(vid, 0x3C71);
  EXPECT_EQ(pid, 0xC101);
}

TEST_F(GmBusTest, RandomComesInPiecesWithinTheCardsLargestCommand) {
  {
    auto lock = card_->lock();
    // With room for 40 bytes a command, 100 bytes take three: 40, 40 and 20.
    card_->state().maxCommandData = 40;
  }
  ClearLog();
  Bytes out(100);
  ASSERT_EQ(GMCosGenRandom(kSlot, out.data(), 100), 0u);
  EXPECT_EQ(Seen({0x80, 0x50}), 3u);
  ASSERT_EQ(PlatformGMCosGetRand(kSlot, 1, out.data(), 16), 0u);
  EXPECT_EQ(Seen({0x80, 0x50}, true), 1u) << "entry [3] asks for secure random under secure messaging";
}

TEST_F(GmBusTest, PinVerifyChangeAndUnblockKeepTheRetryCounters) {
  const u16 app = OpenApp();
  EXPECT_EQ(Remaining(app, 1), 6u);
  // The last digit of 63Cx is the number of tries left: six before, five after. A correct PIN sets
  // the counter back to six.
  EXPECT_EQ(Verify(1, "000000"), DRV_CARD_SW | 0x63C5);
  EXPECT_EQ(Remaining(app, 1), 5u);
  EXPECT_EQ(Verify(1, "123456"), 0u);
  EXPECT_EQ(Remaining(app, 1), 6u);
  EXPECT_TRUE(card_->os().userVerified(app));
  // Two verifications have been sent so far, one wrong and one right, and both must appear in
  // wrapped form.
  EXPECT_EQ(Seen({0x80, 0x18}, true), 2u) << "verification goes wrapped";
  EXPECT_EQ(Seen({0x80, 0x18}, false), 0u);

  EXPECT_EQ(Change(1, "123456", "24681357"), 0u);
  EXPECT_EQ(Verify(1, "123456"), DRV_CARD_SW | 0x63C5);
  EXPECT_EQ(Verify(1, "24681357"), 0u);
  // The correct PIN just before had restored six tries, so the failed change leaves five. That
  // count matters for the blocking below.
  EXPECT_EQ(Change(1, "wrong", "11111111"), DRV_CARD_SW | 0x63C5) << "a wrong old PIN counts as a wrong PIN";
  EXPECT_EQ(Change(2, "87654321", "SOPIN-NEW-1"), 0u);
  EXPECT_EQ(Verify(2, "SOPIN-NEW-1"), 0u);

  // Block the user PIN, then unblock it with the administrator PIN.
  for (int i = 0; i < 5; ++i) Verify(1, "000000");
  // The failed change left five tries and the loop used them all, so this attempt meets a PIN that
  // is already blocked and gets 6983 in place of a counter.
  EXPECT_EQ(Verify(1, "000000"), DRV_CARD_SW | 0x6983);
  EXPECT_EQ(Verify(1, "24681357"), DRV_CARD_SW | 0x6983) << "a blocked PIN stays blocked";
  u32 remaining = 9, maximum = 0, isDefault = 9;
  ASSERT_EQ(GMCosGetPinInfo(kSlot, app, 1, &remaining, &maximum, &isDefault), 0u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(maximum, 6u);

  // Unblock: the new user PIN under the administrator key with a MAC (the cryptogram of the family's unblock).
  const std::string so = "SOPIN-NEW-1", fresh = "13572468";
  // SHA-1 gives 20 bytes and SM4 takes 16, so the key is the digest of the administrator PIN cut
  // to its first 16 bytes.
  Bytes key = crypto::digest("SHA1", Text(so));
  key.resize(16);
  // The block is the PIN's length, a zero, the PIN, 0x80 and zeros. For eight digits that is 1 + 1
  // + 8 + 1 = 11 bytes, filled up with five zeros to one SM4 block.
  Bytes block{static_cast<u8>(fresh.size()), 0};
  block.insert(block.end(), fresh.begin(), fresh.end());
  block.push_back(0x80);
  block.resize(16, 0);
  auto cipher = crypto::encrypt(crypto::Cipher::Sm4, false, key, {}, block);
  ASSERT_TRUE(cipher);
  Bytes iv(16, 0);
  // The first half of the MAC's starting value is random just drawn from the card and the rest
  // stays zero. This ties the command to that one challenge.
  ASSERT_EQ(GMCosGenRandom(kSlot, iv.data(), 8), 0u);
  // The length counts the application id, the cryptogram and the MAC: 2 + 16 + 4 = 22. It must
  // include the MAC before the MAC exists, because the header is part of what is authenticated.
  Bytes apdu{0x84, 0x1A, 0x00, 0x00, 0x00, 0x00, static_cast<u8>(2 + cipher->size() + 4), static_cast<u8>(app >> 8),
             static_cast<u8>(app)};
  apdu.insert(apdu.end(), cipher->begin(), cipher->end());
  Bytes mac = crypto::cbcMac(crypto::Cipher::Sm4, key, iv, apdu);
  // Only the first four bytes of the MAC travel. They are appended after the calculation, which
  // covers everything before them.
  apdu.insert(apdu.end(), mac.begin(), mac.begin() + 4);
  u8 answer[16];
  u32 answerLen = sizeof answer;
  ASSERT_EQ(GMCosTransmitSm(kSlot, 0, 0, apdu.data(), static_cast<u32>(apdu.size()), answer, &answerLen), 0u);
  EXPECT_EQ(Verify(1, fresh), 0u);
  EXPECT_EQ(Remaining(app, 1), 6u);

  // Closing the application or clearing its secure state ends the login.
  ASSERT_EQ(GMCosClearAppSecureState(kSlot, app), 0u);
  EXPECT_FALSE(card_->os().userVerified(app));
}

TEST_F(GmBusTest, AVerifyCryptogramServesOnce) {
  const u16 app = OpenApp();
  u8 apdu[4096], answer[16];
  u32 len = 0, answerLen = sizeof answer;
  // The cryptogram is bound to a card challenge that the first transmission uses up, so the same
  // bytes sent again have nothing left to match.
  ASSERT_EQ(PlatformGMPinGenVerifyApduStd(kSlot, 0, 1, reinterpret_cast<const u8 *>("123456"), 6, apdu, &len), 0u);
  ASSERT_EQ(GMCosTransmitSm(kSlot, 0, 0, apdu, len, answer, &answerLen), 0u);
  answerLen = sizeof answer;
  EXPECT_NE(GMCosTransmitSm(kSlot, 0, 0, apdu, len, answer, &answerLen), 0u) << "the card's challenge is spent";
  EXPECT_EQ(Remaining(app, 1), 6u) << "a replay without a challenge costs no try";
}

TEST_F(GmBusTest, ApplicationsAreCreatedListedOpenedAndDeleted) {
  u8 names[256];
  u32 len = sizeof names;
  ASSERT_EQ(GMCosAppEnum(kSlot, names, &len), 0u);
  // One zero ends the name and a second ends the list, so the single name takes 7 + 2 = 9 bytes.
  EXPECT_EQ(Bytes(names, names + len), Concat({Text(kApp), Bytes{0, 0}}));

  BlkGMAppCreateTag r{};
  // The record starts zeroed and the copies leave out the terminator, so the bytes after each name
  // and PIN stay zero.
  std::memcpy(r.name, "SECOND", 6);
  std::memcpy(r.adminPin, "admin123", 8);
  std::memcpy(r.userPin, "user1234", 8);
  r.adminPinRetry = 10, r.userPinRetry = 3, r.createFileRights = 0xFF;
  ClearLog();
  ASSERT_EQ(GMCosAppCreate(kSlot, &r), 0u);
  EXPECT_EQ(Seen({0x80, 0x20}, true), 1u);
  EXPECT_EQ(GMCosAppCreate(kSlot, &r), DRV_CARD_SW | 0x6A89) << "the name exists";
  // The record is renamed inside the argument list. The copy takes six bytes so that the zero
  // covers the last letter of SECOND; with five the name would read THIRDD.
  ASSERT_EQ(GMCos_Ex_AppCreate(kSlot, &(std::memcpy(r.name, "THIRD\0", 6), r), 0, 0x00010103), 0u);

  const u16 second = OpenApp("SECOND");
  EXPECT_NE(second, 0);
  // Each application keeps its own counter: three tries as set in the record above, not the six of
  // the default application.
  EXPECT_EQ(Remaining(second, 1), 3u);
  EXPECT_EQ(Verify(1, "user1234"), 0u);
  ASSERT_EQ(GMCosAppClose(kSlot, second), 0u);
  EXPECT_EQ(GMCosAppClose(kSlot, second), DRV_CARD_SW | 0x6986) << "closed already";

  // An application need not be open to be deleted: SECOND was closed above, and the other two were
  // not opened in this test.
  for (const char *name : {"SECOND", "THIRD", kApp}) ASSERT_EQ(GMCosAppDelete(kSlot, name, static_cast<u32>(strlen(name))), 0u) << name;
  EXPECT_EQ(GMCosAppDelete(kSlot, "SECOND", 6), DRV_CARD_SW | 0x6A8B);
  len = sizeof names;
  ASSERT_EQ(GMCosAppEnum(kSlot, names, &len), 0u);
  EXPECT_EQ(Bytes(names, names + len), Bytes{0}) << "no applications: a list of one zero byte";
}

TEST_F(GmBusTest, ContainersAndCertificates) {
  const u16 app = OpenApp();
  u16 cnt = 0, again = 0;
  EXPECT_EQ(GMCosCntCreate(kSlot, app, "Cnt1", 4, &cnt), DRV_CARD_SW | 0x6982) << "needs the user PIN";
  ASSERT_EQ(Verify(1, "123456"), 0u);
  u8 names[128];
  u32 len = sizeof names;
  ASSERT_EQ(GMCosCntEnum(kSlot, app, names, &len), 0u);
  EXPECT_EQ(Bytes(names, names + len), Bytes{0}) << "no containers yet";
  ASSERT_EQ(GMCosCntCreate(kSlot, app, "Cnt1", 4, &cnt), 0u);
  ASSERT_EQ(GMCosCntCreate(kSlot, app, "Cnt1", 4, &again), 0u);
  EXPECT_EQ(again, cnt) << "an existing name answers its id";
  u16 opened = 0;
  ASSERT_EQ(GMCosCntOpen(kSlot, app, "Cnt1", 4, &opened), 0u);
  EXPECT_EQ(opened, cnt);
  len = sizeof names;
  ASSERT_EQ(GMCosCntEnum(kSlot, app, names, &len), 0u);
  EXPECT_EQ(Bytes(names, names + len), Concat({Text("Cnt1"), Bytes{0, 0}}));

  // 302 bytes are more than a one-byte length can express, so the write and the read both have to
  // carry a longer length.
  const Bytes cert = Concat({Hex("3082"), Bytes(300, 0x5A)});
  ASSERT_EQ(GMCosCntWriteCert(kSlot, app, cnt, 2, cert.data(), static_cast<u32>(cert.size())), 0u);
  u8 out[512];
  u32 outLen = sizeof out;
  ASSERT_EQ(GMCosCntReadCert(kSlot, app, cnt, 2, out, &outLen), 0u);
  EXPECT_EQ(Bytes(out, out + outLen), cert);
  // A buffer that is too small is refused, and the length is set to the 302 bytes needed, so a
  // caller can come back with enough room.
  outLen = 10;
  EXPECT_EQ(GMCosCntReadCert(kSlot, app, cnt, 2, out, &outLen), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(outLen, cert.size());
  EXPECT_EQ(GMCosCntReadCert(kSlot, app, cnt, 1, out, &outLen), DRV_CARD_SW | 0x6A88) << "no exchange certificate";

  BlkAsymKeyTag key;
  ASSERT_EQ(GMCosGenECCKeyPair(kSlot, app, cnt, 256, &key), 0u);
  u8 info[19];
  ASSERT_EQ(GMCosCntGetInfo(kSlot, app, "Cnt1", 4, info), 0u);
  u32 signBits = 0;
  // The bit count starts at offset 1 and is not aligned, hence the copy. Offset 0 holds the
  // signing algorithm, and offsets 9 and 10 tell whether the signing and exchange certificates
  // exist.
  std::memcpy(&signBits, info + 1, 4);
  EXPECT_EQ(info[0], 2) << "SM2";
  EXPECT_EQ(signBits, 256u);
  EXPECT_EQ(info[9], 1) << "signing certificate present";
  EXPECT_EQ(info[10], 0);

  // 16 removes the certificate and 32 the key pair of the named side. They are deleted one after
  // the other, with a read in between to show that the first leaves the pair alone.
  ASSERT_EQ(GMCos_Ex_DeleteCnt(kSlot, app, cnt, 2, 16), 0u);
  outLen = sizeof out;
  EXPECT_EQ(GMCosCntReadCert(kSlot, app, cnt, 2, out, &outLen), DRV_CARD_SW | 0x6A88) << "EC removed the certificate";
  ASSERT_EQ(GMCosReadPubKey(kSlot, app, cnt, 2, &key), 0u) << "the key pair stays";
  ASSERT_EQ(GMCos_Ex_DeleteCnt(kSlot, app, cnt, 2, 32), 0u);
  EXPECT_EQ(GMCosReadPubKey(kSlot, app, cnt, 2, &key), DRV_CARD_SW | 0x6A88) << "EB removed the key pair";
  EXPECT_EQ(GMCos_Ex_DeleteCnt(kSlot, app, cnt, 2, 8), GM_ERR_NOT_SUPPORTED);
  ASSERT_EQ(GMCosCntClose(kSlot, app, cnt), 0u);
  ASSERT_EQ(GMCosCntDelete(kSlot, app, "Cnt1", 4), 0u);
  EXPECT_EQ(GMCosCntOpen(kSlot, app, "Cnt1", 4, &opened), DRV_CARD_SW | 0x6A88);
}

TEST_F(GmBusTest, Sm2KeysSignWithAndWithoutAnIdentity) {
  const u16 cnt = Container();
  // Container has opened the application and the fixture remembers its id, so it is taken from
  // there and not opened a second time.
  const u16 app = OpenedApp();
  BlkAsymKeyTag key, read;
  ASSERT_EQ(GMCosGenECCKeyPair(kSlot, app, cnt, 256, &key), 0u);
  ASSERT_EQ(GMCosReadPubKey(kSlot, app, cnt, 2, &read), 0u);
  // Only the leading 76 bytes are compared. The record also has room for an RSA key, and that part
  // says nothing about an SM2 key.
  EXPECT_EQ(std::memcmp(&key, &read, 76), 0);
  const Bytes x(key.body.sm2.x, key.body.sm2.x + 32), y(key.body.sm2.y, key.body.sm2.y + 32);

  const Bytes digest = crypto::sm3(Text("digest to sign"));
  u8 sig[64];
  u32 sigLen = sizeof sig;
  // With the flag at 1 the data is a finished digest and no identity is passed. With 0, as below,
  // the card gets the identity and the message and does the hashing itself.
  ASSERT_EQ(GMCosECCSign(kSlot, app, cnt, 1, nullptr, 0, digest.data(), 32, sig, &sigLen), 0u);
  EXPECT_TRUE(crypto::sm2VerifyDigest(x, y, digest, Bytes(sig, sig + 64)));

  const Bytes message = Text("a message"), id = crypto::sm2DefaultId();
  sigLen = sizeof sig;
  ASSERT_EQ(GMCosECCSign(kSlot, app, cnt, 0, id.data(), static_cast<u32>(id.size()), message.data(),
                         static_cast<u32>(message.size()), sig, &sigLen),
            0u);
  // This repeats on the host what the card must have signed: SM3 over the Z value followed by the
  // message. An error in the identity or its length would change Z and fail the check.
  const Bytes e = crypto::sm3(Concat({crypto::sm2Za(id, x, y), message}));
  EXPECT_TRUE(crypto::sm2VerifyDigest(x, y, e, Bytes(sig, sig + 64)));
  // An SM2 signature is r and s of 32 bytes each, so 63 is one byte short.
  sigLen = 63;
  EXPECT_EQ(GMCosECCSign(kSlot, app, cnt, 1, nullptr, 0, digest.data(), 32, sig, &sigLen), GM_ERR_SHORT_BUFFER);

  // The vendor private-key operation signs with the same key.
  sigLen = sizeof sig;
  ASSERT_EQ(GMCos_Ex_ECCPriKeyOperation(kSlot, app, cnt, 2, 0, nullptr, 0, digest.data(), 32, sig, &sigLen), 0u);
  EXPECT_TRUE(crypto::sm2VerifyDigest(x, y, digest, Bytes(sig, sig + 64)));
  EXPECT_EQ(Seen({0x80, 0x74}, false), 0u) << "signing goes wrapped";

  // Without the user PIN the card refuses.
  ASSERT_EQ(GMCosClearAppSecureState(kSlot, app), 0u);
  sigLen = sizeof sig;
  EXPECT_EQ(GMCosECCSign(kSlot, app, cnt, 1, nullptr, 0, digest.data(), 32, sig, &sigLen), DRV_CARD_SW | 0x6982);
}

TEST_F(GmBusTest, RsaKeysSignAndTheExchangeKeyDecrypts) {
  const u16 cnt = Container();
  const u16 app = OpenedApp();
  BlkAsymKeyTag rsa;
  ASSERT_EQ(GMCosGenRSAKeyPair(kSlot, app, cnt, 1024, &rsa), 0u);
  EXPECT_EQ(rsa.length, 128u);
  const Bytes n(rsa.body.rsa.n, rsa.body.rsa.n + 128), e(rsa.body.rsa.e, rsa.body.rsa.e + 4);
  const Bytes digest = crypto::digest("SHA256", Text("signed data"));
  u8 sig[512];
  u32 sigLen = sizeof sig;
  ASSERT_EQ(GMCosRSASign(kSlot, app, cnt, 0, 0x80000003, digest.data(), 32, sig, &sigLen), 0u);
  ASSERT_EQ(sigLen, 128u);
  // The public operation recovers the padded block, so its contents can be inspected. Its 128
  // bytes are 00 01, then 74 bytes of FF, a zero, and at the end the 19-byte SHA-256 prefix with
  // the 32-byte digest.
  auto block = crypto::rsaPublicRaw(n, e, Bytes(sig, sig + sigLen));
  ASSERT_TRUE(block);
  const Bytes info = Concat({crypto::digestInfoPrefix("SHA256"), digest});
  EXPECT_EQ(Bytes(block->end() - long(info.size()), block->end()), info);
  EXPECT_EQ((*block)[1], 1) << "PKCS#1 type 1";

  // SM2 exchange key from the vendor generation; the host encrypts with OpenSSL, the card decrypts.
  BlkAsymKeyTag exch;
  // The exchange pair is SM2 while the signing pair stays RSA: one container holds both kinds, and
  // the raw RSA operation further down still uses the first.
  ASSERT_EQ(GMCos_Ex_GenKeyPair(kSlot, app, cnt, 1, 256, &exch), 0u);
  const Bytes secret = Text("session secret of 24 byte");
  auto cipher = crypto::sm2Encrypt(Bytes(exch.body.sm2.x, exch.body.sm2.x + 32), Bytes(exch.body.sm2.y, exch.body.sm2.y + 32), secret);
  ASSERT_TRUE(cipher);
  u8 plain[64];
  u32 plainLen = sizeof plain;
  ASSERT_EQ(GMCos_Ex_Sm2Dec(kSlot, app, cnt, 1, 32, cipher->data(), static_cast<u32>(cipher->size()), plain, &plainLen), 0u);
  EXPECT_EQ(Bytes(plain, plain + plainLen), secret);

  // The RSA signing key's raw private operation.
  Bytes raw(128, 0);
  // The number 5, written big-endian in the full 128 bytes, is smaller than the modulus, as a raw
  // RSA operation requires. The public operation must bring back exactly these bytes.
  raw[127] = 5;
  u8 result[256];
  u32 resultLen = sizeof result;
  ASSERT_EQ(GMCos_Ex_RsaPriKeyOperation(kSlot, app, cnt, 2, raw.data(), 128, result, &resultLen), 0u);
  auto back = crypto::rsaPublicRaw(n, e, Bytes(result, result + resultLen));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, raw);
}

TEST_F(GmBusTest, SessionKeysEncryptDecryptAndMacOnTheCard) {
  const u16 cnt = Container();
  const u16 app = OpenedApp();
  // An SM2 session key wrapped to a key of the host's: the host unwraps it with OpenSSL.
  const crypto::Sm2KeyPair host = crypto::sm2Generate();
  BlkAsymKeyTag hostKey{};
  hostKey.type = ASYM_ALG_SM2, hostKey.length = 32;
  // The card gets only the public half, so the host alone can open the wrapped session key.
  std::memcpy(hostKey.body.sm2.x, host.x.data(), 32);
  std::memcpy(hostKey.body.sm2.y, host.y.data(), 32);
  u16 keyId = 0;
  BlkGMEccCipherBlobTag blob;
  ASSERT_EQ(GMCosECCCreateSessionKey(kSlot, app, cnt, 1024, 0, &hostKey, &keyId, &blob), 0u);
  // The blob keeps each coordinate in a 64-byte field with the 32-byte value at its end, hence the
  // offsets of 32. The parts are joined as x, y, hash and cipher text, the order the host's
  // decryption takes.
  auto sessionKey = crypto::sm2Decrypt(host, Concat({Bytes(blob.x + 32, blob.x + 64), Bytes(blob.y + 32, blob.y + 64),
                                                     Bytes(blob.hash, blob.hash + 32), Bytes(blob.cipher, blob.cipher + blob.cipherLen)}));
  ASSERT_TRUE(sessionKey);
  ASSERT_EQ(sessionKey->size(), 16u);

  const Bytes plain(40, 0x3C);
  // The second field is the mode, with 0 for ECB, 1 for CBC and 4 for the MAC further down. The
  // third is the IV's length, and the 1 near the end turns padding on.
  BlkGMCipherParamTag ecb{1024, 0, 0, {}, 1, 0};
  ASSERT_EQ(GMCosEncryptInit(kSlot, app, cnt, keyId, &ecb), 0u);
  u8 out[128];
  u32 outLen = sizeof out;
  ASSERT_EQ(GMCosEncrypt(kSlot, app, cnt, keyId, plain.data(), 40, out, &outLen), 0u);
  Bytes padded = plain;
  // Padding fills 40 bytes up to 48 with eight bytes of value 8.
  padded.resize(48, 8);
  EXPECT_EQ(Bytes(out, out + outLen), *crypto::encrypt(crypto::Cipher::Sm4, false, *sessionKey, {}, padded));

  // A key set in plain (vendor F7), CBC in pieces, decrypted again on the card.
  const Bytes aesKey(16, 0x42), iv(16, 0x24);
  u16 plainKey = 0;
  ASSERT_EQ(GMCos_Ex_SetSymmKey(kSlot, app, cnt, 1024, 1, aesKey.data(), 16, &plainKey), 0u);
  BlkGMCipherParamTag cbc{1024, 1, 16, {}, 0, 0};
  std::memcpy(cbc.iv, iv.data(), 16);
  ASSERT_EQ(GMCosEncryptInit(kSlot, app, cnt, plainKey, &cbc), 0u);
  Bytes cipher;
  for (int part = 0; part < 2; ++part) {
    outLen = sizeof out;
    // 24 bytes are one and a half blocks, so the card has to carry part of the first piece over
    // into the second. The pieces are collected and compared as a whole, wherever the card splits
    // its output.
    ASSERT_EQ(GMCosEncryptUpdate(kSlot, app, cnt, plainKey, plain.data(), 24, out, &outLen), 0u);
    cipher.insert(cipher.end(), out, out + outLen);
  }
  outLen = sizeof out;
  ASSERT_EQ(GMCosEncryptFinal(kSlot, app, cnt, plainKey, nullptr, 0, out, &outLen), 0u);
  cipher.insert(cipher.end(), out, out + outLen);
  EXPECT_EQ(cipher, *crypto::encrypt(crypto::Cipher::Sm4, true, aesKey, iv, Bytes(48, 0x3C)));
  // The parameters still hold the starting IV, so decryption begins from the same state as
  // encryption did.
  ASSERT_EQ(GMCosDecryptInit(kSlot, app, cnt, plainKey, &cbc), 0u);
  outLen = sizeof out;
  ASSERT_EQ(GMCosDecrypt(kSlot, app, cnt, plainKey, cipher.data(), 48, out, &outLen), 0u);
  EXPECT_EQ(Bytes(out, out + outLen), Bytes(48, 0x3C));

  // MAC: the last CBC block.
  BlkGMCipherParamTag mac{1024, 4, 16, {}, 0, 0};
  ASSERT_EQ(GMCosMacInit(kSlot, app, cnt, plainKey, &mac), 0u);
  ASSERT_EQ(GMCosMacUpdate(kSlot, app, cnt, plainKey, plain.data(), 32), 0u);
  outLen = sizeof out;
  // The final call adds 16 bytes to the 32 already given. All bytes of the sample are equal, so
  // the MAC covers the same 48 bytes that the host enciphers below with a zero IV.
  ASSERT_EQ(GMCosMacFinal(kSlot, app, cnt, plainKey, plain.data(), 16, out, &outLen), 0u);
  const Bytes full = *crypto::encrypt(crypto::Cipher::Sm4, true, aesKey, Bytes(16, 0), Bytes(48, 0x3C));
  EXPECT_EQ(Bytes(out, out + outLen), Bytes(full.end() - 16, full.end()));

  ASSERT_EQ(GMCosDestorySession(kSlot, app, cnt, plainKey), 0u);
  // After the session is destroyed its id must not work, although the container and the login are
  // still there.
  EXPECT_EQ(GMCosEncryptInit(kSlot, app, cnt, plainKey, &cbc), DRV_CARD_SW | 0x6A88);

  // The card's hash session.
  ASSERT_EQ(GMCosHashInit(kSlot, 0x80000003, nullptr, nullptr, 0), 0u);
  // The 40 bytes are fed as two halves, so the digest matches only if the card keeps its state
  // between the commands.
  ASSERT_EQ(GMCosHashUpdate(kSlot, plain.data(), 20), 0u);
  outLen = sizeof out;
  ASSERT_EQ(GMCosHashFinal(kSlot, plain.data() + 20, 20, out, &outLen), 0u);
  EXPECT_EQ(Bytes(out, out + outLen), crypto::digest("SHA256", plain));

  // External SM2 encryption answers the cipher blob layout: the host decrypts it.
  u8 raw[256];
  u32 rawLen = sizeof raw;
  ASSERT_EQ(GMCosECCExtEncrypt(kSlot, &hostKey, plain.data(), 40, raw, &rawLen), 0u);
  // The raw answer has x and y in 64-byte fields, a 32-byte hash and a 4-byte length, then the
  // cipher text: 64 + 64 + 32 + 4 = 164, plus 40. The values start at 32 and 96 because they stand
  // at the end of their fields.
  ASSERT_EQ(rawLen, 164u + 40u);
  auto back = crypto::sm2Decrypt(host, Concat({Bytes(raw + 32, raw + 64), Bytes(raw + 96, raw + 128), Bytes(raw + 128, raw + 160),
                                               Bytes(raw + 164, raw + rawLen)}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
  // 165 bytes hold the fixed part but not the cipher text. The call fails and reports the 204
  // bytes it needs.
  rawLen = 165;
  EXPECT_EQ(GMCosECCExtEncrypt(kSlot, &hostKey, plain.data(), 40, raw, &rawLen), GMCOS_ERR_BUFFER);
  EXPECT_EQ(rawLen, 204u);
}

TEST_F(GmBusTest, FilesKeepTheirRightsAndOffsets) {
  const u16 app = OpenApp();
  ASSERT_EQ(Verify(1, "123456"), 0u);
  // The size is above 0xFFFF so that the offset 0x12345 used below lies inside the file; an offset
  // cut to 16 bits would reach 0x2345. The 17 bytes written there end well before 0x13000.
  ASSERT_EQ(GMCosFileCreate(kSlot, app, 0, "public", 0x13000, 0xFF, 0xFF), 0u);
  ASSERT_EQ(GMCosFileCreate(kSlot, app, 1, "private", 64, 0x11, 0x11), 0u);
  const Bytes data = Text("far into the file");
  ASSERT_EQ(GMCosFileWrite(kSlot, app, "public", 6, 0x12345, data.data(), static_cast<u32>(data.size())), 0u);
  u8 out[64];
  u32 outLen = sizeof out;
  ASSERT_EQ(GMCosFileRead(kSlot, app, "public", 6, 0x12345, static_cast<u32>(data.size()), out, &outLen), 0u);
  EXPECT_EQ(Bytes(out, out + outLen), data);
  // 60 + 17 = 77 bytes would run past the file's 64, so the card refuses the write. The same data
  // fits at offset 0.
  EXPECT_EQ(GMCosFileWrite(kSlot, app, "private", 7, 60, data.data(), static_cast<u32>(data.size())), DRV_CARD_SW | 0x6B00);
  ASSERT_EQ(GMCosFileWrite(kSlot, app, "private", 7, 0, data.data(), static_cast<u32>(data.size())), 0u);

  u8 info[44];
  ASSERT_EQ(GMCosFileGetInfo(kSlot, app, "private", 7, info), 0u);
  u32 size = 0, readRights = 0;
  // The name fills the first 32 bytes, followed by the size at 32 and the read rights at 36.
  std::memcpy(&size, info + 32, 4), std::memcpy(&readRights, info + 36, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info)), "private");
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(readRights, 0x11u);
  u8 names[64];
  u32 namesLen = sizeof names;
  ASSERT_EQ(GMCosFileEnum(kSlot, app, names, &namesLen), 0u);
  // The list does not follow creation order: public was created first but comes second.
  EXPECT_EQ(Bytes(names, names + namesLen), Concat({Text("private"), Bytes{0}, Text("public"), Bytes{0, 0}}));

  // A private file needs the user PIN; a public one does not.
  ASSERT_EQ(GMCosClearAppSecureState(kSlot, app), 0u);
  outLen = sizeof out;
  EXPECT_EQ(GMCosFileRead(kSlot, app, "private", 7, 0, 8, out, &outLen), DRV_CARD_SW | 0x6982);
  outLen = sizeof out;
  EXPECT_EQ(GMCosFileRead(kSlot, app, "public", 6, 0x12345, 3, out, &outLen), 0u);
  EXPECT_EQ(GMCosFileDelete(kSlot, app, "private", 7), DRV_CARD_SW | 0x6982);
  ASSERT_EQ(GMCosFileDelete(kSlot, app, "public", 6), 0u);
  EXPECT_EQ(Seen({0x80, 0x3A}, true), 0u) << "file I/O goes plain";
}

TEST_F(GmBusTest, VendorCommandsAttributeFilesMediaIdAndSharedAdminPin) {
  const u16 app = OpenApp();
  ASSERT_EQ(GMCos_Ex_AttrFileCreate(kSlot, app, 0x21, 1, 10, 20, 30, 40), 0u);
  const Bytes attr = Text("attribute bytes");
  ASSERT_EQ(GMCos_Ex_AttrFileWrite(kSlot, app, 0x21, 1, attr.data(), static_cast<u32>(attr.size())), 0u);
  u32 s[7] = {};
  ASSERT_EQ(GMCos_Ex_AttrFileGetFileSize(kSlot, app, 0x21, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6]), 0u);
  EXPECT_EQ(s[0], attr.size()) << "the sizes of the container's attribute files 1 to 6";
  // Only attribute file 1 has been written, so the other six values must be zero.
  EXPECT_EQ((std::vector<u32>(s + 1, s + 7)), std::vector<u32>(6, 0));
  u8 out[64];
  u32 outLen = sizeof out;
  ASSERT_EQ(GMCos_Ex_AttrFileRead(kSlot, app, 0x21, 1, 0, out, &outLen), 0u);
  EXPECT_EQ(Bytes(out, out + outLen), attr);
  ASSERT_EQ(GMCos_Ex_AttrFileDelete(kSlot, app, 0x21, 1, 0), 0u);
  EXPECT_EQ(GMCos_Ex_AttrFileDelete(kSlot, app, 0x21, 1, 0), 0u) << "6A93 of a missing file counts as success";

  const Bytes media = Text("MEDIA-ID-77");
  ASSERT_EQ(GMCos_Ex_ChangeMediaId(kSlot, media.data(), static_cast<u32>(media.size())), 0u);
  u32 len = 33;
  ASSERT_EQ(GMCos_Ex_GetMediaIdWithLen(kSlot, 33, out, &len), 0u);
  EXPECT_EQ(Bytes(out, out + len), media);
  len = sizeof out;
  // The changed id is read by a second route as well, which must give the same bytes.
  ASSERT_EQ(PlatformGMCosGetMediaIdByExMediaId(kSlot, out, &len), 0u);
  EXPECT_EQ(Bytes(out, out + len), media);

  // The shared administrator PIN (type 5): set, verified and changed through the hooks' cryptograms.
  ASSERT_EQ(GMCos_Ex_InitShareAdminPin(kSlot, reinterpret_cast<const u8 *>("SHARED01"), 8), 0u);
  u8 a = 0, b = 0, c = 0;
  ASSERT_EQ(GMCos_Ex_GetShareAdminPinInfo(kSlot, 1, &a, &b, &c), 0u);
  EXPECT_EQ((std::vector<u8>{a, b, c}), (std::vector<u8>{6, 6, 1}));
  // One wrong try takes this PIN's own counter from six to five. The right PIN follows, so the
  // change below does not start from a reduced count.
  EXPECT_EQ(Verify(5, "SHARED02"), DRV_CARD_SW | 0x63C5);
  EXPECT_EQ(Verify(5, "SHARED01"), 0u);
  EXPECT_EQ(Change(5, "SHARED01", "SHARED02"), 0u);
  EXPECT_EQ(Verify(5, "SHARED02"), 0u);

  // Blanking removes every application.
  ASSERT_EQ(GMCos_Ex_BlankDev(kSlot), 0u);
  len = sizeof out;
  ASSERT_EQ(GMCosAppEnum(kSlot, out, &len), 0u);
  EXPECT_EQ(len, 1u);
}

TEST_F(GmBusTest, FingerprintsAndRemoteUnblock) {
  const u16 app = OpenApp();
  BlkGMFpGroupTag groups[2];
  u32 count = 2;
  ASSERT_EQ(GMCosEnumFpIndex(kSlot, app, 255, 1, groups, &count), 0u);
  EXPECT_EQ(count, 2u) << "none registered: two empty records";
  BlkGMFpRegisterTag request{};
  // Registration must stop at 16 bytes by itself, since it finds no zero to stop at.
  std::memset(request.alias, 'a', sizeof request.alias);  // no terminator within the field
  ASSERT_EQ(GMCosRegisterFp(kSlot, app, 1, 0, &request), 0u);
  count = 2;
  ASSERT_EQ(GMCosEnumFpIndex(kSlot, app, 255, 1, groups, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(groups[0].count, 1);
  EXPECT_EQ(std::string(groups[0].entries[0].alias), std::string(16, 'a')) << "at most 16 bytes of the alias";
  ASSERT_EQ(GMCosSetFpAlias(kSlot, app, groups[0].entries[0].index, 0, "left", 4), 0u);
  ASSERT_EQ(GMCosVerifyFp(kSlot, app, 1, 1), 0u);
  u32 w1 = 0, w0 = 0, state = 0;
  ASSERT_EQ(GMCosGetFpInfo(kSlot, app, 1, 0, &w1, &w0, &state), 0u);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(GMCosVerifyFpPINToken(kSlot, app, 6, 0x80000003, Bytes(24, 1).data(), 24), DRV_CARD_SW | 0x63C0);
  // From here the emulated finger no longer matches, so the same verification that succeeded above
  // now costs a try.
  card_->os().fingerprintMatches = false;
  EXPECT_EQ(GMCosVerifyFp(kSlot, app, 1, 0), DRV_CARD_SW | 0x63C4);
  ASSERT_EQ(GMCosCancelFpOperation(kSlot), 0u);
  ASSERT_EQ(GMCosUnregFp(kSlot, app, 1, 255), 0u);

  // Remote unblock: the card's nonce and key, then the new PIN enciphered to that key with the authorisation.
  u8 nonce[64], remoteKey[64];
  u32 nonceLen = sizeof nonce;
  const Bytes request2 = Text("request");
  ASSERT_EQ(GMCos_Ex_UnblockPinGetRemoteAuthParam(kSlot, app, request2.data(), static_cast<u32>(request2.size()), nonce,
                                                  &nonceLen, remoteKey),
            0u);
  // The card's key arrives as x and y side by side, 32 bytes each. Only the card can decipher the
  // new PIN.
  auto cipher = crypto::sm2Encrypt(Bytes(remoteKey, remoteKey + 32), Bytes(remoteKey + 32, remoteKey + 64), Text("55667788"));
  ASSERT_TRUE(cipher);
  const Bytes secret(32, 0x52);
  Bytes auth(32);
  unsigned authLen = 0;
  // The authorisation covers the card's nonce as well as the cryptogram, so it holds for this
  // request and this PIN only. It must be computed after the encryption, because encrypting again
  // gives different bytes.
  const Bytes macInput = Concat({Bytes(nonce, nonce + nonceLen), *cipher});
  HMAC(EVP_sha256(), secret.data(), 32, macInput.data(), macInput.size(), auth.data(), &authLen);
  ASSERT_EQ(GMCos_Ex_UnblockPinRemote(kSlot, app, 0x80000003, auth.data(), 32, cipher->data(), static_cast<u32>(cipher->size())), 0u);
  EXPECT_EQ(Verify(1, "55667788"), 0u);
}

TEST_F(GmBusTest, OversizedCardLengthsAreRefused) {
  const u16 cnt = Container();
  const u16 app = OpenedApp();
  BlkAsymKeyTag key;
  // The pair is made while the card still answers properly, because a copy of it serves as the
  // host's key below.
  ASSERT_EQ(GMCosGenECCKeyPair(kSlot, app, cnt, 256, &key), 0u);
  const Bytes digest(32, 7);
  u8 out[1024];
  u32 outLen = sizeof out;
  {
    auto lock = card_->lock();
    card_->os().publicKeyBits = 4608;  // n = 576: more than the key record's modulus
    card_->os().signatureBits = 1024;  // r and s of 128 bytes: more than their fields
    // These settings change the lengths the card claims, not its keys. Each builder has to compare
    // the claim with its own field before copying, and the calls below check one builder each.
    card_->os().sessionCipherLen = 200;
    card_->os().mediaIdLength = 200;
  }
  EXPECT_EQ(GMCosReadPubKey(kSlot, app, cnt, 2, &key), GMCOS_ERR_ANSWER);
  EXPECT_EQ(GMCosECCSign(kSlot, app, cnt, 1, nullptr, 0, digest.data(), 32, out, &outLen), GMCOS_ERR_ANSWER);
  EXPECT_EQ(GMCos_Ex_ECCPriKeyOperation(kSlot, app, cnt, 2, 0, nullptr, 0, digest.data(), 32, out, &outLen), GMCOS_ERR_ANSWER);
  BlkGMEccCipherBlobTag blob;
  u16 keyId = 0;
  BlkAsymKeyTag hostKey = key;
  EXPECT_EQ(GMCosECCCreateSessionKey(kSlot, app, cnt, 1024, 0, &hostKey, &keyId, &blob), GMCOS_ERR_ANSWER);
  u32 len = 33;
  EXPECT_EQ(GMCos_Ex_GetMediaIdWithLen(kSlot, 33, out, &len), GMCOS_ERR_ANSWER);
  {
    auto lock = card_->lock();
    card_->os().mediaIdLength = 11;
    // The card now holds 40 bytes but claims 11, and the claim decides how many are handed out.
    card_->state().mediaId = Bytes(40, 'M');
  }
  len = 33;
  EXPECT_EQ(GMCos_Ex_GetMediaIdWithLen(kSlot, 33, out, &len), 0u) << "a shorter claimed length is what is copied";
  EXPECT_EQ(len, 11u);
  {
    auto lock = card_->lock();
    // A length of 40 matches what the card holds, so the fault lies with the buffer of 33 and the
    // needed size is reported. The 200 claimed earlier was refused as a bad answer.
    card_->os().mediaIdLength = 40;
  }
  len = 33;
  EXPECT_EQ(GMCos_Ex_GetMediaIdWithLen(kSlot, 33, out, &len), GMCOS_ERR_BUFFER) << "never past the caller's 33 bytes";
  EXPECT_EQ(len, 40u);
  // A truncated answer: the public key cut after its bit count.
  {
    auto lock = card_->lock();
    card_->os().publicKeyBits.reset();
    sim::fatcard::FaultRule rule;
    rule.prefix = {0x80, 0x88};
    rule.status = 0x9000;
    // The answer gives 256 bits and then two bytes in place of the 64 that x and y need. The
    // status is 9000, so only a check of the answer's length can catch it.
    rule.answerData = Hex("00000100 0102");
    card_->engine().faults.push_back(rule);
  }
  EXPECT_EQ(GMCosReadPubKey(kSlot, app, cnt, 2, &key), GMCOS_ERR_ANSWER);
}

}  // namespace
}  // namespace talv::gm_testing

namespace talv::gm_testing {
namespace {

BlkAsymKeyTag Sm2Record(const Bytes &x, const Bytes &y) {
  // Both coordinates must be 32 bytes long, since the copies take that many without looking. The
  // rest of the record stays zero.
  BlkAsymKeyTag k{};
  k.type = ASYM_ALG_SM2, k.length = 32;
  std::memcpy(k.body.sm2.x, x.data(), 32);
  std::memcpy(k.body.sm2.y, y.data(), 32);
  return k;
}

// An SM2 key pair enveloped for the card: its private key under a fresh SM4 key, that key SM2-enciphered to
// the wrapping public key (OpenSSL on the host side).
BlkGMEnvelopedKeyTag Envelope(const crypto::Sm2KeyPair &pair, const BlkAsymKeyTag &wrapping) {
  BlkGMEnvelopedKeyTag e{};
  const Bytes sk = crypto::randomBytes(16);
  // The private key is 32 bytes, two whole SM4 blocks, so ECB without padding gives back exactly
  // the 32 bytes copied below.
  auto enc = crypto::encrypt(crypto::Cipher::Sm4, false, sk, {}, pair.d.view());
  auto cipher = crypto::sm2Encrypt(Bytes(wrapping.body.sm2.x, wrapping.body.sm2.x + 32),
                                   Bytes(wrapping.body.sm2.y, wrapping.body.sm2.y + 32), sk);
  e.version = 1, e.symmAlgId = 0x401, e.bits = 256, e.pubBitLen = 256;
  std::memcpy(e.encryptedPriKey, enc->data(), 32);
  // Coordinates stand at the end of 64-byte fields with zeros before them, for the public key as
  // well as for the cryptogram's point.
  std::memcpy(e.pubX + 32, pair.x.data(), 32);
  std::memcpy(e.pubY + 32, pair.y.data(), 32);
  std::memcpy(e.cipherX + 32, cipher->data(), 32);
  std::memcpy(e.cipherY + 32, cipher->data() + 32, 32);
  std::memcpy(e.hash, cipher->data() + 64, 32);
  // The SM2 cryptogram is x, y and a hash of 32 bytes each, then the cipher text. For the 16-byte
  // key it is 112 bytes long, and 112 - 96 leaves 16.
  e.cipherLen = static_cast<u32>(cipher->size() - 96);
  std::memcpy(e.cipher, cipher->data() + 96, e.cipherLen);
  return e;
}

constexpr u32 kTokenSlot = 1;  // where the fixture's token is listed

Bytes Encrypted(u16 app, u16 cnt, u16 keyId, const Bytes &plain) {
  // Enciphers without padding, so the data must be whole blocks. Callers use it as a probe: if the
  // result equals the host's SM4 under an expected key, the id stands for that key.
  BlkGMCipherParamTag ecb{1024, 0, 0, {}, 0, 0};
  EXPECT_EQ(GMCosEncryptInit(kTokenSlot, app, cnt, keyId, &ecb), 0u);
  u8 out[256];
  u32 outLen = sizeof out;
  EXPECT_EQ(GMCosEncrypt(kTokenSlot, app, cnt, keyId, plain.data(), static_cast<u32>(plain.size()), out, &outLen), 0u);
  return Bytes(out, out + outLen);
}

TEST_F(GmBusTest, EnvelopedKeysImportAndSessionKeysTravelWrapped) {
  const u16 cnt = Container();
  const u16 app = OpenedApp();
  BlkAsymKeyTag sign;
  // The signing pair comes first, because the card opens both envelopes below with its private
  // half.
  ASSERT_EQ(GMCosGenECCKeyPair(kSlot, app, cnt, 256, &sign), 0u);

  // 80 72: the exchange key pair, wrapped by the signing key.
  const crypto::Sm2KeyPair exchange = crypto::sm2Generate();
  const BlkGMEnvelopedKeyTag e = Envelope(exchange, sign);
  ASSERT_EQ(GMCosImportECCKeyPair(kSlot, app, cnt, 0x00020100, &e, 2), 0u);
  BlkAsymKeyTag read;
  ASSERT_EQ(GMCosReadPubKey(kSlot, app, cnt, 1, &read), 0u);
  EXPECT_EQ(Bytes(read.body.sm2.x, read.body.sm2.x + 32), exchange.x);

  // EF format 82: a new signing key pair, wrapped by the present one.
  const crypto::Sm2KeyPair fresh = crypto::sm2Generate();
  // This envelope is still made for the old signing key, which the import then replaces. A further
  // envelope would have to be wrapped for the new pair.
  const BlkGMEnvelopedKeyTag e2 = Envelope(fresh, sign);
  ASSERT_EQ(GMCos_Ex_ImportECCKeyPair(kSlot, app, cnt, 2, 2, &e2), 0u);
  ASSERT_EQ(GMCosReadPubKey(kSlot, app, cnt, 2, &read), 0u);
  EXPECT_EQ(Bytes(read.body.sm2.y, read.body.sm2.y + 32), fresh.y);
  EXPECT_EQ(Seen({0x80, 0x72}, false), 0u) << "imports go wrapped";

  // A session key SM2-enciphered to the exchange key, imported and used.
  const Bytes key(16, 0x6B), block(16, 0x01);
  // Enciphering to the imported exchange key tests its private half too: reading the public key
  // back does not show that the card can decipher with it.
  auto wrappedKey = crypto::sm2Encrypt(exchange.x, exchange.y, key);
  u16 imported = 0;
  ASSERT_EQ(GMCosImportSessionKey(kSlot, app, cnt, 1024, 0, wrappedKey->data(), static_cast<u32>(wrappedKey->size()), &imported), 0u);
  EXPECT_EQ(Encrypted(app, cnt, imported, block), *crypto::encrypt(crypto::Cipher::Sm4, false, key, {}, block));

  // A card-made key wrapped for an RSA key of the host's, exported again and read back under SM2.
  const crypto::RsaKey host = crypto::rsaGenerate(1024);
  BlkAsymKeyTag hostRsa{};
  hostRsa.type = ASYM_ALG_RSA, hostRsa.length = 128, hostRsa.body.rsa.eLen = 4;
  std::memcpy(hostRsa.body.rsa.n, host.n.data(), 128);
  // The exponent goes to the end of its 4-byte field: one of three bytes starts at offset 1, with
  // a zero before it.
  std::memcpy(hostRsa.body.rsa.e + 4 - host.e.size(), host.e.data(), host.e.size());
  u16 made = 0;
  u8 out[512];
  u32 outLen = sizeof out;
  ASSERT_EQ(GMCosRSACreateSessionKey(kSlot, app, cnt, 1024, 0, &hostRsa, &made, out, &outLen), 0u);
  auto unwrapped = crypto::rsaPrivateRaw(host, Bytes(out, out + outLen));
  ASSERT_TRUE(unwrapped);
  // The raw private operation leaves the padding in place, so the key is the last 16 bytes of the
  // block.
  const Bytes madeKey(unwrapped->end() - 16, unwrapped->end());
  EXPECT_EQ(Encrypted(app, cnt, made, block), *crypto::encrypt(crypto::Cipher::Sm4, false, madeKey, {}, block));
  outLen = sizeof out;
  ASSERT_EQ(GMCosRSAExportSessionKey(kSlot, app, cnt, made, &hostRsa, out, &outLen), 0u);
  auto again = crypto::rsaPrivateRaw(host, Bytes(out, out + outLen));
  // The unwrapped keys are compared and not the cryptograms, which need not be alike.
  EXPECT_EQ(Bytes(again->end() - 16, again->end()), madeKey);
  const crypto::Sm2KeyPair reader = crypto::sm2Generate();
  const BlkAsymKeyTag readerKey = Sm2Record(reader.x, reader.y);
  u8 raw[256];
  u32 rawLen = sizeof raw;
  ASSERT_EQ(GMCosECCReadSessionKey(kSlot, app, cnt, made, &readerKey, raw, &rawLen), 0u);
  // The slice from 96 to 160 takes y and the hash in one piece, since they lie next to each other.
  // The four length bytes after them are skipped.
  auto readBack = crypto::sm2Decrypt(reader, Concat({Bytes(raw + 32, raw + 64), Bytes(raw + 96, raw + 160), Bytes(raw + 164, raw + rawLen)}));
  ASSERT_TRUE(readBack);
  EXPECT_EQ(*readBack, madeKey);

  // The old plain key command.
  u16 old = 0;
  ASSERT_EQ(GMCosSetSymmKey_Old(kSlot, app, cnt, 1024, 0, key.data(), 16, &old), 0u);
  EXPECT_EQ(Encrypted(app, cnt, old, block), *crypto::encrypt(crypto::Cipher::Sm4, false, key, {}, block));
}

TEST_F(GmBusTest, SignaturesVerifyOnTheCardDeviceAuthenticationAndReset) {
  const u16 cnt = Container();
  const u16 app = OpenedApp();
  BlkAsymKeyTag sm2;
  ASSERT_EQ(GMCosGenECCKeyPair(kSlot, app, cnt, 256, &sm2), 0u);
  const Bytes digest = crypto::sm3(Text("verified on the card"));
  u8 sig[512];
  u32 sigLen = sizeof sig;
  ASSERT_EQ(GMCosECCSign(kSlot, app, cnt, 1, nullptr, 0, digest.data(), 32, sig, &sigLen), 0u);
  EXPECT_EQ(GMCosECCVerify(kSlot, &sm2, digest.data(), 32, sig), 0u);
  // One flipped bit in r is enough to make the signature wrong, while its length and form stay
  // valid.
  sig[5] ^= 1;
  EXPECT_EQ(GMCosECCVerify(kSlot, &sm2, digest.data(), 32, sig), DRV_CARD_SW | 0x6A80);

  BlkAsymKeyTag rsa;
  ASSERT_EQ(GMCosGenRSAKeyPair(kSlot, app, cnt, 1024, &rsa), 0u);
  const Bytes sha = crypto::digest("SHA256", Text("rsa data"));
  sigLen = sizeof sig;
  ASSERT_EQ(GMCosRSASign(kSlot, app, cnt, 0, 0x80000003, sha.data(), 32, sig, &sigLen), 0u);
  EXPECT_EQ(GMCosRSAVerify(kSlot, 0, 0x80000003, &rsa, sha.data(), 32, sig, sigLen), 0u);
  // The signature is the same but another digest algorithm is named, so the block the card expects
  // no longer matches the signed one.
  EXPECT_EQ(GMCosRSAVerify(kSlot, 0, 0x80000004, &rsa, sha.data(), 32, sig, sigLen), DRV_CARD_SW | 0x6A80);
  BlkAsymKeyTag odd = rsa;
  odd.length = 100;
  EXPECT_EQ(GMCosRSAVerify(kSlot, 0, 0x80000003, &odd, sha.data(), 32, sig, sigLen), GMCOS_ERR_ARGUMENT)
      << "a modulus length the card cannot name";

  // Device authentication: the card's challenge, padded with zeros, under the device key; a challenge
  // answers once.
  u8 challenge[8];
  ASSERT_EQ(GMCosGenRandom(kSlot, challenge, 8), 0u);
  Bytes block(challenge, challenge + 8);
  // Eight challenge bytes and eight zeros make one SM4 block.
  block.resize(16, 0);
  auto proof = crypto::encrypt(crypto::Cipher::Sm4, false, Bytes(16, 0x5A), {}, block);
  // The unsuitable algorithm is refused on the host, so the challenge is not spent and the next
  // call can still use the same proof. The call after that fails because the challenge has been
  // answered.
  EXPECT_EQ(GMCosVerifyDevAuth(kSlot, 4, proof->data(), 16, 2), GMCOS_ERR_ARGUMENT);
  EXPECT_EQ(GMCosVerifyDevAuth(kSlot, 1024, proof->data(), 16, 2), 0u);
  EXPECT_NE(GMCosVerifyDevAuth(kSlot, 1024, proof->data(), 16, 2), 0u);

  u8 atr[64];
  u32 atrLen = sizeof atr;
  ASSERT_EQ(GMCosReset(kSlot, atr, &atrLen), 0u);
  // 3B is the first byte of an answer to reset in the direct convention, so real reset data was
  // returned.
  EXPECT_EQ(atr[0], 0x3B);
}

}  // namespace
}  // namespace talv::gm_testing
