// Signing through the token layer against the fake daemon's emulated token and the fake PIN-pad library;
// signatures are checked with OpenSSL, the signing log is read back and decoded.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "karnelo/Bin/TALVLogFile.h"
#include "karnelo/Bin/TokraPinpad.h"
#include "karnelo/Bin/krn_result.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/TokraSocket.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraSign.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/rsa_blob.h"
#include "tests/karnelo/sign_log.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FakeTokraToken;
using karnelo_test::Base64Decode;
using karnelo_test::CodeOf;
using namespace Tokra;

constexpr u32 kSlot = 5;

// Shared by the tests that install the clock and not reset between them, so readings keep growing
// from test to test and only differences between them mean anything.
u64 g_now = 0;
// Moves 1000 on at each reading without sleeping, so a wait that measures elapsed time by this
// clock reaches its bound after a limited number of readings. The first reading gives 1000.
u64 SteppingClock() { return g_now += 1000; }

Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

// The bytes a PKCS#1 v1.5 type 1 signature opens to under the key.
Bytes Opened(EVP_PKEY* key, const Bytes& signature) {
  // No signature digest is set on the context, so OpenSSL strips only the padding and returns the
  // whole block inside it. That lets the tests tell a DigestInfo from a bare hash.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  size_t size = out.size();
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  const int ok = EVP_PKEY_verify_recover(ctx, out.data(), &size, signature.data(), signature.size());
  EVP_PKEY_CTX_free(ctx);
  // A signature that does not open gives an empty result, which cannot equal the non-empty bytes
  // the tests expect.
  out.resize(ok == 1 ? size : 0);
  return out;
}

// Gives each test a fresh RSA key that exists twice: in the host's memory for checking with
// OpenSSL, and on the emulated token under keyNo for signing. The log folder lies inside the
// test's own folder, so record counts start from nothing.
class SignTest : public karnelo_test::TokenTest<kSlot> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    logFolder = folder + "/state/talv/.TALVUkeyLog";
    setenv("KRN_TALV_SIGN_LOG_DIR", logFolder.c_str(), 1);
    setenv("FAKE_PINPAD_LOG", (folder + "/pinpad.log").c_str(), 1);
    setenv("KRN_TALV_PINPAD_LIBRARY", FAKE_PINPAD_PATH, 1);
    setenv("USER", "alice", 1);
    // Runs after the variables above are set, so that the settings are read with this test's
    // values and before the import uses the token layer.
    RefreshSettings();
    SetButtonClock(SteppingClock);
    // 2048 bits make each RSA signature 256 bytes long, the size of the signature buffers in the
    // tests.
    key = EVP_RSA_gen(2048);
    const Bytes blob = karnelo_test::PrivateBlob(key);
    // The import fills keyNo, which the later calls use to name the key. A fatal failure here
    // makes googletest skip the test body but still run TearDown, so the key is freed either way.
    ASSERT_EQ(TokraT_ImportPairKey(kSlot, &keyNo, KEY_FLAG_PRIVATE, blob.data(), static_cast<u32>(blob.size())), 0u);
  }
  void TearDown() override {
    // Takes the stepping clock out again, so that it does not stay in force after this test.
    SetButtonClock(nullptr);
    EVP_PKEY_free(key);
    unsetenv("KRN_TALV_SIGN_LOG_DIR");
    unsetenv("KRN_TALV_PINPAD_LIBRARY");
    TokenTest::TearDown();
  }
  std::vector<std::string> LogRecords() const { return karnelo_test::SignLogRecords(logFolder); }

  // The request keeps pointers to digest and output without copying them, so both must outlive it.
  // Fields not set here stay zero, and outputLength goes in as the room available.
  S_TALV_SIGN_REQUEST Request(const Bytes& digest, u8* output, u32 room) const {
    S_TALV_SIGN_REQUEST request{};
    request.keyNumber = keyNo;
    request.flags = HASH_SHA256;
    request.data = digest.data();
    request.length = static_cast<u32>(digest.size());
    request.output = output;
    request.outputLength = room;
    return request;
  }

  std::string logFolder;
  EVP_PKEY* key = nullptr;
  u32 keyNo = 0;
};

TEST_F(SignTest, TokenSignatureVerifiesAndIsLogged) {
  const Bytes digest = Sha256({'h', 'e', 'l', 'l', 'o'});
  u8 signature[256];
  u32 length = sizeof signature;
  EXPECT_EQ(TokraT_RsaSign(kSlot, keyNo, HASH_SHA256, digest.data(), 32, signature, &length), 0u);
  // The length byte 35 is the three bytes that follow it here (key number, 0x22, 0x00) plus the
  // 32-byte hash.
  EXPECT_EQ(Sent({0xE0, 0x22, 0x41, 0xB6, 35, static_cast<u8>(keyNo), 0x22, 0x00}), 1u);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // With the digest set, OpenSSL expects the hash wrapped in a SHA-256 DigestInfo, so this passes
  // only if the signature holds that wrapping too.
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  EXPECT_EQ(EVP_PKEY_verify(ctx, signature, length, digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);

  const std::vector<std::string> records = LogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(std::regex_match(records[0], std::regex(karnelo_test::kSignRecordPattern)))
      << records[0];
  // Folder and file must be closed to other users: 0700 and 0600 are compared exactly, after
  // masking off the file-type bits. The second log file is expected to exist after just one
  // record.
  struct stat st;
  ASSERT_EQ(stat(logFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((logFolder + "/talv_krnkey_2.uklog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A raw hash goes with algorithm byte 0x02 and is signed as given.
  length = sizeof signature;
  EXPECT_EQ(TokraT_RsaSign(kSlot, keyNo, HASH_SHA256 | SIGN_RAW_HASH, digest.data(), 32, signature, &length), 0u);
  EXPECT_EQ(Opened(key, Bytes(signature, signature + length)), digest);
  // A model that hands out no signature this way signs nothing and logs nothing.
  Token([](FakeTokraToken& t) { t.SetModel("1234"); });
  // The lambda drops the call's return value, so the code compared here has to reach CodeOf in
  // another way than by return.
  EXPECT_EQ(CodeOf([&] { TokraT_RsaSign(kSlot, keyNo, HASH_SHA256, digest.data(), 32, signature, &length); }),
            TOKRA_ERR_GENERAL);
  // The two records are the DigestInfo signature and the raw one; the refused call added none.
  EXPECT_EQ(LogRecords().size(), 2u);
  // A too small output learns the size.
  Token([](FakeTokraToken& t) { t.SetModel("4861"); });
  length = 16;
  EXPECT_EQ(CodeOf([&] { TokraT_RsaSign(kSlot, keyNo, HASH_SHA256, digest.data(), 32, signature, &length); }),
            TOKRA_ERR_BUFFER_TOO_SMALL);
  // The call replaces the 16 with the size needed, 2048 / 8 = 256 bytes, so a caller can repeat it
  // with enough room.
  EXPECT_EQ(length, 256u);
}

TEST_F(SignTest, ButtonSigningOpensToTheDoubleSignature) {
  const Bytes digest = Sha256({'p', 'a', 'y'});
  for (const char* model : {"4861", "4725"}) {
    Token([&](FakeTokraToken& t) {
      t.SetModel(model);
      t.SetButton(FakeTokraToken::Button::Press, 2);
    });
    u8 signature[256];
    S_TALV_SIGN_REQUEST request = Request(digest, signature, sizeof signature);
    EXPECT_EQ(TokraT_RsaSign_talv(kSlot, &request), 0u) << model;
    const Bytes opened = Opened(key, Bytes(signature, signature + u32{request.outputLength}));
    // The DigestInfo header for SHA-256. Its outer length 0x31 is 49: 15 bytes of algorithm
    // identifier, 2 bytes of octet-string header and the 32-byte hash, whose length is the closing
    // 0x20.
    Bytes expected = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                      0x05, 0x00, 0x04, 0x20};
    expected.insert(expected.end(), digest.begin(), digest.end());
    // For 4861 a second hash follows, giving 19 + 32 + 32 = 83 bytes while the outer length still
    // says 49. An ordinary PKCS#1 check would reject that, which is why the test opens the
    // signature and compares bytes. The second hash is that of empty input, as the request carries
    // no further data.
    if (std::string(model) != "4725") {
      const Bytes shown = Sha256({});
      expected.insert(expected.end(), shown.begin(), shown.end());
    }
    EXPECT_EQ(opened, expected) << model;
  }
  // One record for each of the two models; the cancelled request below must leave the count
  // unchanged.
  EXPECT_EQ(LogRecords().size(), 2u);

  // Refused at the token: the refusal passes up and nothing is logged.
  Token([](FakeTokraToken& t) { t.SetButton(FakeTokraToken::Button::Cancel, 0); });
  u8 signature[256];
  S_TALV_SIGN_REQUEST request = Request(digest, signature, sizeof signature);
  EXPECT_EQ(TokraT_RsaSign_talv(kSlot, &request), TOKRA_CONFIRM_CANCELLED);
  EXPECT_EQ(LogRecords().size(), 2u);
}

TEST_F(SignTest, VerifyAndRecoverOnTheToken) {
  const Bytes message = {'a', 'b', 'c'};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes signature(256);
  size_t size = signature.size();
  // With no digest set, OpenSSL pads and signs the three message bytes as they are, so opening the
  // signature gives "abc" back.
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_sign(ctx, signature.data(), &size, message.data(), message.size());
  EVP_PKEY_CTX_free(ctx);

  Bytes data = message;
  u32 length = 3;
  // With flags 0 the data buffer is input and is compared with what the signature opens to. With
  // HASH_SHA256 further down, the buffer is output instead: length goes in as its room and comes
  // back as the recovered size.
  EXPECT_EQ(TokraT_RsaVerify(kSlot, keyNo, 0, signature.data(), 256, data.data(), &length), 0u);
  data[0] = 'x';
  EXPECT_EQ(CodeOf([&] { TokraT_RsaVerify(kSlot, keyNo, 0, signature.data(), 256, data.data(), &length); }),
            CardStatusCode(0x6988));
  u8 recovered[64];
  length = sizeof recovered;
  EXPECT_EQ(TokraT_RsaVerify(kSlot, keyNo, HASH_SHA256, signature.data(), 256, recovered, &length), 0u);
  EXPECT_EQ(Bytes(recovered, recovered + length), message);
  // 257 bytes is one more than the 2048-bit modulus holds.
  EXPECT_EQ(CodeOf([&] { TokraT_RsaVerify(kSlot, keyNo, 0, Bytes(257).data(), 257, data.data(), &length); }),
            TOKRA_ERR_INVALID_PARAM);
}

TEST_F(SignTest, ChunkedSigningSplitsByTheTokensCapacity) {
  S_DEV_KEYPAIRINFO record{};
  record.bits = 256;
  record.algorithmFlags = 0x400000;
  u32 ecKey = 0;
  ASSERT_EQ(TokraT_GeneratePairKeyEx(kSlot, 1, &record, &ecKey, nullptr), 0u);
  struct Case {
    u16 capacity;
    u32 length;
    // P2 marks the chunk's place: 1 for the first, 0 for a middle one, 2 for the last, and 3, both
    // marks together, for a single chunk. So 300 bytes at capacity 128 go as 128, 128 and 44,
    // while 256 bytes end with a full last chunk and no empty one after it.
    std::vector<std::pair<u8, u32>> chunks;  // P2 and length
  } cases[] = {
      {128, 300, {{1, 128}, {0, 128}, {2, 44}}},
      {128, 256, {{1, 128}, {2, 128}}},
      {128, 100, {{3, 100}}},
      {0, 130, {{1, 128}, {2, 2}}},  // a capacity of 0 is taken as 128
  };
  for (const Case& c : cases) {
    Token([&](FakeTokraToken& t) { t.SetChunkCapacity(c.capacity); });
    // Requests pile up over the cases, so only those from this index on belong to the current one.
    const size_t before = daemon->Requests(kSlot).size();
    const Bytes data(c.length, 0x33);
    u8 signature[256];
    u32 length = sizeof signature;
    EXPECT_EQ(TokraT_ECCSign(kSlot, ecKey, 0, data.data(), c.length, signature, &length), 0u);
    std::vector<std::pair<u8, u32>> chunks;
    const std::vector<Bytes> requests = daemon->Requests(kSlot);
    for (size_t i = before; i < requests.size(); ++i) {
      const Bytes& r = requests[i];
      // The length is read in its extended form, high byte first in r[5] and r[6]: 0x00 0x80 is
      // 128. The size test keeps these reads within the request.
      if (r.size() > 7 && r[0] == 0xE0 && r[1] == 0xC2) chunks.emplace_back(r[3], static_cast<u32>(r[5] << 8 | r[6]));
    }
    EXPECT_EQ(chunks, c.chunks) << c.length;
    const EVP_PKEY* ec = nullptr;
    // The pointer refers to the key held by the emulated token, so it is not freed here.
    Token([&](FakeTokraToken& t) { ec = static_cast<const EVP_PKEY*>(t.KeyAt(static_cast<u8>(ecKey))); });
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(ec), nullptr);
    // The hash covers the whole message, so the check passes only if the token joined the chunks
    // into one signature instead of signing them singly.
    const Bytes digest = Sha256(data);
    EVP_PKEY_verify_init(ctx);
    EXPECT_EQ(EVP_PKEY_verify(ctx, signature, length, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
  }
}

TEST_F(SignTest, SymmetricCalculationWithAHostKey) {
  // This AES key hides the fixture's RSA key of the same name within the test.
  const Bytes key(16, 0x07);
  for (u32 length : {32u, 256u}) {  // the short form, and the extended one above 254 bytes
    const Bytes input(length, 0x21);
    Bytes out(length);
    u32 outLength = length;
    EXPECT_EQ(TokraT_DevAlgCalc(kSlot, 1, 0, key.data(), input.data(), length, out.data(), &outLength), 0u);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block, as EVP_EncryptUpdate may need room for the input plus a block. With padding
    // off and whole 16-byte blocks, n equals length and no final call is needed.
    Bytes expected(length + 16);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected.data(), &n, input.data(), static_cast<int>(length));
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, expected) << length;
  }
  // Lengths whose sum with the key wraps in 32 bits are refused before anything is read or sent.
  const size_t sent = daemon->Requests(kSlot).size();
  // Added to the 16-byte key in 32 bits, these lengths wrap to 0 and 15, which a check on the sum
  // alone would take for small. The input is a single byte, so the refusal has to come before any
  // read.
  for (u32 length : {0xFFFFFFF0u, 0xFFFFFFFFu}) {
    u8 in[1] = {}, out[16] = {};
    u32 outLength = sizeof out;
    EXPECT_EQ(CodeOf([&] { TokraT_DevAlgCalc(kSlot, 1, 0, key.data(), in, length, out, &outLength); }),
              TOKRA_ERR_INVALID_PARAM)
        << length;
  }
  EXPECT_EQ(daemon->Requests(kSlot).size(), sent);
}

// The token's last signature is handed out once it opens to the DigestInfo of the hash and the data.
TEST_F(SignTest, StandardSignatureIsCheckedAgainstTheModulus) {
  const Bytes digest = Sha256({'s', 't', 'd'});
  u8 signature[256];
  u32 length = sizeof signature;
  // Signing first leaves the token with a last signature, which the checks below fetch through the
  // socket.
  ASSERT_EQ(TokraT_RsaSign(kSlot, keyNo, HASH_SHA256, digest.data(), 32, signature, &length), 0u);
  const Bytes modulus = karnelo_test::Component(key, "n");
  CTokraSocketIns socket;
  socket.Init(kSlot);
  socket.ConnectSocket();
  u8 out[256] = {};
  u32 outLength = sizeof out;
  EXPECT_EQ(socket.X_VerifyStdSign(HASH_SHA256, modulus.data(), 256, digest.data(), 32, out, &outLength), 0u);
  EXPECT_EQ(Bytes(out, out + outLength), Bytes(signature, signature + length));
  // Data the signature was not made over: five reads, then the header file is selected again.
  const Bytes other = Sha256({'x'});
  const Bytes selectHeader = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x12};
  // Counted beforehand, because earlier commands may have selected the same file; only the one new
  // selection matters.
  const size_t selects = Sent(selectHeader);
  outLength = sizeof out;
  EXPECT_EQ(socket.X_VerifyStdSign(HASH_SHA256, modulus.data(), 256, other.data(), 32, out, &outLength),
            TOKRA_ERR_GENERAL);
  EXPECT_EQ(Sent({0xE0, 0x2A, 0x9E, 0x9A, 0x00}), 7u);  // the signing's own read, one, then five
  EXPECT_EQ(Sent(selectHeader), selects + 1);
  // The data matches this time, so the short output alone causes the refusal.
  outLength = 16;
  EXPECT_EQ(socket.X_VerifyStdSign(HASH_SHA256, modulus.data(), 256, digest.data(), 32, out, &outLength),
            TOKRA_ERR_BUFFER_TOO_SMALL);
}

TEST_F(SignTest, DoubleSignCommandAndPrompt) {
  const Bytes digest(32, 0xD1), shown(300, 0x44);
  S_DEV_SIGN_HASH request{};
  request.keyNumber = 3;
  request.flags = HASH_SHA256;
  request.blockB = digest.data();
  request.lengthB = 32;
  request.blockD = shown.data();
  request.lengthD = 10;
  CTokraSocketIns socket;
  std::vector<u8> command;
  // Five header bytes, then key number and two more bytes, block B and the first 10 bytes of block
  // D: 50 in all, with 45 as the length byte.
  ASSERT_EQ(socket.X_GetDoubleSignData(request, command), 5u + 3 + 32 + 10);
  EXPECT_EQ(Bytes(command.begin(), command.begin() + 8), (Bytes{0xE0, 0x22, 0x41, 0xE6, 45, 3, 0x02, 0x00}));
  EXPECT_EQ(Bytes(command.end() - 10, command.end()), Bytes(10, 0x44));
  request.lengthD = 300;  // 335 bytes of data: the extended Lc
  ASSERT_EQ(socket.X_GetDoubleSignData(request, command), 7u + 335);
  // A zero byte announces the two-byte length, and 0x014F is 3 + 32 + 300 = 335. The header thus
  // grows from five to seven bytes.
  EXPECT_EQ(Bytes(command.begin() + 4, command.begin() + 7), (Bytes{0x00, 0x01, 0x4F}));
  // A length of 300 without a block behind it builds no command, and the result is 0.
  request.blockD = nullptr;
  EXPECT_EQ(socket.X_GetDoubleSignData(request, command), 0u);
  // The data (3 bytes, B and D) must fit 0xFFFF bytes, also when B alone nearly fills them.
  struct LengthCase {
    u32 lengthB, lengthD;
    bool fits;
  };
  const Bytes large(0xFFFF, 0x55);
  request.blockB = request.blockD = large.data();
  // The limit is exact: 3 + 0xFFF0 + 0x0C is 0xFFFF and fits, one byte more is 0x10000 and does
  // not. No length exceeds the shared 0xFFFF-byte buffer, so each accepted case reads within it.
  for (const LengthCase& c : {LengthCase{0xFFFC, 0, true}, LengthCase{0xFFF0, 0x0C, true},
                              LengthCase{0xFFF0, 0x0D, false}, LengthCase{0xFFFD, 1, false},
                              LengthCase{0xFFFF, 1, false}, LengthCase{1, 0xFFFF, false}}) {
    request.lengthB = c.lengthB;
    request.lengthD = c.lengthD;
    EXPECT_EQ(socket.X_GetDoubleSignData(request, command) != 0, c.fits) << c.lengthB << " " << c.lengthD;
  }

  // Thirteen characters and the terminating zero, so 14 is the smallest room that works and 13 is
  // refused.
  char notice[14];
  EXPECT_EQ(X_GetLabelNotice(notice, sizeof notice), 0u);
  EXPECT_STREQ(notice, "please put ok");
  EXPECT_EQ(X_GetLabelNotice(notice, 13), TOKRA_ERR_BUFFER_TOO_SMALL);
}

TEST(SignLog, FilesTakeTurnsAndLinksAreNotFollowed) {
  const std::string root = karnelo_test::MakeTempFolder();
  const std::string folder = root + "/log";
  setenv("KRN_TALV_SIGN_LOG_DIR", folder.c_str(), 1);
  RefreshSettings();
  char path[1024];
  ASSERT_TRUE(OS::CTokraLog::Init(path, sizeof path));
  EXPECT_EQ(std::string(path), folder + "/talv_krnkey_1.uklog");
  const std::string one = folder + "/talv_krnkey_1.uklog", two = folder + "/talv_krnkey_2.uklog";
  // Growing the file with truncate reaches the limit without writing records. At exactly
  // SWITCH_SIZE the first file is still used; one byte more moves on to the second.
  ASSERT_EQ(truncate(one.c_str(), OS::CTokraLog::SWITCH_SIZE), 0);
  ASSERT_TRUE(OS::CTokraLog::Init(path, sizeof path));
  EXPECT_EQ(std::string(path), one);
  ASSERT_EQ(truncate(one.c_str(), OS::CTokraLog::SWITCH_SIZE + 1), 0);
  ASSERT_TRUE(OS::CTokraLog::Init(path, sizeof path));
  EXPECT_EQ(std::string(path), two);
  // Both full: the older one is emptied and takes the record.
  ASSERT_EQ(truncate(two.c_str(), OS::CTokraLog::SWITCH_SIZE + 1), 0);
  // Sets access and modification time to 1000 seconds after the epoch, so the second file is
  // clearly the older whatever the speed of the test.
  const timespec older[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, two.c_str(), older, 0), 0);
  OS::CTokraLog::WriteLog(OS::CTokraLog::EVENT_SIGN, "A SERIAL LONGER THAN SIXTEEN");
  EXPECT_GT(std::filesystem::file_size(two), 0u);
  EXPECT_LT(std::filesystem::file_size(two), 200u);
  std::ifstream in(two);
  std::string line;
  std::getline(in, line);
  // getline has already dropped the newline; one more closing character goes before decoding.
  line.pop_back();
  // The serial is cut to 16 characters, which here end with the space after LONGER.
  EXPECT_NE(Base64Decode(line).find("[A SERIAL LONGER ][Sign]"), std::string::npos);

  // A link planted in place of a log file is never written through.
  const std::string target = root + "/victim";
  std::ofstream(target) << "keep";
  // Both files go, so that the next write starts from an empty folder, where the first name is
  // chosen, and meets the link.
  std::filesystem::remove(one);
  std::filesystem::remove(two);
  ASSERT_EQ(symlink(target.c_str(), one.c_str()), 0);
  OS::CTokraLog::WriteLog(OS::CTokraLog::EVENT_SIGN, "S");
  std::ifstream victim(target);
  std::string text;
  // Text appended to the target would lengthen this word and emptying it would leave the string
  // blank, so the comparison catches both.
  victim >> text;
  EXPECT_EQ(text, "keep");
  unsetenv("KRN_TALV_SIGN_LOG_DIR");
  std::filesystem::remove_all(root);
}

}  // namespace
