/*
 * Checks the symmetric cipher layer against fixed answers, OpenSSL and the Wycheproof vectors. The
 * one-shot tests mostly go through Crypt, which asks for output as long as the input and so fits
 * whole blocks without padding. The SymmStream tests drive a context through init, update and
 * final; the Stream helper owns that context and trims the output to what the call reported.
 * Lengths are passed as in/out values, so they are set again before a call that depends on them.
 * One test installs an outside routine in the library and has to take it out again, because
 * another test expects that algorithm to be unsupported.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/crypto_test_util.h"

using namespace cryptotest;

namespace {

// Keys are the names in the first column of cipher_kat.txt. The lookup uses at(), which throws on
// an unknown name, so a new algorithm in that table needs an entry here too.
const std::map<std::string, u32> kAlgByName = {{"DES", SYMM_ALG_DES},       {"AES128", SYMM_ALG_AES128},
                                               {"AES192", SYMM_ALG_AES192}, {"AES256", SYMM_ALG_AES256},
                                               {"SM4", SYMM_ALG_SM4}};

// Pairs a library algorithm id with the OpenSSL cipher names that must give the same bytes.
struct Oracle {
  u32 alg;
  const char *ecb;
  const char *cbc;
  // The three RC2 rows share one OpenSSL name, so the effective key bits tell them apart; 0 for
  // ciphers that have no such setting.
  int rc2Bits;
};
const Oracle kOracles[] = {
    {SYMM_ALG_DES, "DES-ECB", "DES-CBC", 0},
    {SYMM_ALG_3DES_2KEY, "DES-EDE-ECB", "DES-EDE-CBC", 0},
    {SYMM_ALG_3DES_3KEY, "DES-EDE3-ECB", "DES-EDE3-CBC", 0},
    {SYMM_ALG_AES128, "AES-128-ECB", "AES-128-CBC", 0},
    {SYMM_ALG_AES192, "AES-192-ECB", "AES-192-CBC", 0},
    {SYMM_ALG_AES256, "AES-256-ECB", "AES-256-CBC", 0},
    {SYMM_ALG_SM4, "SM4-ECB", "SM4-CBC", 0},
    {SYMM_ALG_RC2_128, "RC2-ECB", "RC2-CBC", 128},
    {SYMM_ALG_RC2_64, "RC2-ECB", "RC2-CBC", 64},
    {SYMM_ALG_RC2_40, "RC2-ECB", "RC2-CBC", 40},
};

// The output buffer is exactly as long as the input. A failed call is recorded but the buffer
// still comes back, since a gtest ASSERT cannot be used in a function that returns a value; the
// caller's comparison then runs on it as well.
Bytes Crypt(u32 alg, bool cbc, bool decrypt, const Bytes &key, const u8 *iv, const Bytes &in) {
  Bytes out(in.size());
  u32 n = u32(out.size());
  u32 rc = _QeSymmEncDec(alg, cbc, decrypt, key.data(), iv, in.data(), u32(in.size()), out.data(), &n);
  EXPECT_EQ(QE_OK, rc);
  return out;
}

}  // namespace

// Columns are name, key, plaintext and ciphertext, run as ECB in both directions. The comparison
// is on hex text, so the table has to use the same letter case as ToHex.
TEST(Symm, KnownAnswers) {
  for (const auto &row : ReadTable("crypto/cipher_kat.txt")) {
    u32 alg = kAlgByName.at(row[0]);
    Bytes key = FromHex(row[1]), plain = FromHex(row[2]);
    EXPECT_EQ(row[3], ToHex(Crypt(alg, false, false, key, nullptr, plain))) << row[0];
    EXPECT_EQ(row[2], ToHex(Crypt(alg, false, true, key, nullptr, FromHex(row[3])))) << row[0];
  }
}

TEST(Symm, Sm4MillionIterations) {
  Bytes key = FromHex("0123456789abcdeffedcba9876543210"), block = key;
  // Input and output are the same buffer, so each pass encrypts the result of the one before. A
  // single wrong pass would change the final value.
  for (int i = 0; i < 1000000; ++i) SM4EncDec(0, 0, key.data(), nullptr, block.data(), 16, block.data(), nullptr);
  EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", ToHex(block));
}

TEST(Symm, EcbAndCbcAgreeWithOpenSsl) {
  for (const auto &o : kOracles) {
    u32 block, keyLen;
    // Has to stop the test on failure: block and keyLen are uninitialised until this call fills
    // them, and the buffer sizes below come from them.
    ASSERT_EQ(QE_OK, QeSymmGetInfo(o.alg, &block, &keyLen));
    // With a 16-byte block these are 16, 32, 112 and 1024 bytes; 2 and more blocks are needed for
    // CBC chaining to go beyond the IV.
    for (u32 blocks : {1u, 2u, 7u, 64u}) {
      Bytes key = RandomBytes(keyLen, o.alg + blocks), iv = RandomBytes(block, blocks);
      Bytes plain = RandomBytes(blocks * block, o.alg * 3 + blocks);
      Bytes ecb = Crypt(o.alg, false, false, key, nullptr, plain);
      EXPECT_EQ(ToHex(EvpCipher(o.ecb, true, key, {}, plain, false, o.rc2Bits)), ToHex(ecb)) << o.ecb;
      Bytes cbc = Crypt(o.alg, true, false, key, iv.data(), plain);
      EXPECT_EQ(ToHex(EvpCipher(o.cbc, true, key, iv, plain, false, o.rc2Bits)), ToHex(cbc)) << o.cbc;
      // Decrypts ciphertext that was just compared with OpenSSL, so a mistake shared by both
      // directions would not cancel out unnoticed.
      EXPECT_EQ(ToHex(plain), ToHex(Crypt(o.alg, false, true, key, nullptr, ecb)));
      EXPECT_EQ(ToHex(plain), ToHex(Crypt(o.alg, true, true, key, iv.data(), cbc)));
    }
  }
}

// RC4 is a stream cipher, so 300 bytes, which is no multiple of 8 or 16, must be accepted.
TEST(Symm, Rc4AgreesWithOpenSslAndRefusesAnIv) {
  Bytes key = RandomBytes(16, 4), data = RandomBytes(300, 5);
  Bytes out(300);
  u32 n = 300;
  ASSERT_EQ(QE_OK, QeSymmEncEcb(SYMM_ALG_RC4, key.data(), data.data(), 300, out.data(), &n));
  EXPECT_EQ(ToHex(EvpCipher("RC4", true, key, {}, data, false)), ToHex(out));
  // Passing an IV at all is what gets refused, even one of zeros, because RC4 has no chaining
  // mode.
  u8 iv[16] = {};
  EXPECT_EQ(kSymmRefused, QeSymmEncCbc(SYMM_ALG_RC4, key.data(), iv, data.data(), 300, out.data(), &n));
  // RC4 keys end at 256 bytes. The buffer holds 16, so the length must be refused before the key
  // is read.
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeRc4EncDec(key.data(), 257, data.data(), 300, out.data()));
}

// The 48 bytes are three blocks for AES and SM4 and six for triple DES, which takes the first 8
// bytes of the zero IV.
TEST(Symm, NullIvIsZeroIv) {
  Bytes key = RandomBytes(16, 1), data = RandomBytes(48, 2), zero(16, 0);
  for (u32 alg : {SYMM_ALG_AES128, SYMM_ALG_SM4, SYMM_ALG_3DES_2KEY})
    EXPECT_EQ(ToHex(Crypt(alg, true, false, key, zero.data(), data)), ToHex(Crypt(alg, true, false, key, nullptr, data)));
}

TEST(Symm, DispatcherErrors) {
  const u8 key[32] = {}, in[32] = {};
  u8 out[32];
  u32 n = 32;
  struct Case {
    u32 alg, inLen;
    u32 expected;
  };
  // Length 15 is a broken block and gives a length error, while length 0 is a bad parameter. SM1
  // and SSF33 are known ids without a routine of their own, so they give "not supported" rather
  // than "invalid".
  const Case cases[] = {{3, 16, QE_ERR_INVALID_PARAM},     {5, 16, QE_ERR_INVALID_PARAM},
                        {6, 16, QE_ERR_INVALID_PARAM},     {7, 16, QE_ERR_INVALID_PARAM},
                        {4096, 16, QE_ERR_INVALID_PARAM},  {SYMM_ALG_AES128, 15, QE_ERR_DATA_LENGTH},
                        {SYMM_ALG_AES128, 0, QE_ERR_INVALID_PARAM}, {SYMM_ALG_SM1, 16, QE_ERR_NOT_SUPPORTED},
                        {SYMM_ALG_SSF33, 16, QE_ERR_NOT_SUPPORTED}};
  for (const auto &c : cases) {
    // The length is in/out, so a value left by one case must not reach the next.
    n = 32;
    EXPECT_EQ(c.expected, QeSymmEncEcb(c.alg, key, in, c.inLen, out, &n)) << c.alg;
  }
  // A null output turns the call into a size query: it succeeds and stores 32.
  n = 0;
  EXPECT_EQ(QE_OK, QeSymmEncEcb(SYMM_ALG_AES128, key, in, 32, nullptr, &n));
  EXPECT_EQ(32u, n);
  // A buffer that is too small fails but still reports the 32 bytes needed.
  n = 16;
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QeSymmEncEcb(SYMM_ALG_AES128, key, in, 32, out, &n));
  EXPECT_EQ(32u, n);
  // Starts at 9 so that the values below can only come from the call. The info query answers for
  // 4096 although the encrypt call above refuses that id; for the unknown id 3 it fails and sets
  // the block size to 0.
  u32 block = 9, keyLen = 9;
  EXPECT_EQ(QE_OK, QeSymmGetInfo(4096, &block, &keyLen));
  EXPECT_EQ(1u, block);
  EXPECT_EQ(5u, keyLen);
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSymmGetInfo(3, &block, &keyLen));
  EXPECT_EQ(0u, block);
}

namespace {
// Counts the calls that reach the fake, which shows whether a refused call was stopped before it.
u32 gExternCalls = 0;
// Copies the input instead of encrypting it. In CBC mode it returns 0x1234, a code of its own, so
// the test can see that an outside result is handed to the caller unchanged.
u32 FakeSm1(u32, u32 cbc, u32, const u8 *, const u8 *, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  ++gExternCalls;
  std::copy(in, in + inLen, out);
  *outLen = inLen;
  return cbc ? 0x1234u : u32(QE_OK);
}
}  // namespace

// Registered with flag 0 the routine serves ECB and a CBC call is refused; with flag 1 CBC reaches
// it too.
TEST(Symm, OutsideRoutineHonoursItsCbcFlag) {
  const u8 key[16] = {}, in[16] = {};
  u8 out[16];
  u32 n = 16;
  ASSERT_EQ(QE_OK, QeSymmSetExternImpl(SYMM_ALG_SM1, 0, FakeSm1));
  EXPECT_EQ(QE_OK, QeSymmEncEcb(SYMM_ALG_SM1, key, in, 16, out, &n));
  EXPECT_EQ(QE_ERR_NOT_SUPPORTED, QeSymmEncCbc(SYMM_ALG_SM1, key, nullptr, in, 16, out, &n));
  ASSERT_EQ(QE_OK, QeSymmSetExternImpl(SYMM_ALG_SM1, 1, FakeSm1));
  EXPECT_EQ(0x1234u, QeSymmEncCbc(SYMM_ALG_SM1, key, nullptr, in, 16, out, &n));
  // The ECB call and the second CBC call got through; the refused CBC call did not count.
  EXPECT_EQ(2u, gExternCalls);
  // An algorithm the library implements itself cannot be replaced from outside.
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSymmSetExternImpl(SYMM_ALG_SM4, 0, FakeSm1));
  // Takes the routine out again, because DispatcherErrors expects SM1 to be unsupported.
  QeSymmSetExternImpl(SYMM_ALG_SM1, 0, nullptr);
}

// Retail MAC: single DES CBC under K1 over the data, the padded last block under triple DES.
TEST(Symm, RetailMacMatchesDesReference) {
  // Padding makes these 24, 16 and 8 bytes, which leaves two, one and no blocks for the single DES
  // part.
  for (u32 len : {16u, 13u, 1u}) {
    Bytes key = RandomBytes(16, len), iv = RandomBytes(8, 9), data = RandomBytes(len, len + 1);
    Bytes padded = data;
    // The marker byte is added even to whole blocks, so 16 bytes grow by a full block.
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) padded.push_back(0);
    Bytes k1(key.begin(), key.begin() + 8);
    Bytes body = EvpCipher("DES-CBC", true, k1, iv, Bytes(padded.begin(), padded.end() - 8), false);
    // With a single padded block there is no CBC output to chain from, so the IV takes its place.
    Bytes chain = body.empty() ? iv : Bytes(body.end() - 8, body.end());
    Bytes last(padded.end() - 8, padded.end());
    // The chaining XOR is done by hand, so that one ECB call on the result equals the last CBC
    // step under the two-key cipher.
    for (int i = 0; i < 8; ++i) last[i] ^= chain[i];
    Bytes expected = EvpCipher("DES-EDE-ECB", true, key, {}, last, false);
    u8 mac[4];
    u32 n = 4;
    ASSERT_EQ(QE_OK, QeSymmMac(SYMM_ALG_3DES_2KEY, key.data(), iv.data(), data.data(), len, mac, &n));
    // The MAC is the first 4 bytes of the 8-byte final block.
    EXPECT_EQ(ToHex(expected.data(), 4), ToHex(mac, 4)) << len;
  }
  u8 key[16] = {}, iv[8] = {}, data[8] = {}, mac[4];
  u32 n = 3;
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QeSymmMac(SYMM_ALG_3DES_2KEY, key, iv, data, 8, mac, &n));
  EXPECT_EQ(4u, n);
  // Unlike the encrypt call, a null output is an error here and no size query.
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSymmMac(SYMM_ALG_3DES_2KEY, key, iv, data, 8, nullptr, &n));
}

// The 40 bytes pad to 48, and the zeroed chain buffer acts as the CBC IV. After the call it holds
// the last ciphertext block, which is the MAC.
TEST(Symm, AesMacMatchesCbcOfPaddedData) {
  Bytes key = RandomBytes(16, 3), data = RandomBytes(40, 4);
  Bytes padded = data;
  padded.push_back(0x80);
  while (padded.size() % 16 != 0) padded.push_back(0);
  Bytes cbc = EvpCipher("AES-128-CBC", true, key, Bytes(16, 0), padded, false);
  u8 chain[16] = {};
  AesMac(chain, data.data(), 40, key.data(), 1, 128);
  EXPECT_EQ(ToHex(cbc.data() + cbc.size() - 16, 16), ToHex(chain, 16));
  EXPECT_EQ(kSymmRefused, AesMacExtend(chain, data.data(), 40, key.data(), 128, 2));
}

namespace {

// Owns one cipher context and releases it at the end of the scope, so keep a single owner. The
// pointer is open to the tests for calls that have no wrapper here.
struct Stream {
  BlkSymmCipherTag *ctx = nullptr;
  Stream(u32 alg, const Bytes &key, const Bytes &iv, u32 mode, u32 padding) {
    u32 block = 0, keyLen = 0;
    QeSymmGetInfo(alg, &block, &keyLen);
    EXPECT_EQ(QE_OK, QeSymmCipherInit(7, alg, block, key.data(), u32(key.size()), iv.data(), u32(iv.size()), mode,
                                      padding, &ctx));
  }
  ~Stream() { QeSymmCipherRelease(ctx); }
  // The room is 64 bytes more than the input, because bytes held back from earlier updates can
  // come out with this one. On failure the output is left empty.
  u32 Update(bool encrypt, const Bytes &in, Bytes &out) {
    u32 n = u32(in.size() + 64);
    out.assign(n, 0);
    u32 rc = QeSymmCipherUpdate(ctx, encrypt, out.data(), &n, in.data(), u32(in.size()));
    out.resize(rc == QE_OK ? n : 0);
    return rc;
  }
  u32 Final(bool encrypt, Bytes &out) {
    u32 n = 64;
    out.assign(n, 0);
    u32 rc = QeSymmCipherFinal(ctx, encrypt, out.data(), &n);
    out.resize(rc == QE_OK ? n : 0);
    return rc;
  }
};

}  // namespace

TEST(SymmStream, PiecewiseEqualsOpenSsl) {
  Bytes key = RandomBytes(16, 11), iv = RandomBytes(16, 12), plain = RandomBytes(100, 13);
  for (u32 mode : {0u, 1u}) {
    Stream enc(SYMM_ALG_SM4, key, iv, mode, 1);
    Bytes all, part;
    // Pieces of 23 bytes do not line up with the 16-byte blocks: 100 bytes go in as four times 23
    // and then 8, so the context has to carry partial blocks between calls.
    for (size_t off = 0; off < plain.size(); off += 23) {
      Bytes piece(plain.begin() + off, plain.begin() + std::min(plain.size(), off + 23));
      ASSERT_EQ(QE_OK, enc.Update(true, piece, part));
      all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_EQ(QE_OK, enc.Final(true, part));
    all.insert(all.end(), part.begin(), part.end());
    EXPECT_EQ(ToHex(EvpCipher(mode ? "SM4-CBC" : "SM4-ECB", true, key, mode ? iv : Bytes{}, plain, true)), ToHex(all));

    Stream dec(SYMM_ALG_SM4, key, iv, mode, 1);
    Bytes back;
    // The ciphertext is 112 bytes, cut into six pieces of 17 and one of 10, again across block
    // borders.
    for (size_t off = 0; off < all.size(); off += 17) {
      Bytes piece(all.begin() + off, all.begin() + std::min(all.size(), off + 17));
      ASSERT_EQ(QE_OK, dec.Update(false, piece, part));
      back.insert(back.end(), part.begin(), part.end());
    }
    ASSERT_EQ(QE_OK, dec.Final(false, part));
    back.insert(back.end(), part.begin(), part.end());
    EXPECT_EQ(ToHex(plain), ToHex(back));
  }
}

TEST(SymmStream, PaddedDecryptionHoldsTheLastBlock) {
  Bytes key = RandomBytes(16, 1), iv = RandomBytes(16, 2);
  // 20 bytes pad to 32, so the second block holds 4 data bytes and 12 of padding.
  Bytes cipher32 = EvpCipher("AES-128-CBC", true, key, iv, RandomBytes(20, 3), true);
  ASSERT_EQ(32u, cipher32.size());
  Bytes out, fin;
  {
    Stream s(SYMM_ALG_AES128, key, iv, 1, 1);
    // The first block may turn out to be the last one with the padding, so it is held and nothing
    // comes out yet.
    ASSERT_EQ(QE_OK, s.Update(false, Bytes(cipher32.begin(), cipher32.begin() + 16), out));
    EXPECT_EQ(0u, out.size());
    // More input proves that the first block was not the last, so it is released and the second is
    // held for the final.
    ASSERT_EQ(QE_OK, s.Update(false, Bytes(cipher32.begin() + 16, cipher32.end()), out));
    EXPECT_EQ(16u, out.size());
    ASSERT_EQ(QE_OK, s.Final(false, fin));
    EXPECT_EQ(4u, fin.size());
  }
  {
    Stream s(SYMM_ALG_AES128, key, iv, 1, 1);
    Bytes odd = cipher32;
    odd.push_back(0);
    // With 33 bytes the extra byte shows that neither whole block is the last, so both come out.
    // The final is then left with one byte, which is no block.
    ASSERT_EQ(QE_OK, s.Update(false, odd, out));
    EXPECT_EQ(32u, out.size());
    EXPECT_EQ(QE_ERR_DATA_LENGTH, s.Final(false, fin));
  }
  {
    // 16 bytes with padding encrypt to 16 at the update and a whole padding block at the final.
    Stream s(SYMM_ALG_AES128, key, iv, 0, 1);
    ASSERT_EQ(QE_OK, s.Update(true, Bytes(16, 0x41), out));
    EXPECT_EQ(16u, out.size());
    ASSERT_EQ(QE_OK, s.Final(true, fin));
    // In ECB the padding block does not depend on the data before it, so sixteen bytes of 0x10
    // encrypted alone give the expected value.
    Bytes expected = EvpCipher("AES-128-ECB", true, key, {}, Bytes(16, 0x10), false);
    EXPECT_EQ(ToHex(expected), ToHex(fin));
  }
}

// Every padding byte is checked: a wrong key or a damaged block is refused, not returned as data.
TEST(SymmStream, BadPaddingIsRefused) {
  Bytes key = RandomBytes(16, 5);
  // Tails written over the end of a block of 0x61: a count of zero, a count of 17 that exceeds the
  // block, a count of 2 preceded by 0xff, and a count of 3 where the third byte from the end is
  // still 0x61.
  const char *lasts[] = {"00", "11", "0202020202020202020202020202ff02", "0303"};
  for (const char *tail : lasts) {
    Bytes plain(16, 0x61);
    Bytes t = FromHex(tail);
    std::copy(t.begin(), t.end(), plain.end() - t.size());
    // Encrypted without padding, so that decryption sees exactly the chosen tail.
    Bytes cipher = EvpCipher("AES-128-ECB", true, key, {}, plain, false);
    Stream s(SYMM_ALG_AES128, key, {}, 0, 1);
    Bytes out, fin;
    ASSERT_EQ(QE_OK, s.Update(false, cipher, out));
    EXPECT_EQ(QE_ERR_DATA_LENGTH, s.Final(false, fin)) << tail;
    // The one-shot call must refuse the same block, here on a context that has already been
    // through a final.
    u32 n = 16;
    Bytes one(16);
    EXPECT_EQ(QE_ERR_DATA_LENGTH, QeSymmCipherOperation(s.ctx, 0, one.data(), &n, cipher.data(), 16)) << tail;
  }
}

TEST(SymmStream, WycheproofAesCbcPkcs5) {
  auto doc = ReadWycheproof("aes_cbc_pkcs5_test.json");
  int cases = 0;
  for (const auto &group : doc["testGroups"])
    for (const auto &t : group["tests"]) {
      ++cases;
      Bytes key = FromHex(t["key"]), iv = FromHex(t["iv"]), msg = FromHex(t["msg"]), ct = FromHex(t["ct"]);
      u32 alg = key.size() == 16 ? SYMM_ALG_AES128 : key.size() == 24 ? SYMM_ALG_AES192 : SYMM_ALG_AES256;
      Stream s(alg, key, iv, 1, 1);
      Bytes out(ct.size() + 16);
      u32 n = u32(out.size());
      // An empty ciphertext counts as refused without a call, since padded data has at least one
      // block.
      u32 rc = ct.empty() ? QE_ERR_DATA_LENGTH : QeSymmCipherOperation(s.ctx, 0, out.data(), &n, ct.data(), u32(ct.size()));
      out.resize(rc == QE_OK ? n : 0);
      // Accepting means success and the right plaintext, so a call that succeeds with wrong data
      // fails a valid case.
      bool accepted = rc == QE_OK && out == msg;
      EXPECT_EQ(t["result"] == "valid", accepted) << "case " << t["tcId"];
      if (t["result"] == "valid" && !msg.empty()) {
        Bytes enc(msg.size() + 16);
        u32 m = u32(enc.size());
        // Runs on the context that has just decrypted, so the earlier operation must not have
        // changed the IV it starts from.
        ASSERT_EQ(QE_OK, QeSymmCipherOperation(s.ctx, 1, enc.data(), &m, msg.data(), u32(msg.size())));
        enc.resize(m);
        EXPECT_EQ(ToHex(ct), ToHex(enc));
      }
    }
  // Guards against a loop that silently skipped groups or ran nothing.
  EXPECT_EQ(doc["numberOfTests"].get<int>(), cases);
}

TEST(SymmStream, InitRefusalsAndOutputLengths) {
  Bytes key(16, 1);
  BlkSymmCipherTag *ctx = nullptr;
  // Refused in turn: a stream cipher, an 8-byte key where two-key triple DES needs 16, and mode 2,
  // as the tests use 0 for ECB and 1 for CBC. CBC without an IV is accepted after that.
  EXPECT_EQ(QE_ERR_NOT_SUPPORTED, QeSymmCipherInit(0, SYMM_ALG_RC4, 1, key.data(), 16, nullptr, 0, 0, 0, &ctx));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSymmCipherInit(0, SYMM_ALG_3DES_2KEY, 8, key.data(), 8, nullptr, 0, 0, 0, &ctx));
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSymmCipherInit(0, SYMM_ALG_AES128, 16, key.data(), 16, nullptr, 0, 2, 0, &ctx));
  ASSERT_EQ(QE_OK, QeSymmCipherInit(0, SYMM_ALG_AES128, 16, key.data(), 16, nullptr, 0, 1, 1, &ctx));
  u32 n = 0;
  // With padding and the last argument 1, 20 bytes need 32. Decrypting 32 bytes with that argument
  // 0 gives 16, as one block is held back, and 20 bytes with it 1 are no whole number of blocks.
  EXPECT_EQ(QE_OK, QeSymCipherEncryptGetOutLen(ctx, &n, 20, 1));
  EXPECT_EQ(32u, n);
  EXPECT_EQ(QE_OK, QeSymCipherDecryptGetOutLen(ctx, &n, 32, 0));
  EXPECT_EQ(16u, n);
  EXPECT_EQ(QE_ERR_DATA_LENGTH, QeSymCipherDecryptGetOutLen(ctx, &n, 20, 1));
  // A short buffer at an update reports what it needs and consumes nothing.
  Bytes in(40, 2), out(40);
  n = 16;
  // 40 bytes hold two whole blocks, so 32 is reported and the other 8 would wait for the next
  // call.
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QeSymmCipherUpdate(ctx, 1, out.data(), &n, in.data(), 40));
  EXPECT_EQ(32u, n);
  QeSymmCipherRelease(ctx);
  EXPECT_EQ(QE_OK, QeSymmCipherRelease(nullptr));
}
