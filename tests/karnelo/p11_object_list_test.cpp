// The object cache against the fake daemon's emulated token: handles, certificates with their names object,
// private keys imported into key-pair slots, loading a fresh cache from the token, searches with a cursor.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "karnelo/Bin/ICUDes.h"
#include "karnelo/Bin/TokraPinpad.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/P11ObjectList.h"
#include "karnelo/TokraObjectStore.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/p11_template.h"
#include "tests/karnelo/rsa_blob.h"
#include "tests/karnelo/test_certificates.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FakeTokraToken;
using karnelo_test::CodeOf;
using karnelo_test::Component;
using karnelo_test::Template;
using namespace Tokra;

// The slot number is also the high half of a stored object's handle: store index 1 in slot 7 gives
// 0x70001.
constexpr u32 kSlot = 7;

// Copies the fixed 16-byte digest into Bytes so that it compares directly with GetValue and can go
// into a template.
Bytes Md5Of(const Bytes& data) {
  const std::array<u8, 16> digest = Md5(data.data(), data.size());
  return Bytes(digest.begin(), digest.end());
}

class ObjectCacheTest : public karnelo_test::TokenTest<kSlot> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    setenv("KRN_TALV_PINPAD_LIBRARY", FAKE_PINPAD_PATH, 1);
    // The settings have to be read again after setenv, or they would keep what they held before
    // the variable was set.
    RefreshSettings();
    cache.RemoveAllObject();
  }
  void TearDown() override {
    unsetenv("KRN_TALV_PINPAD_LIBRARY");
    TokenTest::TearDown();
  }
  // Handles of the slot's objects of a class in a cache, by a full search.
  std::vector<CK_OBJECT_HANDLE> Search(CP11ObjectList& list, CK_ULONG objectClass) {
    Template t;
    t.Number(CKA_CLASS, objectClass);
    list.FindObjectsInit(kSlot, t.entries.data(), t.entries.size());
    std::vector<CK_OBJECT_HANDLE> all;
    CK_OBJECT_HANDLE one = 0;
    CK_ULONG n = 0;
    // Takes one handle per call so that the cursor has to move on between calls. The loop ends at
    // the first call that yields nothing; the cap of 100 stops it if a cursor never runs dry.
    do {
      list.FindObejcts(&one, 1, &n);
      if (n == 1) all.push_back(one);
    } while (n == 1 && all.size() < 100);
    list.FindObjectsFinal();
    return all;
  }
  // Reads the key-pair map from bytes 2 and 3 of the store header, low byte first. Bit i-1 stands
  // for key-pair slot i: slots 1 and 2 taken give 0x3, slot 2 alone gives 0x2.
  u16 KeyPairMap() {
    Bytes header;
    Token([&](FakeTokraToken& t) { header = t.File(FILE_ID_STORE_HEADER); });
    return static_cast<u16>(header[2] | header[3] << 8);
  }

  CP11ObjectList cache;
};

// A nonzero store index yields slot << 16 | index, so (2, 5) becomes 0x20005. Index 0 means the
// object has no place in the store; its handle then comes from a counter that starts above
// 0x80000000, which keeps it apart from the store handles of these small slot numbers.
TEST_F(ObjectCacheTest, HandlesFollowTheStoreIndexOrTheCounter) {
  EXPECT_EQ(cache.GenerateObjectHanlde(2, 5), 0x20005u);
  const CK_OBJECT_HANDLE first = cache.GenerateObjectHanlde(kSlot, 0);
  EXPECT_EQ(first, 0x80000001u);
  EXPECT_EQ(cache.GenerateObjectHanlde(kSlot, 0), 0x80000002u);
  EXPECT_EQ(CodeOf([&] { cache.GetObject(0x12345); }), TOKRA_ERR_HANDLE_INVALID);
}

TEST_F(ObjectCacheTest, CertificateIsFoundAgainByAFreshCacheWithItsDerivedFields) {
  // The owner frees the key even when a failed ASSERT leaves the test early.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owner(EVP_RSA_gen(1024), EVP_PKEY_free);
  EVP_PKEY* key = owner.get();
  karnelo_test::CertSpec spec;
  spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, "Alice"}};
  const std::vector<u8> der = karnelo_test::MakeCertificateWithKey(spec, key);
  Template t;
  t.Number(CKA_CLASS, CKO_CERTIFICATE).Add(CKA_TOKEN, {1}).Add(CKA_VALUE, der).Add(CKA_LABEL, {'a'});
  CK_OBJECT_HANDLE handle = 0;
  cache.CreateObject(kSlot, 1, t.entries.data(), t.entries.size(), &handle);
  // CKA_TOKEN is 1, so the certificate is written to the store, and its handle shows the index it
  // got there: 0x70001.
  EXPECT_EQ(handle, (CK_OBJECT_HANDLE{kSlot} << 16) | 1);
  // Must be an ASSERT, since back() on an empty list is undefined.
  ASSERT_FALSE(daemon->AppendedEvents().empty());
  EXPECT_EQ(daemon->AppendedEvents().back()[0], 101);
  // The link digest is the MD5 of the key's modulus. It ties the certificate to its names object,
  // and the names query below uses it to pick out this key's object alone.
  const Bytes digest = Md5Of(Component(key, "n"));
  EXPECT_EQ(cache.GetObject(handle)->GetValue(CKA_TOKRA_LINK_DIGEST), digest);

  // One names object per key: a second certificate of the same key makes no second one.
  CK_OBJECT_HANDLE second = 0;
  cache.CreateObject(kSlot, 1, t.entries.data(), t.entries.size(), &second);
  Template names;
  names.Number(CKA_CLASS, CKO_DATA).Add(CKA_VALUE, Bytes(NAMES_OBJECT_VALUE, NAMES_OBJECT_VALUE + 12));
  names.Add(CKA_TOKRA_LINK_DIGEST, digest);
  // Without an output array only the count comes back. The limit of 5 leaves room for a surplus
  // object, so a wrongly made second one would show as 2 and not as an error.
  EXPECT_EQ(cache.Find(kSlot, names.entries.data(), names.entries.size(), nullptr, 5), 1u);

  // A cache that starts empty (as in another process) loads both from the token, fields derived again.
  CP11ObjectList fresh;
  const std::vector<CK_OBJECT_HANDLE> found = Search(fresh, CKO_CERTIFICATE);
  // An ASSERT because found[0] is read next. Both certificates were made from one template, so it
  // does not matter which of them comes first.
  ASSERT_EQ(found.size(), 2u);
  ObjectPtr loaded = fresh.GetObject(found[0]);
  for (CK_ATTRIBUTE_TYPE type : {CKA_ISSUER, CKA_SUBJECT, CKA_SERIAL_NUMBER, CKA_VALUE, CKA_LABEL})
    EXPECT_EQ(loaded->GetValue(type), cache.GetObject(handle)->GetValue(type)) << type;
  EXPECT_EQ(fresh.Find(kSlot, names.entries.data(), names.entries.size(), nullptr, 5), 0u);  // names come with keys
  // The token is read once per kind: a second search sends no store read.
  const size_t requests = daemon->Requests(kSlot).size();
  Search(fresh, CKO_CERTIFICATE);
  size_t reads = 0;
  const std::vector<Bytes> all = daemon->Requests(kSlot);
  // Starts at the count taken before the second search, because the first search did read the
  // store. A request counts as a store read when its second byte is 0xB0; the size is tested first
  // so that a one-byte request is not indexed past its end.
  for (size_t i = requests; i < all.size(); ++i) reads += all[i].size() > 1 && all[i][1] == 0xB0;
  EXPECT_EQ(reads, 0u);
}

TEST_F(ObjectCacheTest, PrivateKeysGoIntoKeySlotsAndComeBackWithTheirModulus) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owner(EVP_RSA_gen(1024), EVP_PKEY_free);
  EVP_PKEY* key = owner.get();
  Template t = karnelo_test::PrivateKeyTemplate(key, 1);
  CK_OBJECT_HANDLE handle = 0;
  cache.CreateObject(kSlot, 1, t.entries.data(), t.entries.size(), &handle);
  ObjectPtr stored = cache.GetObject(handle);
  // Slot 1 is the first free key-pair slot. Once the key is in it, the cached object keeps only
  // the slot number: neither the private exponent nor the modulus given in the template stays with
  // it.
  EXPECT_EQ(stored->GetValue_Byte(CKA_TOKRA_KEY_NUMBER, 0), 1);
  EXPECT_FALSE(stored->Has(CKA_PRIVATE_EXPONENT));
  EXPECT_FALSE(stored->Has(CKA_MODULUS));
  EXPECT_EQ(KeyPairMap(), 0x1);
  bool same = false;
  // EVP_PKEY_eq answers 1 for a match but 0 or a negative value otherwise, so only 1 may count as
  // equal. The flag starts false so that a callback that never ran fails the test.
  Token([&](FakeTokraToken& tok) { same = EVP_PKEY_eq(static_cast<const EVP_PKEY*>(tok.KeyAt(1)), key) == 1; });
  EXPECT_TRUE(same);

  // A session key takes its slot as well, so the next import does not land on it.
  Template session = karnelo_test::PrivateKeyTemplate(key, 0);
  CK_OBJECT_HANDLE sessionKey = 0;
  cache.CreateObject(kSlot, 1, session.entries.data(), session.entries.size(), &sessionKey);
  EXPECT_EQ(cache.GetObject(sessionKey)->GetValue_Byte(CKA_TOKRA_KEY_NUMBER, 0), 2);
  EXPECT_EQ(KeyPairMap(), 0x3);

  CP11ObjectList fresh;
  const std::vector<CK_OBJECT_HANDLE> found = Search(fresh, CKO_PRIVATE_KEY);
  // Two key slots are taken but one object is found: the session key occupies slot 2 without an
  // object in the token's store.
  ASSERT_EQ(found.size(), 1u);
  // The modulus was not kept in the stored object, so the fresh cache has to obtain it from the
  // token while loading.
  EXPECT_EQ(fresh.GetObject(found[0])->GetValue(CKA_MODULUS), Component(key, "n"));

  // Deleting a token key undoes all three parts: its bit in the map (0x3 becomes 0x2), the key in
  // slot 1 and the handle in the cache. The session key in slot 2 keeps its bit.
  cache.DeleteObject(handle);
  EXPECT_EQ(KeyPairMap(), 0x2);
  bool present = true;
  Token([&](FakeTokraToken& tok) { present = tok.HasKey(1); });
  EXPECT_FALSE(present);
  EXPECT_EQ(CodeOf([&] { cache.GetObject(handle); }), TOKRA_ERR_HANDLE_INVALID);
}

TEST_F(ObjectCacheTest, SearchHandsOutItsMatchesInTurns) {
  Template t;
  // CKA_TOKEN is left out, so both keys are session objects; the deletion further down relies on
  // this.
  t.Number(CKA_CLASS, CKO_PUBLIC_KEY).Add(CKA_MODULUS, Bytes(128, 0xA1)).Add(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  CK_OBJECT_HANDLE a = 0, b = 0;
  cache.CreateObject(kSlot, 1, t.entries.data(), t.entries.size(), &a);
  // Changes the modulus in place. The entries point into these buffers, so the second object gets
  // the new value without rebuilding the template.
  t.values[1][0] = 0xA2;
  cache.CreateObject(kSlot, 1, t.entries.data(), t.entries.size(), &b);
  Template query;
  query.Number(CKA_CLASS, CKO_PUBLIC_KEY);
  // Two objects match and the limit is 1: Find reports the lack of room instead of returning a
  // shortened result. The cursor calls below are the way to take matches in portions.
  EXPECT_EQ(CodeOf([&] { cache.Find(kSlot, query.entries.data(), 1, nullptr, 1); }), TOKRA_ERR_NO_ROOM);
  cache.FindObjectsInit(kSlot, query.entries.data(), 1);
  CK_OBJECT_HANDLE got[2] = {};
  CK_ULONG n = 0;
  cache.FindObejcts(got, 1, &n);
  EXPECT_EQ(n, 1u);
  cache.FindObejcts(got + 1, 1, &n);
  EXPECT_EQ(n, 1u);
  // Compared as sets because the order of matches is not part of the check. A handle given out
  // twice would leave one element and fail.
  EXPECT_EQ(std::set<CK_OBJECT_HANDLE>(got, got + 2), (std::set<CK_OBJECT_HANDLE>{a, b}));
  cache.FindObejcts(got, 2, &n);
  EXPECT_EQ(n, 0u);  // a caller that loops until nothing comes back ends
  cache.FindObjectsFinal();

  // Key material too long for its place is refused; a session object is deleted from the cache alone.
  Template ec;
  ec.Number(CKA_CLASS, CKO_PUBLIC_KEY).Number(CKA_KEY_TYPE, CKK_EC).Add(CKA_EC_POINT, Bytes(65, 4));
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(CodeOf([&] { cache.CreateObject(kSlot, 1, ec.entries.data(), ec.entries.size(), &h); }),
            TOKRA_ERR_BUFFER_TOO_SMALL);
  const size_t requests = daemon->Requests(kSlot).size();
  cache.DeleteObject(a);
  // An unchanged request count shows that the deletion never reached the daemon.
  EXPECT_EQ(daemon->Requests(kSlot).size(), requests);
  Template data;
  data.Number(CKA_CLASS, CKO_DATA);
  EXPECT_EQ(CodeOf([&] { cache.CreateObject(kSlot, 1, data.entries.data(), 1, &h); }),
            TOKRA_ERR_ATTRIBUTE_TYPE_INVALID);
}

// Reads of an object's values hold the cache's lock while another thread replaces them.
TEST_F(ObjectCacheTest, ReadsAndWritesOfOneObjectFromTwoThreads) {
  ObjectPtr object = NewObject();
  // The object is built by hand and not through CreateFromAttr, so its slot has to be filled in
  // before it is added.
  object->slot = kSlot;
  const CK_OBJECT_HANDLE handle = cache.Add(object);
  // The two lengths differ widely so that replacing the label changes its storage, and a read that
  // overlapped a write could show a wrong length. The longer one just fits the reader's 300-byte
  // buffer.
  const Bytes shortLabel(3, 'a'), longLabel(300, 'b');
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      const Bytes& label = i % 2 == 0 ? shortLabel : longLabel;
      const CK_ATTRIBUTE entry = {CKA_LABEL, const_cast<u8*>(label.data()), label.size()};
      cache.SetAttribute(handle, &entry, 1);
      // Every third round the label disappears for a while, so the reader also meets a missing
      // attribute. That is why it checks the length only after CKR_OK.
      if (i % 3 == 0) cache.RemoveAttribute(handle, &entry, 1);
    }
  });
  u8 read[300];
  for (int i = 0; i < 20000; ++i) {
    // Built anew each round because the call overwrites ulValueLen: after a 3-byte label the old
    // entry would offer only 3 bytes of room.
    CK_ATTRIBUTE entry = {CKA_LABEL, read, sizeof read};
    const CK_RV code = cache.GetAttribute(handle, &entry, 1, false);
    if (code == CKR_OK) {
      EXPECT_TRUE(entry.ulValueLen == 3 || entry.ulValueLen == 300) << entry.ulValueLen;
    }
    cache.GetObjectSize(handle);
  }
  // The writer uses the labels and the handle of this frame, and destroying a thread that is still
  // joinable ends the process. The loop above therefore uses EXPECT, which does not leave the test
  // before the join.
  writer.join();
}

}  // namespace
