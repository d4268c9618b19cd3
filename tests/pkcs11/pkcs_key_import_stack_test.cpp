// Importing a private key from a template into a container on a Fat token: the key travels wrapped for a
// temporary key pair of the token, after the user PIN was verified through the dialog. The token's temporary
// key and the import are laid over the family here so that the envelope itself can be checked: the temporary
// key pair is OpenSSL's, and OpenSSL opens the captured envelope and compares the key inside with the
// original. The import on the emulated card, down to a signature, is covered by the object-store stack test.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "token/shared/slot_key_records.h"
#include "token/funclist/cust_fun_common.h"
#include "slot/pkcs11/pkcs_object_store.h"
#include "slot/pkcs11/pkcs_platform_hooks.h"
#include "slot/xslot/xslot.h"
#include "tests/pkcs11/attribute_list_builder.h"
#include "tests/pkcs11/pkcs11_fat_fixture.h"

namespace talv::pkcs11_testing {
namespace {

namespace crypto = sim::fatcard::crypto;

// The temporary key pairs the "token" makes, and the envelopes it is handed.
struct TemporaryKeyCard {
  // One object for the whole process. The functions that Fill puts into the list capture nothing,
  // so this is how they and the tests reach the same key pairs and the same captured import.
  static TemporaryKeyCard &Get() {
    static TemporaryKeyCard card;
    return card;
  }
  // Both halves are kept here; the private one is needed later to open the envelope, while the
  // caller of GenTempKey gets just the public half.
  crypto::RsaKey rsa;
  crypto::Sm2KeyPair sm2;
  // The last import, overwritten by the next one. The bytes are copied because the envelope
  // belongs to the caller.
  struct Import {
    u32 keySpec = 0, mode = 0, selector = 0, wrapAlgorithm = 0;
    bool wrappedKeyGiven = false;
    Bytes wrappedKey, keyPair;
    bool publicKeyGiven = false;
  } import;
  // Set back to 0 before each test, unlike the captured import itself. A test must therefore see a
  // count of 1 before it trusts the fields above.
  u32 imports = 0;

  // Starts from the family's own function list and replaces two entries, so the other calls still
  // reach the emulated card. The list has to come from gc_blkCustFunCommon: the entry in the
  // fixture's common_ is Fill itself and would call itself without end.
  static u32 Fill(BlkTokenFunListTag *list) {
    if (u32 rc = gc_blkCustFunCommon.PlatformFatTokenGetFunList(list); rc != 0) return rc;
    list->GenTempKey = [](u32, u32 algorithm, u32 bits, BlkAsymKeyTag *out) -> u32 {
      *out = BlkAsymKeyTag{};
      TemporaryKeyCard &card = Get();
      if (algorithm == ASYM_ALG_SM2) {
        card.sm2 = crypto::sm2Generate();
        out->type = ASYM_ALG_SM2;
        out->length = 32;
        std::memcpy(out->body.sm2.x, card.sm2.x.data(), 32);
        std::memcpy(out->body.sm2.y, card.sm2.y.data(), 32);
        return 0;
      }
      card.rsa = crypto::rsaGenerate(static_cast<int>(bits));
      out->type = ASYM_ALG_RSA;
      // The key length is in bytes, so a 1024-bit pair gives 128.
      out->length = static_cast<u32>(card.rsa.n.size());
      out->body.rsa.eLen = static_cast<u32>(card.rsa.e.size());
      std::memcpy(out->body.rsa.e, card.rsa.e.data(), card.rsa.e.size());
      std::memcpy(out->body.rsa.n, card.rsa.n.data(), card.rsa.n.size());
      return 0;
    };
    // Records the envelope and reports success without giving the key to the card. Tests can thus
    // check what was sent, but not use the imported key afterwards.
    list->CntEnvImportAsymKey = [](u32, u32, u32, u32 keySpec, u32 mode, const void *envelope,
                                   const void *key) -> u32 {
      const auto *e = static_cast<const BlkCntEnvelopeTag *>(envelope);
      Import &i = Get().import;
      i.keySpec = keySpec;
      i.mode = mode;
      i.selector = e->selector;
      i.wrapAlgorithm = e->wrapAlgorithm;
      // Kept apart from the bytes, since an empty copy would not tell a null pointer from a length
      // of 0.
      i.wrappedKeyGiven = e->wrappedKey != nullptr;
      i.wrappedKey.assign(e->wrappedKey, e->wrappedKey + e->wrappedKeyLen);
      i.keyPair.assign(e->keyPair, e->keyPair + e->keyPairLen);
      i.publicKeyGiven = key != nullptr;
      ++Get().imports;
      return 0;
    };
    return 0;
  }
};

class KeyImportTest : public Pkcs11FatTest {
 protected:
  static constexpr u32 kApp = kSlot;

  // Install comes after the change to common_, so the list with the replaced functions is in place
  // before the token is plugged in.
  void BeforePlug() override {
    TemporaryKeyCard::Get().imports = 0;
    common_.PlatformFatTokenGetFunList = TemporaryKeyCard::Fill;
    Install();
  }

  void SetUp() override {
    // The base class goes first; the PIN dialog is then replaced and installed by a second
    // Install.
    Pkcs11FatTest::SetUp();
    dialogs_ = 0;
    // Answers the dialog without a user but does a real PIN verification, so the import runs in
    // the state it needs. The counter shows whether the dialog was asked for at all.
    slot_.UiVerifyPin = [](u32 app, u32 pinType, u32) -> u32 {
      ++dialogs_;
      return SlotVerifyPin(app, pinType, reinterpret_cast<const u8 *>("123456"), 6);
    };
    Install();
  }

  // The order of the records matters to the test of the stored attributes, which expects the kept
  // ones in this order. Nonzero bits may differ from the real modulus size on purpose, to make a
  // template that contradicts itself.
  static AttrBuilder Template(const crypto::RsaKey &key, u32 bits = 0) {
    AttrBuilder b;
    b.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA).Text(CKA_LABEL, "imp").Text(CKA_ID, "imp#1");
    if (bits != 0) b.U32(CKA_MODULUS_BITS, bits);
    b.Add(CKA_MODULUS, key.n).Add(CKA_PUBLIC_EXPONENT, key.e);
    const auto bytes = [](const fc::SecretBytes &s) { return Bytes(s.view().begin(), s.view().end()); };
    b.Add(CKA_PRIVATE_EXPONENT, bytes(key.d)).Add(CKA_PRIME_1, bytes(key.p)).Add(CKA_PRIME_2, bytes(key.q));
    b.Add(CKA_EXPONENT_1, bytes(key.dp)).Add(CKA_EXPONENT_2, bytes(key.dq)).Add(CKA_COEFFICIENT, bytes(key.qinv));
    return b;
  }

  // Static because the dialog function captures nothing and can't reach a member of the fixture;
  // SetUp sets it to 0 for each test.
  static inline std::atomic<int> dialogs_{0};
};

// The RSA key as OpenSSL reads it from the envelope: the session key opened with the temporary private key
// (PKCS#1 v1.5 type 2), the key DER opened with three-key triple DES in ECB and its PKCS#5 padding removed.
std::optional<Bytes> OpenRsaEnvelope(const crypto::RsaKey &temporary, const Bytes &wrapped, const Bytes &enciphered) {
  const auto block = crypto::rsaPrivateRaw(temporary, wrapped);
  // Eleven bytes are the least a valid block has: 0, 2, eight padding bytes and the closing zero.
  if (!block || block->size() < 11 || (*block)[0] != 0 || (*block)[1] != 2) return std::nullopt;
  // The padding holds no zero byte, so the first zero after the two leading bytes is its end and
  // the session key follows.
  const auto zero = std::find(block->begin() + 2, block->end(), 0);
  if (zero == block->end()) return std::nullopt;
  const Bytes session(zero + 1, block->end());
  // Three DES keys of 8 bytes.
  if (session.size() != 24) return std::nullopt;
  auto der = crypto::decrypt(crypto::Cipher::Des3, false, session, {}, enciphered);
  // The last byte says how many bytes of padding to drop, from 1 to 8: a 3 drops three bytes. The
  // empty check must stand before back().
  if (!der || der->empty() || der->back() == 0 || der->back() > 8 || enciphered.size() % 8 != 0) return std::nullopt;
  der->resize(der->size() - der->back());
  return der;
}

// Follows the key through the whole path: import from the template, capture, opening with the
// temporary private key, comparison with the original, and finally a look at what was stored as
// the object.
TEST_F(KeyImportTest, RsaKeyTravelsWrappedForTheTemporaryKey) {
  const crypto::RsaKey key = crypto::rsaGenerate(1024);
  u32 cnt = 0;
  ASSERT_EQ(XSlotCntCreate(kApp, "imp", &cnt), 0u);
  const AttrBuilder list = Template(key);
  ASSERT_EQ(SlotUpdatePriKeyObject_pkcs(kSlot, kApp, cnt, 2, list.data(), list.size(), 0), 0u);
  EXPECT_EQ(dialogs_.load(), 1) << "the user PIN was asked for";

  const TemporaryKeyCard &card = TemporaryKeyCard::Get();
  ASSERT_EQ(card.imports, 1u);
  EXPECT_EQ(card.import.keySpec, 2u);
  EXPECT_EQ(card.import.mode, 0u) << "a temporary key of the token wraps";
  EXPECT_EQ(card.import.selector, 1u);
  EXPECT_EQ(card.import.wrapAlgorithm, 0u) << "a 1024-bit key";
  EXPECT_FALSE(card.import.publicKeyGiven);
  // The wrapped session key is as long as the temporary modulus: 1024 bits, 128 bytes.
  ASSERT_EQ(card.import.wrappedKey.size(), 128u);
  const auto der = OpenRsaEnvelope(card.rsa, card.import.wrappedKey, card.import.keyPair);
  ASSERT_TRUE(der);
  // d2i_PrivateKey moves the pointer it is given, so it gets a copy and the buffer keeps its
  // start.
  const unsigned char *p = der->data();
  EVP_PKEY *opened = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(opened, nullptr);
  const auto number = [&](const char *name) {
    // A null pointer makes OpenSSL allocate the number, which is why it is freed below.
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(opened, name, &bn), 1);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  };
  EXPECT_EQ(number("n"), key.n);
  const Bytes d = number("d");
  // BN_bn2bin leaves out leading zero bytes, so d may be shorter than the fixed-length original.
  // If it has 127 bytes, the comparison starts at offset 1 of key.d. The modulus has its top bit
  // set and needs no such step.
  EXPECT_EQ(d, Bytes(key.d.view().begin() + (key.d.size() - d.size()), key.d.view().end()));
  EVP_PKEY_free(opened);

  // The stored attributes carry no private component.
  u32 pubId = 0, priId = 0, certId = 0;
  ASSERT_EQ(XSlotObjectGetKeyPairId(cnt, 2, &pubId, &priId, &certId), 0u);
  u8 stored[4096];
  u32 length = sizeof stored;
  ASSERT_EQ(XSlotObjectRead(kApp, priId, stored, &length), 0u);
  std::vector<uint32_t> types;
  for (const auto &[type, value] : Records(stored, length)) types.push_back(type);
  // The template's order without the private components. There is no CKA_MODULUS_BITS because
  // Template was called without a bit count.
  EXPECT_EQ(types, (std::vector<uint32_t>{CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_MODULUS,
                                          CKA_PUBLIC_EXPONENT}));
}

// An SM2 key needs no session key: the pair is encrypted directly with the temporary public key.
// Selector 0, no wrapped key and wrap algorithm 128 tell this form from the RSA one.
TEST_F(KeyImportTest, Sm2KeyTravelsEncryptedForTheTemporaryKey) {
  const crypto::Sm2KeyPair key = crypto::sm2Generate();
  u32 cnt = 0;
  ASSERT_EQ(XSlotCntCreate(kApp, "imp", &cnt), 0u);
  AttrBuilder list;
  list.U32(CKA_KEY_TYPE, 0x10001).Text(CKA_LABEL, "imp").Add(0x10002, key.x).Add(0x10003, key.y)
      .Add(0x10004, Bytes(key.d.view().begin(), key.d.view().end()));
  ASSERT_EQ(SlotUpdatePriKeyObject_pkcs(kSlot, kApp, cnt, 1, list.data(), list.size(), 0), 0u);
  const TemporaryKeyCard &card = TemporaryKeyCard::Get();
  ASSERT_EQ(card.imports, 1u);
  EXPECT_EQ(card.import.selector, 0u);
  EXPECT_EQ(card.import.wrapAlgorithm, 128u);
  EXPECT_FALSE(card.import.wrappedKeyGiven);
  const auto plain = crypto::sm2Decrypt(card.sm2, card.import.keyPair);
  ASSERT_TRUE(plain);
  // Three numbers of 32 bytes each, 96 in all. The order is part of the format, so swapped parts
  // would be a different key.
  Bytes expected = key.x;
  expected.insert(expected.end(), key.y.begin(), key.y.end());
  expected.insert(expected.end(), key.d.view().begin(), key.d.view().end());
  EXPECT_EQ(*plain, expected) << "X, Y and the private value, in that order";
}

// A template has to be refused before anything happens on the token: the dialog count stays 0, so
// the user is not asked for a PIN in vain.
TEST_F(KeyImportTest, TemplatesWithoutAUsableKeyImportNothing) {
  u32 cnt = 0;
  ASSERT_EQ(XSlotCntCreate(kApp, "imp", &cnt), 0u);
  const crypto::RsaKey key = crypto::rsaGenerate(1024);
  // The modulus has 1024 bits but the template claims 1536, and the claimed size decides.
  const AttrBuilder sized1536 = Template(key, 1536);
  EXPECT_EQ(SlotUpdatePriKeyObject_pkcs(kSlot, kApp, cnt, 2, sized1536.data(), sized1536.size(), 0), 0x70u)
      << "1536 bits: no key the token can hold";
  const AttrBuilder noKey = AttrBuilder().Text(CKA_LABEL, "imp");
  EXPECT_EQ(SlotUpdatePriKeyObject_pkcs(kSlot, kApp, cnt, 2, noKey.data(), noKey.size(), 0), 0x70u);
  EXPECT_EQ(dialogs_.load(), 0);
  BlkAsymKeyTag pub{};
  EXPECT_NE(XSlotCntReadPubKey2(cnt, 2, &pub), 0u) << "the container stayed empty";
}

}  // namespace
}  // namespace talv::pkcs11_testing
