// The DES, MAC, CRC, masking and RSA helpers of the PIN commands, against known answers and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "karnelo/Alg/AlgRSA.h"
#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/MatrixCrypt.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/TokraPinCache.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/hex.h"

namespace {

using namespace Tokra;
using Bytes = std::vector<u8>;

Bytes Hex(const std::string& hex) { return talv::sim::FromHex(hex); }

// OpenSSL's three-key 3DES (K1 K2 K1) as the oracle for our two-key calls.
Bytes OracleDes3(bool encrypt, const Bytes& key16, const Bytes& in) {
  // OpenSSL wants 24 key bytes, so K1 is appended again. If both halves are equal, the first two
  // steps cancel out and the result is single DES, which other tests use to check the one-key
  // calls.
  Bytes key(key16);
  key.insert(key.end(), key16.begin(), key16.begin() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One block more than the input, the room OpenSSL asks for in an update call.
  Bytes out(in.size() + 8);
  int n = 0, tail = 0;
  EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // Without this OpenSSL would add a padding block when enciphering and look for one when
  // deciphering. With it off, the input has to be whole 8-byte blocks and the output has the same
  // length.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// One known answer as hex strings of 8 bytes each, checked in both directions.
struct DesCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

// In the third key only the parity bits are set, which DES ignores, so it acts as an all-zero key.
TEST(PinCrypto, SingleDesKnownAnswers) {
  const DesCase cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      {"0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},
  };
  for (const DesCase& c : cases) {
    const Bytes key = Hex(c.key), plain = Hex(c.plain), cipher = Hex(c.cipher);
    Bytes out(8);
    CICUDes::DES_DEA(plain.data(), out.data(), key.data());
    EXPECT_EQ(out, cipher) << c.key;
    CICUDes::DES_UDEA(cipher.data(), out.data(), key.data());
    EXPECT_EQ(out, plain) << c.key;
  }
}

// The bit-array DES on the process-wide schedule: mode 1 deciphers, any other mode enciphers, as OpenSSL's
// DES does with the same key, on the standard's vectors and on random keys and blocks.
TEST(PinCrypto, BitArrayDesAgreesWithOpenSslInBothModes) {
  std::vector<std::pair<Bytes, Bytes>> rows = {{Hex("133457799BBCDFF1"), Hex("0123456789ABCDEF")},
                                               {Hex("0E329232EA6D0D73"), Hex("8787878787878787")},
                                               {Hex("0101010101010101"), Hex("95F8A5E5DD31D900")}};
  for (int i = 0; i < 32; ++i) {
    Bytes key(8), block(8);
    ASSERT_EQ(RAND_bytes(key.data(), 8), 1);
    ASSERT_EQ(RAND_bytes(block.data(), 8), 1);
    rows.emplace_back(key, block);
  }
  for (const auto& [key, block] : rows) {
    // The key is doubled so that the two-key oracle reduces to single DES.
    Bytes key16(key);
    key16.insert(key16.end(), key.begin(), key.end());
    u8 in[64], bits[64];
    CICUDes::Unpack8(block.data(), in);
    // Any block can be deciphered, so the same input serves for all three modes. Going 0, 1, 2
    // also shows that each DES_SetKey fully replaces the schedule and direction of the one before.
    for (const u8 mode : {u8{0}, u8{1}, u8{2}}) {
      // DES_DES takes no key: it uses the schedule set last in the process, so nothing else may
      // set a key between these two calls.
      CICUDes::DES_SetKey(0, mode, key.data());
      CICUDes::DES_DES(in, bits);
      Bytes out(8);
      CICUDes::Pack8(out.data(), bits);
      EXPECT_EQ(out, OracleDes3(mode != 1, key16, block)) << karnelo_test::ToHex(key) << " mode " << int{mode};
    }
  }
  // Ends with a published vector, so the bit-array path is also checked without the oracle.
  CICUDes::DES_SetKey(0, 0, Hex("133457799BBCDFF1").data());
  u8 in[64], bits[64];
  CICUDes::Unpack8(Hex("0123456789ABCDEF").data(), in);
  CICUDes::DES_DES(in, bits);
  Bytes out(8);
  CICUDes::Pack8(out.data(), bits);
  EXPECT_EQ(out, Hex("85E813540F0AB405"));
}

// Bits are one byte each, the most significant bit of each byte first; Pack8 takes any nonzero byte as a 1.
TEST(PinCrypto, Pack8AndUnpack8) {
  const Bytes bytes = Hex("8001FF00A5C33C7E");
  u8 bits[64];
  CICUDes::Unpack8(bytes.data(), bits);
  // 0x80 becomes a 1 followed by seven zeros and 0x01 becomes seven zeros followed by a 1, which
  // fixes the bit order.
  EXPECT_EQ(Bytes(bits, bits + 16), Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  Bytes back(8);
  CICUDes::Pack8(back.data(), bits);
  EXPECT_EQ(back, bytes);
  // 0x40 has its lowest bit clear, so packing that looked only at that bit would give zeros.
  for (u8& bit : bits) bit = bit != 0 ? 0x40 : 0;
  CICUDes::Pack8(back.data(), bits);
  EXPECT_EQ(back, bytes);
}

// The exported members throw nothing: a null block, key or bit array gives no output.
TEST(PinCrypto, DesMembersAnswerNullPointersWithoutOutput) {
  // 16 bytes long because the two-key members run through the same loop; the single-DES members
  // read only the first 8.
  const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210"), block = Hex("4E6F772069732074");
  using Member = void (*)(const u8*, u8*, const u8*);
  for (const Member member : {&CICUDes::DES_DEA, &CICUDes::DES_UDEA, &CICUDes::DES_3DEA, &CICUDes::DES_3UDEA}) {
    // The 0xEE filling shows any write, even one of zeros.
    Bytes out(8, 0xEE);
    EXPECT_NO_THROW(member(nullptr, out.data(), key.data()));
    EXPECT_NO_THROW(member(block.data(), out.data(), nullptr));
    EXPECT_NO_THROW(member(block.data(), nullptr, key.data()));
    EXPECT_EQ(out, Bytes(8, 0xEE));
  }
  u8 bits[64] = {};
  EXPECT_NO_THROW(CICUDes::DES_SetKey(0, 1, nullptr));
  EXPECT_NO_THROW(CICUDes::DES_DES(nullptr, bits));
  EXPECT_NO_THROW(CICUDes::DES_DES(bits, nullptr));
  EXPECT_NO_THROW(CICUDes::Pack8(nullptr, bits));
  EXPECT_NO_THROW(CICUDes::Unpack8(nullptr, bits));
  // 99 is a marker: the call with a null input must return 0 and leave the length as it was.
  u32 length = 99;
  EXPECT_EQ(CICUDes::TALV_3DesDec(nullptr, 16, bits, &length), 0u);
  EXPECT_EQ(CICUDes::TALV_3DesDec(block.data(), 8, bits, nullptr), 0u);
  EXPECT_EQ(length, 99u);
}

TEST(PinCrypto, TwoKeyTripleDesAgreesWithOpenSsl) {
  const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
  const Bytes block = Hex("4E6F772069732074");
  Bytes out(8), back(8);
  CICUDes::DES_3DEA(block.data(), out.data(), key.data());
  // Compares with the oracle first, because a round trip alone would also succeed for a wrong
  // cipher that undoes itself.
  EXPECT_EQ(out, OracleDes3(true, key, block));
  CICUDes::DES_3UDEA(out.data(), back.data(), key.data());
  EXPECT_EQ(back, block);
  // Equal halves reduce to single DES.
  const Bytes single = Hex("133457799BBCDFF1133457799BBCDFF1");
  CICUDes::DES_3DEA(Hex("0123456789ABCDEF").data(), out.data(), single.data());
  EXPECT_EQ(out, Hex("85E813540F0AB405"));
}

TEST(PinCrypto, RetailMacAndCrc) {
  const Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210");
  const Bytes iv = Hex("1122334455667788");
  const Bytes data = Hex("000102030405060708090A0B0C0D0E0F1011121314151617");
  // Oracle: DES-CBC with equal key thirds, then the last block once more through 3DES.
  Bytes single(key.begin(), key.begin() + 8);
  // The chain starts as the IV, and each data block is XORed into it before it is enciphered.
  Bytes chain = iv;
  for (size_t at = 0; at < data.size(); at += 8) {
    for (size_t i = 0; i < 8; ++i) chain[i] ^= data[at + i];
    Bytes k = single;
    k.insert(k.end(), single.begin(), single.end());
    // With 24 bytes the blocks at 0 and 8 go through single DES. At 16 the test 24 < 24 fails, so
    // the last block takes all three steps with both key halves. The first of those steps is the
    // single DES the other blocks get, so the last block is not enciphered twice with K1.
    chain = at + 8 < data.size() ? OracleDes3(true, k, chain) : OracleDes3(true, key, chain);
  }
  const std::array<u8, 8> mac = RetailMac(key.data(), iv.data(), data.data(), static_cast<u32>(data.size()));
  EXPECT_EQ(Bytes(mac.begin(), mac.end()), chain);

  const std::string check = "123456789";
  EXPECT_EQ(CalcCRC16(reinterpret_cast<const u8*>(check.data()), check.size()), 0xBB3D);  // CRC-16/ARC
}

TEST(PinCrypto, PinBlocksArePaddedAndLongValuesRefused) {
  const u8 pin[] = {'1', '2', '3', '4', '5', '6'};
  // Six digits leave ten bytes of the 16-byte block to fill, here with 0xFF. The SO key uses
  // another filler, seen below in the last byte.
  const auto user = FullPinBuff(pin, 6, PAD_USER_PIN);
  EXPECT_EQ(Bytes(user.begin(), user.end()), Hex("313233343536FFFFFFFFFFFFFFFFFFFF"));
  const auto so = FullPinBuff(pin, 6, PAD_SO_KEY);
  EXPECT_EQ(so[15], 0x5A);
  // One byte more than the block holds: the value is refused and not cut to 16.
  const u8 longer[17] = {};
  EXPECT_EQ(karnelo_test::CodeOf([&] { FullPinBuff(longer, 17, PAD_USER_PIN); }), TOKRA_ERR_INVALID_PARAM);
}

TEST(PinCrypto, LocalKeysAreFreshRandomBytes) {
  std::array<Tokra::u8, 16> first{}, second{};
  Tokra::GenLocalRandKey(first.data());
  Tokra::GenLocalRandKey(second.data());
  // Two random 16-byte values coincide with a chance of 2^-128, so equality means the generator
  // repeats itself.
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<Tokra::u8, 16>{}));
}

// The cache keeps a PIN only as two-key 3DES-CBC (zero IV, no padding) of the zero-padded value, under a fresh
// key per save that is kept masked; restoring gives the value back.
TEST(PinCache, KeepsNoClearPinAndRestoresIt) {
  constexpr u32 kSlot = 77;
  const std::vector<u8> pin = {'1', '2', '3', '4', '5', '6', '7', '8'};
  SavePinToMem(kSlot, pin.data(), static_cast<u32>(pin.size()));
  PinCacheEntryView first{};
  ASSERT_TRUE(PinCacheEntry(kSlot, &first));
  EXPECT_EQ(first.length, pin.size());
  // Searches for the PIN at every offset, so it would be found anywhere in the field and not just
  // at the start.
  const auto holds = [](const u8* bytes, size_t length, const std::vector<u8>& part) {
    return std::search(bytes, bytes + length, part.begin(), part.end()) != bytes + length;
  };
  EXPECT_FALSE(holds(first.cipher, sizeof first.cipher, pin));
  EXPECT_FALSE(holds(first.maskedKey, sizeof first.maskedKey, pin));

  // OpenSSL opens the block with the unmasked key.
  u8 key[16];
  _GetNoMaskPinKey(first.maskedKey, key);
  // The cache pads with zeros, so the deciphered block is the 8 digits followed by 8 zero bytes.
  // The true length is kept beside it, and RestorePin uses it to drop the padding.
  std::vector<u8> expected(16, 0);
  std::copy(pin.begin(), pin.end(), expected.begin());
  Bytes key24(24);  // K1 K2 K1
  std::memcpy(key24.data(), key, 16);
  std::memcpy(key24.data() + 16, key, 8);
  const u8 zeroIv[8] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes opened(32);
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key24.data(), zeroIv);
  // The 16 bytes are exactly two blocks without a padding block. With padding on, the final call
  // would reject the zeros at the end.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, opened.data(), &n, first.cipher, 16);
  EVP_DecryptFinal_ex(ctx, opened.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  opened.resize(static_cast<size_t>(n + tail));
  EXPECT_EQ(opened, expected);

  u8 restored[16] = {};
  u32 length = 0;
  ASSERT_EQ(RestorePin(kSlot, restored, &length), 0u);
  EXPECT_EQ(std::vector<u8>(restored, restored + length), pin);

  // Every save takes a new key: the same PIN is stored differently.
  SavePinToMem(kSlot, pin.data(), static_cast<u32>(pin.size()));
  PinCacheEntryView second{};
  ASSERT_TRUE(PinCacheEntry(kSlot, &second));
  // The PIN and the IV are the same in both saves, so a different cipher text can only come from a
  // different key. The masked keys are compared as well.
  EXPECT_NE(std::vector<u8>(first.cipher, first.cipher + 16), std::vector<u8>(second.cipher, second.cipher + 16));
  EXPECT_NE(std::vector<u8>(first.maskedKey, first.maskedKey + 16),
            std::vector<u8>(second.maskedKey, second.maskedKey + 16));

  // Longer than 16 bytes: not kept; emptied: nothing to restore.
  const std::vector<u8> longPin(17, '9');
  SavePinToMem(kSlot, longPin.data(), 17);
  // The slot still held the 8-digit PIN from the save before. A save that is refused for its
  // length also drops that one, so an outdated PIN cannot be restored.
  EXPECT_EQ(RestorePin(kSlot, restored, &length), TOKRA_ERR_NO_CACHED_PIN);
  // Saved again so that ClearCachedPin has something to remove.
  SavePinToMem(kSlot, pin.data(), static_cast<u32>(pin.size()));
  ClearCachedPin(kSlot);
  EXPECT_EQ(X_IsValidPin(kSlot), 0u);
  EXPECT_FALSE(PinCacheEntry(kSlot, &second));
}

TEST(PinCache, MaskingIsUndone) {
  u8 key[16], masked[16], back[16];
  // Multiples of 17 give 0x00, 0x11 up to 0xFF, so every byte of the key differs and a swapped
  // position would be noticed.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<u8>(i * 17);
  _GetMaskedPinKey(key, masked);
  EXPECT_NE(std::vector<u8>(key, key + 16), std::vector<u8>(masked, masked + 16));
  // The inverse needs nothing but the masked bytes, so a masked key can be stored on its own.
  _GetNoMaskPinKey(masked, back);
  EXPECT_EQ(std::vector<u8>(key, key + 16), std::vector<u8>(back, back + 16));
  u8 first[16], second[16];
  _GenLocalRandKey(first);
  _GenLocalRandKey(second);
  EXPECT_NE(std::vector<u8>(first, first + 16), std::vector<u8>(second, second + 16));
}

// The last byte counts the padding and must lie between 1 and 8; the result is the total length
// less that count. In the second case 16 - 4 gives 12, although ten bytes are 04: only the last
// byte is used as the count, and six of the 04 bytes stay in the result.
TEST(PinCrypto, InitialPinDecipherChecksItsPadding) {
  const Bytes key = Hex("00112233445566778899AABBCCDDEEFF");
  struct Case {
    const char* plain;
    bool accepted;
    u32 length;
  } cases[] = {
      {"31323334353637380808080808080808", true, 8},
      {"31323334353604040404040404040404", true, 12},
      {"31323334353637383132333435363700", false, 0},  // count 0
      {"31323334353637383132333435363709", false, 0},  // above one block
  };
  for (const Case& c : cases) {
    const Bytes plain = Hex(c.plain);
    const Bytes cipher = OracleDes3(true, key, plain);
    Bytes out(cipher.size(), 0xEE);
    u32 length = 99;
    EXPECT_EQ(InitialPinDecipher(key.data(), cipher.data(), static_cast<u32>(cipher.size()), out.data(), &length),
              c.accepted ? 1u : 0u)
        << c.plain;
    if (c.accepted) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), Bytes(plain.begin(), plain.begin() + length));
    } else {
      // On a refusal the caller's length is left alone, so the return value has to be checked
      // before it is used.
      EXPECT_EQ(length, 99u);
    }
  }
  // The exported member takes the built-in key from the settings.
  setenv("KRN_TALV_INIT_PIN_KEY", "00112233445566778899AABBCCDDEEFF", 1);
  RefreshSettings();
  // Enciphers the first case again with the key now in the settings: the count of 8 leaves 8 bytes
  // of plain text.
  const Bytes cipher = OracleDes3(true, key, Hex(cases[0].plain));
  Bytes out(16);
  u32 length = 0;
  EXPECT_EQ(CICUDes::TALV_3DesDec(cipher.data(), 16, out.data(), &length), 1u);
  EXPECT_EQ(length, 8u);
  setenv("KRN_TALV_INIT_PIN_KEY", "0011", 1);  // not a 16-byte key
  RefreshSettings();
  EXPECT_EQ(CICUDes::TALV_3DesDec(cipher.data(), 16, out.data(), &length), 0u);
  // The settings are process-wide, so the variable is removed and they are read again; otherwise
  // later tests would run with the 2-byte key.
  unsetenv("KRN_TALV_INIT_PIN_KEY");
  RefreshSettings();
}

TEST(PinCrypto, ByteMaskingUsesTheAesColumnMix) {
  u8 column[4] = {0xDB, 0x13, 0x53, 0x45};  // the AES MixColumns example column
  CMatrixCrypt::GMix_Column(column);
  // The forward mix is checked against a published column, so the inverse is not proved only by
  // undoing its own partner.
  EXPECT_EQ(Bytes(column, column + 4), Hex("8E4DA1BC"));
  CMatrixCrypt::Inv_Mix_Column(column);
  EXPECT_EQ(Bytes(column, column + 4), Hex("DB135345"));

  const u8 zero[8] = {};
  u8 masked[4];
  CMatrixCrypt::EncryptByte(0xFF, zero, masked);
  // With a zero key 0xFF becomes four bytes that hold one bit pair each (0x03, 0x0C, 0x30, 0xC0),
  // which together make up 0xFF again. The inverse column mix then spreads them over the four
  // masked bytes.
  u8 expected[4] = {0x03, 0x0C, 0x30, 0xC0};
  CMatrixCrypt::Inv_Mix_Column(expected);
  EXPECT_EQ(Bytes(masked, masked + 4), Bytes(expected, expected + 4));

  const u8 key[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // One byte has only 256 values, so the round trip is tried for every one of them. The ASSERT
  // stops at the first mismatch instead of repeating it.
  for (int b = 0; b < 256; ++b) {
    CMatrixCrypt::EncryptByte(static_cast<u8>(b), key, masked);
    ASSERT_EQ(CMatrixCrypt::DecryptByte(masked, key), b);
  }
}

TEST(PinCrypto, RsaPublicKeyEncodingAndWrapping) {
  // A key without modulus and exponent has no encoding and is refused.
  EXPECT_EQ(karnelo_test::CodeOf([] { CAlgRSAPub().GetBytes(); }), TOKRA_ERR_INVALID_RSA);

  EVP_PKEY* key = EVP_RSA_gen(1024);
  ASSERT_NE(key, nullptr);
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, "n", &n);
  EVP_PKEY_get_bn_param(key, "e", &e);
  // BN_num_bytes gives the shortest length, so the modulus has 128 bytes and no leading zero.
  Bytes modulus(static_cast<size_t>(BN_num_bytes(n))), exponent(static_cast<size_t>(BN_num_bytes(e)));
  BN_bn2bin(n, modulus.data());
  BN_bn2bin(e, exponent.data());
  BN_free(n);
  BN_free(e);
  // A null pointer makes i2d_PublicKey allocate the buffer. It has to be freed with OPENSSL_free,
  // which is why the bytes are copied out first.
  unsigned char* der = nullptr;
  const int derLength = i2d_PublicKey(key, &der);
  const Bytes expected(der, der + derLength);
  OPENSSL_free(der);
  // The top bit of a 1024-bit modulus is set, so its DER INTEGER needs a leading 00 that the raw
  // bytes do not have. Comparing with OpenSSL's encoding covers this; the next check parses that
  // encoding and writes it again.
  EXPECT_EQ(CAlgRSAPub::GetBytes(modulus, exponent), expected);
  EXPECT_EQ(CAlgRSAPub(expected).GetBytes(), expected);

  const Bytes message = Hex("3132333435363738AABBCCDDEEFF0011");
  Bytes cipher;
  ASSERT_TRUE(CAlgRSAPub(modulus, exponent).Encrypt(message.data(), static_cast<u32>(message.size()), cipher));
  // The cipher text is as long as the modulus, 1024 bits or 128 bytes, whatever the message
  // length. Its padding is random, so there is no fixed value to compare with, and the test
  // deciphers it with the private key instead.
  EXPECT_EQ(cipher.size(), 128u);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Goes in as the room in the output and comes back as the length of the message, 16 here, to
  // which plain is then cut.
  size_t size = 128;
  Bytes plain(size);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &size, cipher.data(), cipher.size()), 1);
  plain.resize(size);
  EXPECT_EQ(plain, message);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
}

}  // namespace
