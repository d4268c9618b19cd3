// The object model: class defaults, the byte form and what it leaves out, certificate fields derived from
// the value, and objects stored on and read back from the fake daemon's emulated token.
#include <gtest/gtest.h>

#include <cstring>

#include "karnelo/Alg/AlgCertField.h"
#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/P11Object.h"
#include "karnelo/TokraObjectStore.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/test_certificates.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FakeTokraToken;
using karnelo_test::CodeOf;
using namespace Tokra;

constexpr u32 kSlot = 6;

// Owns the attribute values and keeps the CK_ATTRIBUTE array that points at them. A copy's entries
// would still point into the source's buffers, so pass it by reference while the entries are in
// use.
struct Template {
  std::vector<std::vector<u8>> values;
  std::vector<CK_ATTRIBUTE> entries;
  Template& Add(CK_ATTRIBUTE_TYPE type, std::vector<u8> value) {
    values.push_back(std::move(value));
    entries.push_back({type, nullptr, 0});
    // Sets every pointer and length again after each addition, so the entries match the values
    // whatever the push did to the storage. An empty value becomes a null pointer with length 0.
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].pValue = values[i].empty() ? nullptr : values[i].data();
      entries[i].ulValueLen = values[i].size();
    }
    return *this;
  }
  Template& Number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    std::vector<u8> bytes(sizeof value);
    // Copies the number in native byte order at the full width of CK_ULONG, which is the form
    // PKCS#11 expects for numeric attributes.
    std::memcpy(bytes.data(), &value, sizeof value);
    return Add(type, bytes);
  }
};

// Types of the records of a byte form, in order.
std::vector<u32> RecordTypes(const std::vector<u8>& bytes) {
  std::vector<u32> types;
  // A record is a 32-bit type, a 32-bit length and then the value, so the next one starts 8 +
  // length further on. A class record with an 8-byte value puts the second record at offset 16. A
  // tail shorter than a header ends the walk.
  for (size_t at = 0; at + 8 <= bytes.size();) {
    u32 type, length;
    std::memcpy(&type, bytes.data() + at, 4);
    std::memcpy(&length, bytes.data() + at + 4, 4);
    types.push_back(type);
    at += 8 + length;
  }
  return types;
}

bool Contains(const std::vector<u32>& types, CK_ATTRIBUTE_TYPE type) {
  // Record types are 32 bits wide while CK_ATTRIBUTE_TYPE is an unsigned long, hence the cast
  // before comparing.
  return std::find(types.begin(), types.end(), static_cast<u32>(type)) != types.end();
}

// The token trace of a scope, captured while it lives.
std::string g_trace;
struct CapturedTrace {
  CapturedTrace() {
    g_trace.clear();
    // The sink is a plain function pointer, so the lambda cannot capture anything and has to write
    // to the global string. It is installed before tracing is switched on, and the destructor goes
    // the other way round, so tracing is never on without this sink.
    LGN::SetTraceSink([](const char* text, size_t length) { g_trace.append(text, length); });
    LGN::SetTraceEnabled(true);
  }
  ~CapturedTrace() {
    LGN::SetTraceEnabled(false);
    LGN::SetTraceSink(nullptr);
  }
};

TEST(P11Object, ByteFormLeavesOutDefaultsDerivedValuesAndTokenModuli) {
  // With key number 0 no key on the token can supply the modulus, so the byte form must carry it.
  // With 3 it can be read back from key slot 3 and is left out.
  for (u8 keyNumber : {u8{0}, u8{3}}) {
    Template t;
    t.Number(CKA_CLASS, CKO_PRIVATE_KEY).Add(CKA_TOKEN, {1}).Add(CKA_SIGN, {1}).Add(CKA_MODULUS, Bytes(128, 0xC5));
    t.Add(CKA_TOKRA_KEY_NUMBER, {keyNumber});
    ObjectPtr object = NewObject();
    object->CreateFromAttr(kSlot, 7, t.entries.data(), t.entries.size());
    const std::vector<u8> bytes = object->GetBytesFilter();
    const std::vector<u32> types = RecordTypes(bytes);
    EXPECT_EQ(Contains(types, CKA_MODULUS), keyNumber == 0);
    EXPECT_TRUE(Contains(types, CKA_TOKEN));    // true differs from the default
    EXPECT_FALSE(Contains(types, CKA_SIGN));    // equal to the default
    EXPECT_FALSE(Contains(types, CKA_PRIVATE)); // a default
    // The class record: 32-bit class and four zero bytes.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16), (Bytes{0, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));

    // The way back fills the gaps: CKA_SIGN was not in the bytes, yet it reads as 1 because the
    // class brings its defaults. The store index comes from the second argument and not from the
    // bytes.
    ObjectPtr back = NewObject();
    back->CreateFromTLV(kSlot, 4, bytes.data(), static_cast<u32>(bytes.size()));
    EXPECT_EQ(back->GetClass(), CKO_PRIVATE_KEY);
    EXPECT_TRUE(back->IsToken());
    EXPECT_EQ(back->GetValue_Byte(CKA_SIGN, 0), 1);
    EXPECT_EQ(back->tokenIndex, 4u);
  }
}

// Every attribute is traced with its type, its length and a hex dump of its value; secret values are withheld.
TEST(P11Object, DebugTemplateTracesEveryAttribute) {
  Template t;
  t.Number(CKA_CLASS, CKO_SECRET_KEY).Add(CKA_LABEL, {'a', 'b'}).Add(CKA_ID, {}).Add(CKA_VALUE, {0x5E, 0xC7});
  ObjectPtr object = NewObject();
  object->CreateFromAttr(kSlot, 1, t.entries.data(), t.entries.size());
  // Created after the object so that only the output of DebugTemplate is captured.
  const CapturedTrace trace;
  EXPECT_TRUE(object->DebugTemplate());
  EXPECT_NE(g_trace.find("DebugTemplate Template, TYPE:00000003, DATA<2>(0x00000002):"), std::string::npos);
  EXPECT_NE(g_trace.find("\t61 62 \n"), std::string::npos);
  EXPECT_NE(g_trace.find("DebugTemplate Template, TYPE:00000000, DATA<8>(0x00000008):"), std::string::npos);
  // The empty CKA_ID takes the branch for missing data; its type 0x102 is printed there in hex
  // without a prefix.
  EXPECT_NE(g_trace.find("attr type is 102 data is NULL len 0"), std::string::npos);
  EXPECT_NE(g_trace.find("DebugTemplate Template, TYPE:00000011, DATA<2>: value withheld"), std::string::npos);
  // For CKA_VALUE of a secret key the trace may show the type and the length of 2, but not the two
  // bytes in the dump's own format.
  EXPECT_EQ(g_trace.find("5E C7"), std::string::npos);
  EXPECT_NE(g_trace.find("P11_Token_LogAttrs"), std::string::npos);
}

TEST(P11Object, MalformedByteFormsAreRefused) {
  const Bytes classRecord = {0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"cut header", {0, 0, 0, 0, 8, 0}},
      {"cut value", {0x11, 0, 0, 0, 9, 0, 0, 0, 1, 2}},
      {"class too short", {0, 0, 0, 0, 2, 0, 0, 0, 1, 0}},
      {"length near 4 GiB", {0x11, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    // Every case follows a valid class record, so the refusal comes from the appended bytes. "cut
    // value" claims 9 bytes and brings 2. In the last case the length 0xFFFFFFF8 plus the 8-byte
    // header wraps to 0 in 32 bits, so a bounds check that adds them in that width would let it
    // through.
    Bytes bytes = classRecord;
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    ObjectPtr object = NewObject();
    EXPECT_EQ(CodeOf([&] { object->CreateFromTLV(1, 0, bytes.data(), static_cast<u32>(bytes.size())); }),
              TOKRA_ERR_OBJECT_REBUILD)
        << c.name;
  }
  // No class at all: the defaults cannot be chosen.
  const Bytes label = {3, 0, 0, 0, 1, 0, 0, 0, 'x'};
  ObjectPtr object = NewObject();
  // This record is well formed, so the code differs from that of a malformed one.
  EXPECT_EQ(CodeOf([&] { object->CreateFromTLV(1, 0, label.data(), static_cast<u32>(label.size())); }),
            TOKRA_ERR_ATTRIBUTE_TYPE_INVALID);
}

TEST(P11Object, AttributesAreReportedThePkcs11Way) {
  Template t;
  t.Number(CKA_CLASS, CKO_DATA).Add(CKA_TOKEN, {1}).Add(CKA_LABEL, {});
  ObjectPtr object = NewObject();
  object->SetAttribute(t.entries.data(), t.entries.size(), true);
  EXPECT_EQ(object->GetSize(), 57u);  // 8 + 1 + 0 bytes and 16 per attribute
  object->SetDefalutAttribute();
  EXPECT_TRUE(object->IsToken());  // the creator's value survives the defaults

  u8 small[4];
  // The first attribute is absent from the object, and the second exists but needs 8 bytes where 4
  // are offered.
  CK_ATTRIBUTE query[] = {{CKA_SUBJECT, nullptr, 0}, {CKA_CLASS, small, sizeof small}};
  // A failing entry does not stop the query. The missing attribute gets the unavailable marker and
  // decides the returned code, while the entry after it still learns the length it needs.
  EXPECT_EQ(object->GetAttribute(query, 2), TOKRA_ERR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(query[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(query[1].ulValueLen, 8u);
  // The second argument is the fallback for a value that is absent or not as wide as a CK_ULONG.
  EXPECT_EQ(object->GetValue_ULong(CKA_TOKEN, 9), 9u);  // a 1-byte value is not a number
  // The same short buffer that only produced a length above is an error here, where the last
  // argument is true.
  EXPECT_EQ(CodeOf([&] { object->GetValue(CKA_CLASS, small, sizeof small, true); }), TOKRA_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(CodeOf([&] { object->GetValue(CKA_SUBJECT, true); }), TOKRA_ERR_ATTRIBUTE_TYPE_INVALID);
}

class P11ObjectTokenTest : public karnelo_test::TokenTest<kSlot> {};

TEST_F(P11ObjectTokenTest, CertificateIsStoredAndRebuiltWithItsDerivedFields) {
  karnelo_test::CertSpec spec;
  spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, "Alice"}};
  spec.issuer = {{NID_commonName, V_ASN1_UTF8STRING, "Bank CA"}};
  const std::vector<u8> der = karnelo_test::MakeCertificate(spec);
  Template t;
  t.Number(CKA_CLASS, CKO_CERTIFICATE).Add(CKA_TOKEN, {1}).Add(CKA_VALUE, der).Add(CKA_LABEL, {'c', '1'});
  ObjectPtr cert = NewObject();
  cert->CreateFromAttr(kSlot, 1, t.entries.data(), t.entries.size());
  std::vector<u8> subject;
  // The expected subject is taken from the DER directly, so the derived attribute is compared with
  // the certificate and not with itself.
  ASSERT_TRUE(CAlgCert::GetField(der.data(), static_cast<u32>(der.size()), CAlgCert::SUBJECT_NAME, subject));
  EXPECT_EQ(cert->GetValue(CKA_SUBJECT), subject);
  // The issuer can be derived again from CKA_VALUE, so storing it would only take up room on the
  // token.
  EXPECT_FALSE(Contains(RecordTypes(cert->GetBytesFilter()), CKA_ISSUER));

  cert->WriteToToken();
  EXPECT_EQ(cert->tokenIndex, 1u);
  // An object that already has its place in the store cannot be written a second time.
  EXPECT_EQ(CodeOf([&] { cert->WriteToToken(); }), TOKRA_ERR_HANDLE_INVALID);

  // Goes in as the room in the buffer and comes back as the number of bytes stored, which is the
  // length the rebuild must use.
  u32 length = 4096;
  std::vector<u8> stored(length);
  ASSERT_EQ(TokraT_ReadObject(kSlot, STORE_FLAG_PUBLIC, 1, stored.data(), &length), 0u);
  ObjectPtr rebuilt = NewObject();
  rebuilt->CreateFromTLV(kSlot, 1, stored.data(), length);
  for (CK_ATTRIBUTE_TYPE type : {CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_VALUE, CKA_LABEL})
    EXPECT_EQ(rebuilt->GetValue(type), cert->GetValue(type)) << type;

  // Deletes through the rebuilt object: the slot and index given to CreateFromTLV are enough to
  // find the stored copy.
  EXPECT_EQ(rebuilt->DeleteFromToken(), 0u);
  // Starts at 9 so that the 0 below has to come from the call. The null list asks for the count
  // alone.
  u32 count = 9;
  TokraT_GetObjectList(kSlot, 3, nullptr, &count);
  EXPECT_EQ(count, 0u);
}

TEST_F(P11ObjectTokenTest, PrivateKeyObjectTakesItsKeySlotAndFreesTheKey) {
  // The template names key slot 2 but carries no key material, so the key has to be on the token
  // beforehand.
  Token([](FakeTokraToken& t) { t.GenerateKey(2, 1024); });
  Template t;
  t.Number(CKA_CLASS, CKO_PRIVATE_KEY).Add(CKA_TOKEN, {1}).Add(CKA_PRIVATE, {1}).Add(CKA_TOKRA_KEY_NUMBER, {2});
  ObjectPtr key = NewObject();
  key->CreateFromAttr(kSlot, 1, t.entries.data(), t.entries.size());
  key->WriteToToken();
  Bytes header;
  Token([&](FakeTokraToken& t) { header = t.File(FILE_ID_STORE_HEADER); });
  EXPECT_EQ(header[2], 0x02);                         // key-pair slot 2 taken
  EXPECT_EQ(header[STORE_FIXED_PART], STORE_FLAG_PRIVATE);  // region 1
  // A second object claiming the same slot is refused.
  ObjectPtr twin = NewObject();
  twin->CreateFromAttr(kSlot, 1, t.entries.data(), t.entries.size());
  // The twin has the same content but was never stored. What stops it is the claim on key-pair
  // slot 2, which the first object already holds.
  EXPECT_EQ(CodeOf([&] { twin->WriteToToken(); }), TOKRA_ERR_NO_ROOM);

  // The library path must be in the settings before the deletion, which also removes the key from
  // its slot and not just the stored object.
  setenv("KRN_TALV_PINPAD_LIBRARY", FAKE_PINPAD_PATH, 1);
  RefreshSettings();
  EXPECT_EQ(key->DeleteFromToken(), 0u);
  // Starts true, so a callback that did not run cannot pass for a deleted key.
  bool present = true;
  Token([&](FakeTokraToken& t) { present = t.HasKey(2); });
  EXPECT_FALSE(present);
  unsetenv("KRN_TALV_PINPAD_LIBRARY");
}

}  // namespace
