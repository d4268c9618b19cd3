// Session keys and card hashing of the Fat family over the virtual bus: every cipher result of the token is
// compared with OpenSSL on the host.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "common/crypto/qe_symm.h"
#include "tests/token/fat/bus/fat_token_bus_fixture.h"
#include "tests/token/fat/openssl_rsa.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token_files.h"

namespace talv::fat_testing {
namespace {

// Runs the token's session keys and card hash through the function list and compares the results
// with OpenSSL's on the same input. A key is imported or created under an id, each operation goes
// Init, Update as often as wanted, then Final, and the key is destroyed when done. Init fixes
// algorithm, direction, mode and padding, and a second Init on the same key is refused while an
// operation runs. Host computes the expected bytes and Run collects the token's, so the two sides
// share nothing but key, initial value and data.
constexpr u32 kSlotOnly = 0xFFFF;
// Expected where the key is not in a fit state for the call: an operation already running, another
// algorithm or container than its own, or a key already destroyed.
constexpr u32 kErrKeyState = 0xE0603107;

const EVP_CIPHER *Evp(u32 alg, u32 mode) {
  // Mode 0 is ECB. Every other mode takes the CBC cipher, including mode 4, the MAC, which is cut
  // out of a CBC encryption.
  const bool cbc = mode != 0;
  switch (alg) {
    case SYMM_ALG_3DES_2KEY: return cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
    case SYMM_ALG_3DES_3KEY: return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    case SYMM_ALG_AES128: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case SYMM_ALG_AES192: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case SYMM_ALG_AES256: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    // Any id not listed above falls through to SM4, so a new algorithm needs its own case or its
    // results are compared with the wrong cipher.
    default: return cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
  }
}

// OpenSSL's answer: ECB/CBC with or without PKCS#5 padding; a MAC is the last block of the CBC encryption.
fc::Bytes Host(u32 alg, u32 mode, u32 padding, bool encrypt, const fc::Bytes &key, const fc::Bytes &iv,
               const fc::Bytes &in) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  const bool mac = mode == 4;
  // A MAC is computed by encrypting even if the caller asked for decryption, and ECB gets no
  // initial value.
  EVP_CipherInit_ex(c, Evp(alg, mode), nullptr, key.data(), mode != 0 ? iv.data() : nullptr, encrypt || mac);
  EVP_CIPHER_CTX_set_padding(c, mac ? 0 : static_cast<int>(padding));
  // PKCS#5 padding adds at most one block, 16 bytes here, so 32 spare bytes are enough for Update
  // and Final together.
  fc::Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EXPECT_EQ(EVP_CipherFinal_ex(c, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  // Drops everything but the last block: for 48 bytes under SM4 the first 32 are erased and 16
  // remain.
  if (mac) out.erase(out.begin(), out.end() - static_cast<long>(EVP_CIPHER_block_size(Evp(alg, mode))));
  return out;
}

fc::Bytes Pattern(size_t n, u8 seed) {
  fc::Bytes b(n);
  // Gives repeatable bytes that differ by seed, wrapping at 256: seed 1 yields 31, 44, 57 and so
  // on.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed * 31 + i * 13);
  return b;
}

// The 256-byte import description of a plain key.
struct ImportInfo {
  u32 words[64] = {};
  ImportInfo(u32 method, u32 keySpec, u32 alg) {
    // words[1] is the size of the description itself, 64 words of 4 bytes. The words not set here
    // stay zero.
    words[1] = 256, words[2] = method, words[3] = keySpec, words[4] = alg;
  }
  const BlkSKeyImportInfoTag *get() const { return reinterpret_cast<const BlkSKeyImportInfoTag *>(words); }
};

class FatSKeyTest : public FatTokenBusTest {
 protected:
  void SetUp() override {
    FatTokenBusTest::SetUp();
    PlugReady();
    ASSERT_EQ(Connect(), 0u);
  }

  // Imports a plain key tied to the slot and not to a container. A failure is recorded but does
  // not stop the test, which then goes on with the id as the call left it.
  u32 Import(u32 alg, const fc::Bytes &key) {
    ImportInfo info(1, 0, alg);
    u32 id = 0;
    EXPECT_EQ(list_.SKeyImport(kSlot, 0, kSlotOnly, info.get(), key.data(), static_cast<u32>(key.size()), &id), 0u);
    return id;
  }
  u32 Init(u32 id, u32 alg, u32 direction, u32 mode, u32 padding, const fc::Bytes &iv) {
    BlkFatSKeyParamTag p{};
    p.alg = alg, p.direction = direction, p.mode = mode, p.padding = padding;
    p.ivLen = static_cast<u32>(iv.size());
    // An empty vector may have a null data pointer, so the copy is skipped and ivLen stays 0. A
    // longer value than p.iv holds must not be passed.
    if (!iv.empty()) std::memcpy(p.iv, iv.data(), iv.size());
    return list_.SKeyOperationInit(kSlot, 0, kSlotOnly, id, &p);
  }
  // Feeds in through Update in the given pieces, then Final; the whole output.
  fc::Bytes Run(u32 id, const fc::Bytes &in, const std::vector<size_t> &pieces) {
    fc::Bytes out;
    size_t at = 0;
    for (size_t piece : pieces) {
      // Update may give out bytes kept from earlier pieces as well, so the room is larger than the
      // piece: a 3-byte piece can complete and release a 16-byte block.
      fc::Bytes chunk(piece + 32);
      u32 len = static_cast<u32>(chunk.size());
      EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, kSlotOnly, id, in.data() + at, static_cast<u32>(piece),
                                          chunk.data(), &len),
                0u);
      out.insert(out.end(), chunk.begin(), chunk.begin() + len);
      at += piece;
    }
    // Final gives out at most one block, and the largest block among these ciphers is 16 bytes.
    u8 last[16];
    u32 len = sizeof last;
    EXPECT_EQ(list_.SKeyOperationFinal(kSlot, 0, kSlotOnly, id, last, &len), 0u);
    out.insert(out.end(), last, last + len);
    return out;
  }
};

TEST_F(FatSKeyTest, CiphersMatchOpenSsl) {
  struct Case {
    const char *what;
    u32 alg, keyLen, block, mode, padding;
    size_t dataLen;
  };
  const Case cases[] = {
      {"SM4 ECB", SYMM_ALG_SM4, 16, 16, 0, 0, 64},
      {"SM4 CBC PKCS#5", SYMM_ALG_SM4, 16, 16, 1, 1, 37},
      {"SM4 MAC", SYMM_ALG_SM4, 16, 16, 4, 0, 48},
      {"AES-128 CBC PKCS#5", SYMM_ALG_AES128, 16, 16, 1, 1, 100},
      {"AES-192 ECB PKCS#5", SYMM_ALG_AES192, 24, 16, 0, 1, 32},
      {"AES-256 CBC", SYMM_ALG_AES256, 32, 16, 1, 0, 80},
      {"AES-128 MAC", SYMM_ALG_AES128, 16, 16, 4, 0, 32},
      {"two-key 3DES ECB", SYMM_ALG_3DES_2KEY, 16, 8, 0, 0, 40},
      {"two-key 3DES CBC PKCS#5", SYMM_ALG_3DES_2KEY, 16, 8, 1, 1, 21},
      {"two-key 3DES MAC", SYMM_ALG_3DES_2KEY, 16, 8, 4, 0, 24},
      {"three-key 3DES CBC PKCS#5 (host)", SYMM_ALG_3DES_3KEY, 24, 8, 1, 1, 45},
      {"three-key 3DES MAC (host)", SYMM_ALG_3DES_3KEY, 24, 8, 4, 0, 32},
  };
  u8 seed = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The seed moves on by three per case, so key, initial value and data differ from each other
    // and from those of the other cases.
    const fc::Bytes key = Pattern(c.keyLen, seed++), iv = Pattern(c.block, seed++), data = Pattern(c.dataLen, seed++);
    const u32 id = Import(c.alg, key);
    // Cuts that do not fall on block borders, so the token has to buffer: 37 bytes go in as 5, 13
    // and 19. Half of dataLen must be at least 5, or the second piece would wrap around.
    const std::vector<size_t> pieces = {5, c.dataLen / 2 - 5, c.dataLen - c.dataLen / 2};
    const fc::Bytes expected = Host(c.alg, c.mode, c.padding, true, key, iv, data);
    ASSERT_EQ(Init(id, c.alg, 1, c.mode, c.padding, iv), 0u);
    EXPECT_EQ(Run(id, data, pieces), expected);
    // A MAC cannot be turned back into its data, so mode 4 is checked in one direction only.
    if (c.mode != 4) {
      // And back through the token.
      ASSERT_EQ(Init(id, c.alg, 0, c.mode, c.padding, iv), 0u);
      // The last three bytes come separately, so the last cipher block is complete only with the
      // second piece.
      EXPECT_EQ(Run(id, expected, {expected.size() - 3, 3}), data);
    }
    ASSERT_EQ(list_.SKeyDestroy(kSlot, 0, kSlotOnly, id), 0u);
  }
}

TEST_F(FatSKeyTest, UpdateHoldsBackWhatTheFinalStepNeeds) {
  const fc::Bytes key = Pattern(16, 7), iv = Pattern(16, 8);
  const u32 id = Import(SYMM_ALG_SM4, key);
  // 20 bytes are padded to 32, two blocks. Decrypting them must give 16 bytes from Update and 4
  // from Final.
  const fc::Bytes cipher = Host(SYMM_ALG_SM4, 1, 1, true, key, iv, Pattern(20, 9));
  ASSERT_EQ(cipher.size(), 32u);
  ASSERT_EQ(Init(id, SYMM_ALG_SM4, 0, 1, 1, iv), 0u);
  EXPECT_EQ(Init(id, SYMM_ALG_SM4, 0, 1, 1, iv), kErrKeyState) << "an operation is running";
  u32 len = 0;
  // A null output asks for the size and consumes nothing: the same 32 bytes are passed again below
  // and still give 16.
  ASSERT_EQ(list_.SKeyOperationUpdate(kSlot, 0, kSlotOnly, id, cipher.data(), 32, nullptr, &len), 0u);
  EXPECT_EQ(len, 16u) << "size query: one block is held for the padding";
  u8 out[32];
  len = 15;
  // A buffer one byte too small is refused, with the needed length written back and the input not
  // taken, so the call can be repeated with more room.
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, kSlotOnly, id, cipher.data(), 32, out, &len), FAT_ERR_SHORT_BUFFER);
  EXPECT_EQ(len, 16u);
  len = sizeof out;
  ASSERT_EQ(list_.SKeyOperationUpdate(kSlot, 0, kSlotOnly, id, cipher.data(), 32, out, &len), 0u);
  EXPECT_EQ(len, 16u);
  len = 0;
  ASSERT_EQ(list_.SKeyOperationFinal(kSlot, 0, kSlotOnly, id, nullptr, &len), 0u);
  // The size query of the final step gives the upper bound of one block, since the padding has not
  // been taken off yet; the real call then returns 4.
  EXPECT_EQ(len, 16u);
  len = sizeof out;
  ASSERT_EQ(list_.SKeyOperationFinal(kSlot, 0, kSlotOnly, id, out, &len), 0u);
  EXPECT_EQ(len, 4u);

  // Without padding, bytes left over at the end are an error.
  ASSERT_EQ(Init(id, SYMM_ALG_SM4, 1, 0, 0, {}), 0u);
  len = sizeof out;
  // 19 bytes make one block and leave 3 over. Update accepts that, and the error comes at Final.
  ASSERT_EQ(list_.SKeyOperationUpdate(kSlot, 0, kSlotOnly, id, cipher.data(), 19, out, &len), 0u);
  EXPECT_EQ(len, 16u);
  len = sizeof out;
  EXPECT_EQ(list_.SKeyOperationFinal(kSlot, 0, kSlotOnly, id, out, &len), FAT_ERR_PARAM);
  EXPECT_EQ(Init(id, SYMM_ALG_SM4, 1, 0, 0, {}), kErrKeyState) << "the refused final step keeps it running";
  // Destroying works although the operation is still running, and is the way out after the refused
  // final step.
  ASSERT_EQ(list_.SKeyDestroy(kSlot, 0, kSlotOnly, id), 0u);
  ASSERT_EQ(Import(SYMM_ALG_SM4, key), id) << "the destroyed record is taken again";

  struct Bad {
    const char *what;
    u32 rc, got;
  };
  // The calls are made while the array is being filled, in the order of the rows, and the loop
  // below only compares. The key under id must therefore stay valid through all of the rows.
  const Bad bad[] = {
      {"padding 2", FAT_ERR_PARAM, Init(id, SYMM_ALG_SM4, 1, 0, 2, {})},
      {"mode 2", FAT_ERR_PARAM, Init(id, SYMM_ALG_SM4, 1, 2, 0, {})},
      {"another algorithm", kErrKeyState, Init(id, SYMM_ALG_AES128, 1, 0, 0, {})},
      {"key id 17", FAT_ERR_APP, list_.SKeyDestroy(kSlot, 0, kSlotOnly, 17)},
      {"another container", kErrKeyState, list_.SKeyDestroy(kSlot, 0, 1, id)},
      {"plain key of the wrong length", FAT_ERR_PARAM,
       list_.SKeyImport(kSlot, 0, kSlotOnly, ImportInfo(1, 0, SYMM_ALG_SM4).get(), key.data(), 15, &len)},
      {"method 2", FAT_ERR_PARAM,
       list_.SKeyImport(kSlot, 0, kSlotOnly, ImportInfo(2, 0, SYMM_ALG_SM4).get(), key.data(), 16, &len)},
      {"wrapping key spec 3", FAT_ERR_PARAM,
       list_.SKeyImport(kSlot, 0, 1, ImportInfo(1, 3, SYMM_ALG_SM4).get(), key.data(), 16, &len)},
      {"container without an exchange key", FAT_ERR_NOT_FOUND,
       list_.SKeyImport(kSlot, 0, 1, ImportInfo(1, 1, SYMM_ALG_SM4).get(), key.data(), 16, &len)},
      {"find on the card", 0xE0600003u, list_.SKeyFind(kSlot, 0, 1, ImportInfo(3, 2, SYMM_ALG_SM4).get(), &len)},
  };
  for (const Bad &b : bad) EXPECT_EQ(b.got, b.rc) << b.what;

  ASSERT_EQ(list_.SKeyDestroy(kSlot, 0, kSlotOnly, id), 0u);
  len = sizeof out;
  EXPECT_EQ(list_.SKeyOperationUpdate(kSlot, 0, kSlotOnly, id, cipher.data(), 16, out, &len), kErrKeyState);
  BlkFatInfoTag *ctx = nullptr;
  ASSERT_EQ(fatGetInfoWithInit(kSlot, &ctx), 0u);
  // Ids count from 1 and the array from 0, hence id - 1. The record is read straight from the
  // context because a destroyed key cannot be reached through the list.
  EXPECT_EQ(fc::Bytes(ctx->sessionKeys[id - 1].key, ctx->sessionKeys[id - 1].key + 16), fc::Bytes(16, 0))
      << "destroyed key bytes are wiped";
}

// A created key wrapped for an RSA key of the host: OpenSSL unwraps it, and the token's encryption under the
// key equals OpenSSL's. The table holds fifteen created keys.
TEST_F(FatSKeyTest, CreatedKeysAreWrappedForTheCallerAndTheTableIsBounded) {
  EVP_PKEY *rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  BlkAsymKeyTag wrapping = RsaPublicKey(rsa, 256);

  u8 wrapped[256];
  // 100 is deliberately less than the 256 bytes a 2048-bit key produces. The refused call writes
  // 256 into len, and the next call uses it as the buffer size.
  u32 len = 100, id = 0;
  EXPECT_EQ(list_.SKeyCreate(kSlot, 0, kSlotOnly, SYMM_ALG_SM4, 0, &wrapping, wrapped, &len, &id), FAT_ERR_SHORT_BUFFER);
  EXPECT_EQ(len, 256u);
  ASSERT_EQ(list_.SKeyCreate(kSlot, 0, kSlotOnly, SYMM_ALG_SM4, 0, &wrapping, wrapped, &len, &id), 0u);
  // The first created key gets id 2, so the refused call above has not used up a record.
  EXPECT_EQ(id, 2u);
  EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new(rsa, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(pc), 1);
  EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING);
  fc::Bytes key(256);
  // Goes in as the room in key and comes back as the length of the unwrapped key, 16 for SM4.
  size_t keyLen = key.size();
  ASSERT_EQ(EVP_PKEY_decrypt(pc, key.data(), &keyLen, wrapped, len), 1);
  EVP_PKEY_CTX_free(pc);
  // The export below still uses wrapping, so it must not depend on rsa being alive.
  EVP_PKEY_free(rsa);
  key.resize(keyLen);
  ASSERT_EQ(key.size(), 16u);

  u8 exported[256];
  u32 exportedLen = sizeof exported;
  ASSERT_EQ(list_.SKeyExport(kSlot, 0, kSlotOnly, id, SYMM_ALG_SM4, &wrapping, exported, &exportedLen), 0u);
  EXPECT_EQ(exportedLen, 256u);

  const fc::Bytes iv = Pattern(16, 3), data = Pattern(48, 4);
  ASSERT_EQ(Init(id, SYMM_ALG_SM4, 1, 1, 0, iv), 0u);
  // Host works with the key unwrapped on this side and the token with its own, so equal output
  // shows that the wrapped key is the one in the table.
  EXPECT_EQ(Run(id, data, {48}), Host(SYMM_ALG_SM4, 1, 0, true, key, iv, data));

  // Ids 3 to 16 are fourteen keys, fifteen with id 2. Without a wrapping key none of the output
  // pointers for it are needed.
  for (u32 expected = 3; expected <= 16; ++expected) {
    u32 next = 0;
    ASSERT_EQ(list_.SKeyCreate(kSlot, 0, kSlotOnly, SYMM_ALG_AES128, 0, nullptr, nullptr, nullptr, &next), 0u);
    EXPECT_EQ(next, expected);
  }
  EXPECT_EQ(list_.SKeyCreate(kSlot, 0, kSlotOnly, SYMM_ALG_AES128, 0, nullptr, nullptr, nullptr, &id),
            FAT_ERR_NO_FREE_ID);
  // The table is full here, yet the answer is FAT_ERR_PARAM: the algorithm is checked before a
  // free record is looked for.
  EXPECT_EQ(list_.SKeyCreate(kSlot, 0, kSlotOnly, 3, 0, nullptr, nullptr, nullptr, &id), FAT_ERR_PARAM);
}

TEST_F(FatSKeyTest, CardHashMatchesOpenSslAndTheCodeTableIsAsWritten) {
  const fc::Bytes data = Pattern(5000, 2);
  ASSERT_EQ(list_.HashInit(kSlot, 0, nullptr, 0), 0u);
  ASSERT_EQ(list_.HashUpdate(kSlot, 0, data.data(), 3000, nullptr, nullptr), 0u);
  u8 digest[64];
  u32 len = sizeof digest;
  // The last 2000 bytes go in with the final step itself, so the digest covers 3000 + 2000 bytes
  // although Update ran once.
  ASSERT_EQ(list_.HashFinal(kSlot, 0, data.data() + 3000, 2000, digest, &len), 0u);
  u8 expected[EVP_MAX_MD_SIZE];
  unsigned int expectedLen = 0;
  EVP_Digest(data.data(), data.size(), expected, &expectedLen, EVP_sha1(), nullptr);
  EXPECT_EQ(fc::Bytes(digest, digest + len), fc::Bytes(expected, expected + expectedLen));
  // Ids run from 0 to 15, so 16 is the first one out of range.
  EXPECT_EQ(list_.HashInit(kSlot, 16, nullptr, 0), FAT_ERR_PARAM);

  const u8 codes[16] = {0xC1, 0xC2, 0xC3, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6,
                        0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE};
  // Ids 1 and 3 share a code, as do 2 and 4, so a code cannot be turned back into an id.
  for (u32 id = 0; id < 16; ++id) {
    u8 code = 0;
    ASSERT_EQ(HashAlgIdConvert(id, &code), 0u);
    EXPECT_EQ(code, codes[id]) << id;
  }
}

}  // namespace
}  // namespace talv::fat_testing
