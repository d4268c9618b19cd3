// The provider's object, cryptographic and key-pair entries of KRN_TALV_Dll.so loaded with dlopen, against
// the fake daemon program (TokraMonitor_TALV) and its emulated token; signatures and ciphertexts are checked
// with OpenSSL. A certificate stored by this process is looked for again by a fresh process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "karnelo/AlgCipherEngine.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/P11Token.h"
#include "karnelo/TokraSign.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/daemon_program.h"
#include "tests/karnelo/p11_template.h"
#include "tests/karnelo/rsa_blob.h"
#include "tests/karnelo/sign_log.h"
#include "tests/karnelo/test_certificates.h"

namespace {

namespace fs = std::filesystem;
using karnelo_test::DaemonProgram;
using karnelo_test::Template;
using talv::sim::Bytes;
using Tokra::CK_DEVALG_DATA;
using Tokra::u32;
using Tokra::u64;
using Tokra::u8;

constexpr u32 kSlot = 4;
constexpr CK_ATTRIBUTE_TYPE kKeyNumber = 0x80000002;
// The first variable names the result file and also marks a process as the fresh one; the second
// carries the expected certificate in hex. The fork-and-exec test sets both in the child only, so
// the parent and ordinary runs never see them.
constexpr char kFreshResult[] = "KRN_TEST_FRESH_RESULT";
constexpr char kFreshCertificate[] = "KRN_TEST_FRESH_CERTIFICATE";

using GetListFn = u32 (*)(const Tokra::ProviderFunctionList**);
using CreateFn = u32 (*)(CK_SLOT_ID, u64, const CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*);
using AttributeFn = u32 (*)(CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG);
using SetAttributeFn = u32 (*)(CK_OBJECT_HANDLE, const CK_ATTRIBUTE*, CK_ULONG);
using FindInitFn = u32 (*)(CK_SLOT_ID, const CK_ATTRIBUTE*, CK_ULONG);
using FindFn = u32 (*)(CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*);
using FindFinalFn = u32 (*)();
using SignFn = u32 (*)(CK_OBJECT_HANDLE, const CK_MECHANISM*, const u8*, CK_ULONG, u8*, CK_ULONG*);
using VerifyFn = u32 (*)(CK_SLOT_ID, u8, const u8*, const CK_MECHANISM*, const u8*, u32, const u8*, CK_ULONG);
using RecoverFn = u32 (*)(CK_SLOT_ID, u8, const u8*, const u8*, u32, u8*, CK_ULONG*);
using ExportFn = u32 (*)(CK_SLOT_ID, u32, u32, u8*, u32*);
using SignTalvFn = u32 (*)(CK_SLOT_ID, Tokra::S_TALV_SIGN_REQUEST*);
using EncryptInitFn = u32 (*)(CK_DEVALG_DATA*, const CK_MECHANISM*, CK_OBJECT_HANDLE);
using EncryptUpdateFn = u32 (*)(CK_DEVALG_DATA*, const u8*, u32, u8*, u32*);
using EncryptFinalFn = u32 (*)(CK_DEVALG_DATA*, u8*, u32*);
using DigestInitFn = u32 (*)(void*, void**, CK_MECHANISM_TYPE);
using DigestFn = u32 (*)(void*, void*, const u8*, u32, u8*, u32*);
using NoArgumentFn = u32 (*)();

// Repeatable test data: byte i is (13 * i + 5) mod 256, so it begins 5, 18, 31 and wraps at i = 20
// (265 becomes 9). As 13 is odd, the sequence repeats only after 256 bytes. Calls with the same n
// return equal bytes, which lets a test rebuild its input rather than keep it.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 13 + 5);
  return b;
}

Bytes Digest(const EVP_MD* md, const Bytes& data) {
  // Room for the longest digest OpenSSL knows, cut afterwards to the size EVP_Digest reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  out.resize(size);
  return out;
}

// The bytes a PKCS#1 v1.5 type 1 signature opens to under the key; empty when it does not open.
Bytes Opened(EVP_PKEY* key, const Bytes& signature) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  // 512 bytes hold what a key of up to 4096 bits can open. No digest is set on the context, so
  // OpenSSL strips the padding only and leaves a DigestInfo in the result; that lets the tests
  // tell a wrapped hash from a bare one.
  Bytes out(512);
  size_t size = out.size();
  EVP_PKEY_verify_recover_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  const int ok = EVP_PKEY_verify_recover(ctx.get(), out.data(), &size, signature.data(), signature.size());
  out.resize(ok == 1 ? size : 0);
  return out;
}

std::string ToHex(const Bytes& bytes) { return karnelo_test::ToHex(bytes); }

// Reverse of ToHex. Writing the bound as i + 1 < size keeps an empty string from underflowing and
// drops an odd last digit.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// KRN_TALV_Dll loaded once for the suite with its settings pointed at one socket folder (the provider reads
// its settings when the library is loaded). A fresh process started by a test inherits the same settings.
class ProviderLibrary : public ::testing::Test {
 protected:
  // The settings must be in the environment before dlopen below. In the fresh process the block is
  // skipped: a new folder would cut it off from the daemon its parent still runs, so folder stays
  // empty there and the inherited values are used.
  static void SetUpTestSuite() {
    if (std::getenv(kFreshResult) == nullptr) {
      folder = karnelo_test::MakeTempFolder();
      setenv("KRN_TALV_CONFIG", (folder + "/none.conf").c_str(), 1);
      setenv("KRN_TALV_SOCKET_DIR", folder.c_str(), 1);
      setenv("KRN_TALV_DAEMON_TIMEOUT_MS", std::to_string(karnelo_test::kAnswerBoundMs).c_str(), 1);
      setenv("KRN_TALV_SIGN_LOG_DIR", (folder + "/log").c_str(), 1);
      setenv("KRN_TALV_PINPAD_LIBRARY", FAKE_PINPAD_PATH, 1);
      setenv("FAKE_PINPAD_LOG", (folder + "/pinpad.log").c_str(), 1);
      setenv("USER", "alice", 1);
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test.
    // RTLD_LOCAL keeps the library's names out of the global scope, so the tests reach them
    // through dlsym on this handle.
    handle = dlopen(KRN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (handle != nullptr) dlclose(handle);
    // The folder belongs to the process that made it; the fresh process must leave it, since its
    // parent is still using the socket and the files inside.
    if (std::getenv(kFreshResult) == nullptr) fs::remove_all(folder);
  }

  // Fn has to match the real signature, because the cast checks nothing. The check is an EXPECT
  // since gtest's ASSERT macros need a function that returns void.
  template <class Fn>
  static Fn Export(const char* name) {
    void* symbol = dlsym(handle, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
  }
  // Entry n of the provider table (word n + 1).
  template <class Fn>
  static Fn TableEntry(u32 n) {
    const Tokra::ProviderFunctionList* list = nullptr;
    EXPECT_EQ(Export<GetListFn>("TokraPT_GetFunctionList")(&list), 0u);
    return reinterpret_cast<Fn>(list->functions[n]);
  }

  // Handles of the slot's objects of a class, by a search run to its end.
  static std::vector<CK_OBJECT_HANDLE> Search(CK_ULONG objectClass) {
    Template t;
    t.Number(CKA_CLASS, objectClass);
    EXPECT_EQ(Export<FindInitFn>("P11_TOKEN_FindObjectsInit")(kSlot, t.entries.data(), t.entries.size()), 0u);
    std::vector<CK_OBJECT_HANDLE> all;
    // Room for two handles at a time, so a slot with three or more matching objects is read over
    // several calls and the continuing of a search is tested too.
    CK_OBJECT_HANDLE some[2];
    CK_ULONG n = 0;
    do {
      EXPECT_EQ(Export<FindFn>("P11_TOKEN_FindObjects")(some, 2, &n), 0u);
      // A call that returns no handles ends the loop; three objects come as 2, 1, 0. The limit of
      // 100 stops the loop should the provider never report an end.
      all.insert(all.end(), some, some + n);
    } while (n > 0 && all.size() < 100);
    // None of the search calls passes a search handle, so the provider itself remembers the
    // running search, and it is closed here before the caller can begin another.
    Export<FindFinalFn>("P11_TOKEN_FindObjectsFinal")();
    return all;
  }
  static Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    Bytes value(4096);
    // ulValueLen goes in as the room of the buffer and comes back as the length of the value, to
    // which the buffer is then cut.
    CK_ATTRIBUTE entry = {type, value.data(), value.size()};
    EXPECT_EQ(Export<AttributeFn>("P11_TOKEN_GetAttribute")(object, &entry, 1), 0u) << std::hex << type;
    value.resize(entry.ulValueLen);
    return value;
  }

  // Shared by ProviderLibrary and the suite derived from it. gtest runs the suite setup and
  // teardown for each of the two, one after the other, so each gets its own load of the library
  // and its own folder in these same members.
  static inline void* handle = nullptr;
  static inline std::string folder;
};

// The emulated token behind kSlot, a model that signs in one command, served by the daemon program.
class ProviderOnToken : public ProviderLibrary {
 protected:
  void SetUp() override {
    // The log folder outlives a single test, so it is emptied here; otherwise the record counts
    // would include signatures of an earlier test.
    fs::remove_all(folder + "/log");
    // The temporary stream closes at the end of this statement, so the fixture is complete on disk
    // before the daemon program is started with its path.
    std::ofstream(folder + "/fixture.txt") << "token " << kSlot << "\nmodel " << kSlot << " 4861\n";
    daemon = std::make_unique<DaemonProgram>(FAKE_DAEMON_PATH, folder, folder + "/fixture.txt");
  }
  void TearDown() override { daemon.reset(); }

  std::vector<std::string> LogRecords() const { return karnelo_test::SignLogRecords(folder + "/log"); }
  // Lengths of the command data of the 00 8A commands the token received so far.
  std::vector<size_t> SymmetricCommands() {
    // The answer reads "ok", a count, then that many lengths, for instance "ok 2 416 416". The
    // list keeps growing while the daemon runs, so a caller notes its size first and looks only at
    // what was added. The lengths include the key sent in front of the data.
    std::istringstream answer(daemon->Send("sent " + std::to_string(kSlot) + " 008A"));
    std::string ok;
    size_t count = 0;
    answer >> ok >> count;
    std::vector<size_t> lengths(count);
    for (size_t& length : lengths) answer >> length;
    return lengths;
  }

  std::unique_ptr<DaemonProgram> daemon;
};

TEST_F(ProviderOnToken, CertificateIsFoundAgainByAFreshProcessWithItsDerivedAttributes) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  karnelo_test::CertSpec fields;
  fields.subject = {{NID_commonName, V_ASN1_UTF8STRING, "Alice"}};
  fields.issuer = {{NID_commonName, V_ASN1_UTF8STRING, "TALV CA"}};
  fields.serial = {0x42, 0x17};
  const Bytes der = karnelo_test::MakeCertificateWithKey(fields, key.get());
  Template t;
  // Subject, issuer and serial number are left out of the template on purpose: the provider has to
  // derive them from the DER value, and the fresh process compares them.
  t.Number(CKA_CLASS, CKO_CERTIFICATE).Add(CKA_TOKEN, {1}).Add(CKA_VALUE, der).Add(CKA_LABEL, {'a', 'l'});
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(TableEntry<CreateFn>(16)(kSlot, 1, t.entries.data(), t.entries.size(), &object), 0u);
  // A handle carries the slot in its upper part and the object's index in the low 16 bits: slot 4
  // and index 1 give 0x40001.
  EXPECT_EQ(object, (CK_OBJECT_HANDLE{kSlot} << 16) | 1);

  const std::string result = folder + "/fresh.txt";
  // The exec replaces the whole process image, so nothing the provider holds in memory here can
  // help the child; it has to find the certificate through the daemon, which keeps running while
  // this test waits.
  const pid_t child = fork();
  if (child == 0) {
    setenv(kFreshResult, result.c_str(), 1);
    setenv(kFreshCertificate, ToHex(der).c_str(), 1);
    execl("/proc/self/exe", "fresh", "--gtest_filter=ProviderLibrary.HELPER_FreshProcessFindsTheStoredCertificate",
          static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and static destructors copied
    // from the parent, and 127 makes the status check below fail.
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The exit status alone is not enough, because gtest also exits with 0 when the filter matches
  // no test or the test is skipped. The word in the file shows that the helper ran to its end
  // without a failure.
  std::ifstream in(result);
  std::string found;
  std::getline(in, found);
  EXPECT_EQ(found, "found");
}

// Run by the test above in a fresh process of this program (ctest does not list HELPER_ cases); skipped otherwise.
TEST_F(ProviderLibrary, HELPER_FreshProcessFindsTheStoredCertificate) {
  const char* result = std::getenv(kFreshResult);
  if (result == nullptr) GTEST_SKIP() << "runs in the fresh process of another test";
  const std::vector<CK_OBJECT_HANDLE> found = Search(CKO_CERTIFICATE);
  ASSERT_EQ(found.size(), 1u);
  const Bytes der = FromHex(std::getenv(kFreshCertificate));
  EXPECT_EQ(Attribute(found[0], CKA_VALUE), der);
  EXPECT_EQ(Attribute(found[0], CKA_LABEL), Bytes({'a', 'l'}));
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  ASSERT_TRUE(cert);
  // Given a null output pointer, the i2d functions allocate the buffer themselves, and it must be
  // released with OPENSSL_free. The result is the full DER element with tag and length: a serial
  // of 42 17 is compared as 02 02 42 17.
  auto encoded = [](auto* value, auto encode) {
    unsigned char* out = nullptr;
    const int n = encode(value, &out);
    Bytes bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
  };
  EXPECT_EQ(Attribute(found[0], CKA_SUBJECT), encoded(X509_get_subject_name(cert.get()), i2d_X509_NAME));
  EXPECT_EQ(Attribute(found[0], CKA_ISSUER), encoded(X509_get_issuer_name(cert.get()), i2d_X509_NAME));
  EXPECT_EQ(Attribute(found[0], CKA_SERIAL_NUMBER),
            encoded(X509_get_serialNumber(cert.get()), i2d_ASN1_INTEGER));
  if (!HasFailure()) std::ofstream(result) << "found\n";
}

// One imported key goes through signing, verification, recovery and button signing, with OpenSSL
// as the judge. The order matters: the exact log count is checked before the later signatures add
// records, the SHA-256 signature made first is reused by the verification steps, and signing is
// switched off last because the key is of no use afterwards.
TEST_F(ProviderOnToken, ImportedKeySignsVerifiesAndIsLogged) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owner(EVP_RSA_gen(1024), EVP_PKEY_free);
  EVP_PKEY* key = owner.get();
  karnelo_test::Template t = karnelo_test::PrivateKeyTemplate(key, 1);
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(Export<CreateFn>("P11_TOKEN_CreateObjcet")(kSlot, 1, t.entries.data(), t.entries.size(), &object), 0u);
  // The key's number on the token, which the later verify and export calls take. It must not be 0,
  // as 0 tells those calls to use the public key given by the caller.
  const u8 keyNumber = Attribute(object, kKeyNumber).at(0);
  EXPECT_NE(keyNumber, 0);

  const auto sign = Export<SignFn>("P11_TOKEN_Sign");
  const Bytes data = Pattern(100);
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_ULONG length = 0;
  EXPECT_EQ(sign(object, &sha256, data.data(), data.size(), nullptr, &length), 0u);
  // The size query answers 256 although this 1024-bit key makes 128-byte signatures, so it gives
  // room that is enough, not the exact length. The exact length comes from a call with a buffer,
  // even one that is too small.
  EXPECT_EQ(length, 256u);
  u8 signature[256];
  length = 16;  // too small: nothing written, the length needed told
  EXPECT_EQ(sign(object, &sha256, data.data(), data.size(), signature, &length), Tokra::TOKRA_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  length = sizeof signature;
  ASSERT_EQ(sign(object, &sha256, data.data(), data.size(), signature, &length), 0u);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key);
  EXPECT_EQ(EVP_DigestVerify(md.get(), signature, length, data.data(), data.size()), 1);
  // Copied because the signature buffer is overwritten by each later signing call.
  const Bytes sha256Signature(signature, signature + length);

  // The signing log holds one record per signature the token made: the size query made none, the too
  // small room one (the token signed before its length was known), the last one.
  const std::vector<std::string> records = LogRecords();
  ASSERT_EQ(records.size(), 2u);
  for (const std::string& record : records)
    EXPECT_TRUE(std::regex_match(record, std::regex(karnelo_test::kSignRecordPattern)))
        << record;

  // CKM_RSA_PKCS signs the bytes as given; a whole MD5 DigestInfo goes as its hash with the MD5 flag.
  const Bytes md5Info = [&] {
    // An 18-byte header followed by the 16-byte hash, 34 bytes in all. The outer length 0x20
    // counts the 32 bytes after the first two, and the closing 04 10 announces the hash.
    Bytes info = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00,
                  0x04, 0x10};
    const Bytes hash = Digest(EVP_md5(), data);
    info.insert(info.end(), hash.begin(), hash.end());
    return info;
  }();
  CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM md5 = {CKM_MD5_RSA_PKCS, nullptr, 0};
  // Each row holds a mechanism, its input and what the signature must open to. The last two rows
  // expect the same bytes, so a caller who builds the DigestInfo and one who leaves the hashing to
  // the provider get equal contents. The 35 bytes of the first row are no DigestInfo and must come
  // back unchanged.
  for (const auto& [mechanism, bytes, opens] :
       {std::tuple{&raw, Pattern(35), Pattern(35)}, std::tuple{&raw, md5Info, md5Info},
        std::tuple{&md5, data, md5Info}}) {
    // The length is both room in and size out, so each call needs it set afresh; the previous call
    // left it at 128.
    length = sizeof signature;
    ASSERT_EQ(sign(object, mechanism, bytes.data(), bytes.size(), signature, &length), 0u);
    EXPECT_EQ(Opened(key, Bytes(signature, signature + length)), opens);
  }
  // SHA-512: its digest and DigestInfo are the longest the host computes.
  CK_MECHANISM sha512 = {CKM_SHA512_RSA_PKCS, nullptr, 0};
  // A 19-byte header and a 64-byte hash make 83 bytes, within the 117 that PKCS#1 v1.5 padding
  // leaves in a 128-byte block.
  length = sizeof signature;
  ASSERT_EQ(sign(object, &sha512, data.data(), data.size(), signature, &length), 0u);
  EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha512(), nullptr, key);
  EXPECT_EQ(EVP_DigestVerify(md.get(), signature, length, data.data(), data.size()), 1);
  CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
  length = sizeof signature;
  EXPECT_EQ(sign(object, &ecdsa, data.data(), data.size(), signature, &length), Tokra::TOKRA_ERR_MECHANISM_INVALID);

  // Verification on the token and with the exported public key in software.
  const auto verify = Export<VerifyFn>("P11_TOKEN_Verify");
  u8 blob[768];
  u32 blobLength = sizeof blob;
  ASSERT_EQ(Export<ExportFn>("P11_TOKEN_ExportPairKey")(kSlot, keyNumber, 0x20000, blob, &blobLength), 0u);
  Bytes damaged = sha256Signature;
  // One flipped bit is enough: the opened block no longer matches the expected one.
  damaged[5] ^= 1;
  // The key's own number sends the check to the token with no public key given; 0 makes the
  // provider check in software with the exported blob. Both ways must agree on the good and on the
  // damaged signature.
  for (const u8 number : {keyNumber, u8{0}}) {
    const u8* publicKey = number == 0 ? blob : nullptr;
    EXPECT_EQ(verify(kSlot, number, publicKey, &sha256, sha256Signature.data(), 128, data.data(), data.size()), 0u)
        << int{number};
    EXPECT_NE(verify(kSlot, number, publicKey, &sha256, damaged.data(), 128, data.data(), data.size()), 0u);
  }
  // Only the software path is held to an exact error code; for the token path above, any failure
  // will do.
  EXPECT_EQ(verify(kSlot, 0, blob, &sha256, damaged.data(), 128, data.data(), data.size()),
            Tokra::TOKRA_ERR_SIGNATURE_INVALID);
  // A parameter whose first byte is set signs and verifies the bare hash, in pairs.
  u8 bare = 1;
  CK_MECHANISM sha256Bare = {CKM_SHA256_RSA_PKCS, &bare, 1};
  length = sizeof signature;
  ASSERT_EQ(sign(object, &sha256Bare, data.data(), data.size(), signature, &length), 0u);
  // The opened block is the 32-byte hash alone, without the 19-byte header.
  EXPECT_EQ(Opened(key, Bytes(signature, signature + length)), Digest(EVP_sha256(), data));
  EXPECT_EQ(verify(kSlot, 0, blob, &sha256Bare, signature, 128, data.data(), data.size()), 0u);
  // The two forms do not mix: the plain mechanism expects a 51-byte DigestInfo, while this
  // signature holds 32 bytes.
  EXPECT_EQ(verify(kSlot, 0, blob, &sha256, signature, 128, data.data(), data.size()),
            Tokra::TOKRA_ERR_SIGNATURE_INVALID);
  // The signature passed here is the damaged one, yet the answer names the mechanism, so the
  // mechanism is judged before the signature.
  EXPECT_EQ(verify(kSlot, 0, blob, &ecdsa, damaged.data(), 128, data.data(), data.size()),
            Tokra::TOKRA_ERR_MECHANISM_INVALID);
  const auto recover = Export<RecoverFn>("P11_TOKEN_VerifyRecover");
  // 19 header bytes and the 32-byte hash give 51; the outer length 0x31 counts the 49 after the
  // first two.
  Bytes sha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                      0x05, 0x00, 0x04, 0x20};
  const Bytes hash = Digest(EVP_sha256(), data);
  sha256Info.insert(sha256Info.end(), hash.begin(), hash.end());
  for (const u8 number : {keyNumber, u8{0}}) {
    u8 out[256];
    // Ten bytes are too few for the 51 recovered, so the call must refuse and tell the length
    // needed; the second call has room enough.
    CK_ULONG outLength = 10;
    EXPECT_EQ(recover(kSlot, number, blob, sha256Signature.data(), 128, out, &outLength),
              Tokra::TOKRA_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLength, sha256Info.size());
    outLength = sizeof out;
    EXPECT_EQ(recover(kSlot, number, blob, sha256Signature.data(), 128, out, &outLength), 0u);
    EXPECT_EQ(Bytes(out, out + outLength), sha256Info) << int{number};
  }

  // Signing with the button: the token waits for the press, then signs; a cancel signs and logs nothing.
  const size_t logged = LogRecords().size();
  // The outcome of the button is set before the call, because signTalv runs on this same thread
  // and returns only once the press or the cancel has been handled.
  ASSERT_EQ(daemon->Send("button " + std::to_string(kSlot) + " press"), "ok");
  Tokra::S_TALV_SIGN_REQUEST request{};
  request.keyNumber = keyNumber;
  request.flags = Tokra::HASH_SHA256;
  // The request takes the finished hash, not the message; the flag says which algorithm's
  // DigestInfo belongs around it.
  request.data = hash.data();
  request.length = static_cast<u32>(hash.size());
  request.output = signature;
  request.outputLength = sizeof signature;
  const auto signTalv = TableEntry<SignTalvFn>(49);
  ASSERT_EQ(signTalv(kSlot, &request), 0u);
  const Bytes opened = Opened(key, Bytes(signature, signature + u32{request.outputLength}));
  // Only the front of the opened block is compared, so further bytes may follow the DigestInfo.
  // The length check comes first to keep the range below within the vector.
  ASSERT_GE(opened.size(), sha256Info.size());
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<long>(sha256Info.size())), sha256Info);
  EXPECT_EQ(LogRecords().size(), logged + 1);
  ASSERT_EQ(daemon->Send("button " + std::to_string(kSlot) + " cancel"), "ok");
  // The successful call replaced the room with the signature's length, so it is set again.
  request.outputLength = sizeof signature;
  EXPECT_EQ(signTalv(kSlot, &request), Tokra::TOKRA_CONFIRM_CANCELLED);
  EXPECT_EQ(LogRecords().size(), logged + 1);

  // A key marked not for signing signs nothing.
  Template off;
  off.Add(CKA_SIGN, {0});
  ASSERT_EQ(Export<SetAttributeFn>("P11_TOKEN_SetAttribute")(object, off.entries.data(), 1), 0u);
  length = sizeof signature;
  EXPECT_EQ(sign(object, &sha256, data.data(), data.size(), signature, &length), Tokra::TOKRA_ERR_NOT_SUPPORTED);
  // By the handle layout, 0x12345 means slot 1, index 0x2345, which this test never made. An
  // unknown handle gets a different error from a known key that may not sign.
  EXPECT_EQ(sign(0x12345, &sha256, data.data(), data.size(), signature, &length), Tokra::TOKRA_ERR_HANDLE_INVALID);
}

// The token's symmetric families through the provider table: the token gets pieces of at most 400 bytes (its
// key in front of each), the host chains and pads, and the result equals OpenSSL's AES over the whole data.
TEST_F(ProviderOnToken, VendorFamiliesSplitIntoTokenPiecesAndEqualOpenSsl) {
  // The cache makes certificates and key pairs only: a session object is turned into the secret key here.
  Template t;
  t.Number(CKA_CLASS, CKO_PUBLIC_KEY).Add(CKA_TOKEN, {0}).Number(CKA_KEY_TYPE, CKK_RSA);
  t.Add(CKA_MODULUS, Pattern(64)).Add(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(TableEntry<CreateFn>(16)(kSlot, 1, t.entries.data(), t.entries.size(), &object), 0u);
  // 32 bytes serve both key sizes: the AES-256 mechanisms use all of them, the AES-128 ones the
  // first 16.
  const Bytes value = Pattern(32);
  Template secret;
  secret.Number(CKA_CLASS, CKO_SECRET_KEY).Number(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Add(CKA_VALUE, value);
  ASSERT_EQ(TableEntry<SetAttributeFn>(14)(object, secret.entries.data(), secret.entries.size()), 0u);

  const auto init = TableEntry<EncryptInitFn>(23);
  const auto update = TableEntry<EncryptUpdateFn>(24);
  const auto final = TableEntry<EncryptFinalFn>(25);
  // One encryption run. chained means CBC with an IV, otherwise ECB; pieces lists the data bytes
  // expected in each token command, in order and without the key.
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_CIPHER* (*cipher)();
    size_t keyLength;
    bool chained, padded;
    size_t dataLength;
    std::vector<size_t> pieces;
  };
  // 1008 bytes go as 400 + 400 + 208. With padding, 1000 bytes hold 992 in whole blocks (400 + 400
  // + 192), and the last 8 are padded to a block of 16. The padded 400 bytes already end on a
  // block boundary, so a full extra block of 16 follows.
  const Case cases[] = {
      {0x80110001, EVP_aes_128_cbc, 16, true, false, 1008, {400, 400, 208}},
      {0x80120101, EVP_aes_256_cbc, 32, true, true, 1000, {400, 400, 192, 16}},
      {0x80110002, EVP_aes_128_ecb, 16, false, false, 48, {48}},
      {0x80120102, EVP_aes_256_ecb, 32, false, true, 400, {400, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mechanism);
    const Bytes data = Pattern(c.dataLength);
    Bytes iv(16, 0x3C);
    CK_MECHANISM mechanism = {c.mechanism, c.chained ? iv.data() : nullptr, c.chained ? iv.size() : 0};
    CK_DEVALG_DATA context{};
    // Taken before the run, since the daemon's list still holds the commands of the earlier cases.
    const size_t before = SymmetricCommands().size();
    ASSERT_EQ(init(&context, &mechanism, object), 0u);
    // Update and final get neither a slot nor an object handle, so the caller puts the slot into
    // the context after init and before the first update.
    context.slot = kSlot;
    Bytes cipher(c.dataLength + 32);
    u32 length = static_cast<u32>(cipher.size());
    ASSERT_EQ(update(&context, data.data(), static_cast<u32>(data.size()), cipher.data(), &length), 0u);
    // Final writes directly behind what update produced and is told only the room that is left.
    // For 1000 bytes of input the two lengths add up to 1008.
    u32 tail = static_cast<u32>(cipher.size()) - length;
    ASSERT_EQ(final(&context, cipher.data() + length, &tail), 0u);
    cipher.resize(length + tail);

    const Bytes key(value.begin(), value.begin() + static_cast<long>(c.keyLength));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Padding adds at most one block, hence 16 bytes more than the data.
    Bytes expected(data.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx.get(), c.cipher(), nullptr, key.data(), c.chained ? iv.data() : nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), c.padded ? 1 : 0);
    EVP_EncryptUpdate(ctx.get(), expected.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx.get(), expected.data() + n, &m);
    expected.resize(static_cast<size_t>(n + m));
    EXPECT_EQ(cipher, expected);

    const std::vector<size_t> all = SymmetricCommands();
    std::vector<size_t> pieces;
    // The key is taken off each length: 416 - 16 and 432 - 32 both leave 400 bytes of data.
    for (size_t i = before; i < all.size(); ++i) pieces.push_back(all[i] - c.keyLength);
    EXPECT_EQ(pieces, c.pieces);
  }
}

TEST_F(ProviderOnToken, GeneratedKeyHandsOutItsModulus) {
  using GenerateFn = u32 (*)(CK_SLOT_ID, u32, void*, u32, u8*, u8*, u32*);
  u32 rsaForm = 1;
  u8 keyNumber = 0, modulus[256];
  u32 modulusLength = 0;
  // modulusLength goes in as 0 and the call must still succeed, so it is an output only and does
  // not limit what is written to the buffer.
  ASSERT_EQ(TableEntry<GenerateFn>(39)(kSlot, 1024, &rsaForm, 0, &keyNumber, modulus, &modulusLength), 0u);
  EXPECT_NE(keyNumber, 0);
  ASSERT_EQ(modulusLength, 128u);
  u8 blob[768];
  u32 blobLength = sizeof blob;
  ASSERT_EQ(Export<ExportFn>("P11_TOKEN_ExportPairKey")(kSlot, keyNumber, 0x20000, blob, &blobLength), 0u);
  // The modulus stands at offset 256 of the exported blob, 128 bytes for a 1024-bit key, in the
  // same byte order as the generating call returns it.
  EXPECT_EQ(Bytes(modulus, modulus + 128), Bytes(blob + 256, blob + 384));
  // The top bit of the first byte is set, so the modulus has its full 1024 bits and starts with
  // its most significant byte.
  EXPECT_EQ(modulus[0] & 0x80, 0x80);
}

// Runs without a daemon, so hashing must be done on the host and the decryption entries must
// refuse without asking a token.
TEST_F(ProviderLibrary, DigestsAndTheRefusingDecryptionEntries) {
  const auto init = Export<DigestInitFn>("P11_TOKEN_DigestInit");
  const auto digest = Export<DigestFn>("P11_TOKEN_Digest");
  void* state = nullptr;
  // SHA-224 is refused, and the same state pointer must then still serve the SHA-256 start.
  EXPECT_EQ(init(nullptr, &state, CKM_SHA224), 0x70u);
  ASSERT_EQ(init(nullptr, &state, CKM_SHA256), 0u);
  const Bytes data = Pattern(77);
  u8 out[64];
  u32 length = 0;
  ASSERT_EQ(digest(nullptr, state, data.data(), static_cast<u32>(data.size()), out, &length), 0u);
  EXPECT_EQ(Bytes(out, out + length), Digest(EVP_sha256(), data));
  // These entries are called without arguments through one common type, which works because the
  // refusal depends on none.
  for (const char* name : {"P11_TOKEN_Decrypt", "P11_TOKEN_DecryptUpdate", "P11_TOKEN_DecryptFinal"})
    EXPECT_EQ(Export<NoArgumentFn>(name)(), Tokra::TOKRA_ERR_NOT_SUPPORTED) << name;
}

}  // namespace
