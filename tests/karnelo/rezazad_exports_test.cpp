// The RezaZad exports of KRN_TALV_Dll loaded with dlopen into a process that uses the crypto library itself:
// they work by name, and the legacy ciphers they use leave the process's own library context as it was. The
// library's C++ names (the utility library's managers, the DES members) are found by their mangled names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "karnelo/Bin/LGN30/lgnbase.h"
#include "tests/karnelo/hex.h"
#include "tests/karnelo/loaded_library.h"
#include "tests/karnelo/rezazad_fixtures.h"

namespace {

using namespace karnelo_test;

using AlgCryptFn = int (*)(unsigned char*, int, const unsigned char*, unsigned);
using PackageP10Fn = int (*)(const char*, unsigned, const unsigned char*, unsigned, const unsigned char*, unsigned,
                             unsigned, unsigned char*, unsigned*);
using MacFn = int (*)(const unsigned char*, const unsigned char*, unsigned, unsigned char*, unsigned*, unsigned);

using RezaZadExports = LoadedLibrary;

TEST_F(RezaZadExports, LegacyCiphersStayInTheLibrarysOwnContext) {
  auto encrypt = Export<AlgCryptFn>("ALG_Encrypt");
  auto decrypt = Export<AlgCryptFn>("ALG_Decrypt");
  ASSERT_TRUE(encrypt && decrypt);
  const unsigned char key[24] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  for (unsigned id : {1u, 5u, 9u, 17u, 22u}) {
    unsigned char buffer[48] = "twenty-one bytes here";
    const int n = encrypt(buffer, 21, key, id);
    ASSERT_GT(n, 0) << id;
    ASSERT_EQ(decrypt(buffer, n, key, id), 21) << id;
    EXPECT_EQ(std::memcmp(buffer, "twenty-one bytes here", 21), 0) << id;
  }
  // The process's default context still has no single DES.
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  EXPECT_EQ(des, nullptr);
  EVP_CIPHER_free(des);
}

TEST_F(RezaZadExports, RequestAndMacByName) {
  auto package = Export<PackageP10Fn>("Ossl_PackageP10");
  auto mac = Export<MacFn>("NMBQ_Mac");
  ASSERT_TRUE(package && mac);
  Pkey key = RsaKey(1024);
  const Bytes modulus = RsaModulus(key.get());
  unsigned length = 1024;
  Bytes info(length);
  ASSERT_EQ(package("Loaded", 6, modulus.data(), 128, nullptr, 0, 0x40000, info.data(), &length), 1);
  info.resize(length);
  const Bytes signature = Sign(key.get(), EVP_sha256(), info);
  length = 1024;
  Bytes request(length);
  ASSERT_EQ(package("Loaded", 6, modulus.data(), 128, signature.data(), 128, 0x40000, request.data(), &length), 1);
  const unsigned char* p = request.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(length));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  X509_REQ_free(req);

  const unsigned char sm4Key[16] = {1};
  unsigned char out[4];
  unsigned outLength = 0;
  EXPECT_EQ(mac(sm4Key, request.data(), 15, out, &outLength, 26), 0);
  EXPECT_EQ(outLength, 4u);
}

// The exported manager pointers, by the names a C++ caller's linker looks for, point at working managers.
TEST_F(RezaZadExports, ManagersFoundByTheirCxxNamesWork) {
  auto* memory = Export<LGN::IMemoryManager**>("_ZN3LGN17_lgnMemoryManagerE");
  auto* buffers = Export<LGN::IBufferMgr**>("_ZN3LGN17_lgnBufferManagerE");
  ASSERT_TRUE(memory && buffers && *memory && *buffers);
  LGN::IMemoryManager& heap = **memory;
  void* block = heap.Allocate(100);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xA5, 100);
  EXPECT_EQ(heap.GetSize(block), 100u);
  block = heap.Reallocate(block, 5000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(heap.GetSize(block), 5000u);
  EXPECT_EQ(static_cast<unsigned char*>(block)[99], 0xA5);  // the old bytes move with the block
  heap.Free(block);

  LGN::IBufferMgr& manager = **buffers;
  LGN::CLgnBufferData* data = manager.Allocate(10, 1);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->manager, &manager);
  EXPECT_EQ(data->length, 0);
  EXPECT_EQ(data->capacity, 15);  // 10 | 7
  EXPECT_EQ(data->count, 1);
  data->Elements<char>()[14] = 'x';
  data = manager.Reallocate(data, 100, 2);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->capacity, 103);
  EXPECT_EQ(data->Elements<char>()[14], 'x');
  manager.Free(data);
  LGN::CLgnBufferData* nil = manager.GetNilBuffer();
  ASSERT_NE(nil, nullptr);
  EXPECT_EQ(nil->manager, &manager);
  EXPECT_EQ(nil->length, 0);
  EXPECT_EQ(nil->capacity, 0);
  EXPECT_EQ(manager.Clone(), &manager);
}

using DesBlockFn = void (*)(const unsigned char*, unsigned char*, const unsigned char*);
using DesSetKeyFn = void (*)(unsigned char, unsigned char, const unsigned char*);
using DesBitsFn = void (*)(const unsigned char*, unsigned char*);
using PackFn = void (*)(unsigned char*, const unsigned char*);
using DesDecFn = unsigned (*)(const unsigned char*, unsigned, unsigned char*, unsigned*);

// The built-in initial-PIN key the library reads from its settings, set before the library is loaded.
constexpr char kInitPinKey[] = "133457799BBCDFF10E329232EA6D0D73";
const bool kSettingsChosen = [] {
  setenv("KRN_TALV_CONFIG", "/nonexistent/KRN_TALV_Dll.conf", 1);
  setenv("KRN_TALV_INIT_PIN_KEY", kInitPinKey, 1);
  return true;
}();

// Two-key 3DES ECB by the host's crypto library (a key of 8 bytes is used twice: single DES).
Bytes HostDes(const Bytes& key, bool encrypt, const Bytes& in) {
  Bytes key16 = key;
  if (key16.size() == 8) key16.insert(key16.end(), key.begin(), key.end());
  return HostCipher(EVP_des_ede_ecb(), key16, {}, encrypt, false, in);
}

// CICUDes is exported with its nine members under its own name, in no namespace.
TEST_F(RezaZadExports, DesClassExportsItsNineMembersWithoutANamespace) {
  for (const char* symbol : {"_ZN7CICUDes10DES_SetKeyEhhPKh", "_ZN7CICUDes7DES_DESEPKhPh",
                             "_ZN7CICUDes7DES_DEAEPKhPhS1_", "_ZN7CICUDes8DES_UDEAEPKhPhS1_",
                             "_ZN7CICUDes8DES_3DEAEPKhPhS1_", "_ZN7CICUDes9DES_3UDEAEPKhPhS1_",
                             "_ZN7CICUDes5Pack8EPhPKh", "_ZN7CICUDes7Unpack8EPKhPh",
                             "_ZN7CICUDes12TALV_3DesDecEPKhjPhPj"})
    EXPECT_NE(dlsym(handle, symbol), nullptr) << symbol;
  EXPECT_EQ(dlsym(handle, "_ZN5Tokra7CICUDes7DES_DEAEPKhPhS2_"), nullptr);
}

// The DES members by their mangled names agree with the host's crypto library (and single DES with the
// standard's worked example), throw nothing for a null pointer and leave the output as it was; the
// initial-PIN decipher opens what the host enciphered under the key of the settings.
TEST_F(RezaZadExports, DesMembersFoundByTheirCxxNamesAgreeWithTheHost) {
  ASSERT_TRUE(kSettingsChosen);
  struct Row {
    const char* symbol;
    bool encrypt;
    size_t keyLength;
  };
  const Bytes key = FromHex(kInitPinKey);
  const Bytes block = FromHex("0123456789ABCDEF");
  for (const Row& row : {Row{"_ZN7CICUDes7DES_DEAEPKhPhS1_", true, 8}, Row{"_ZN7CICUDes8DES_UDEAEPKhPhS1_", false, 8},
                         Row{"_ZN7CICUDes8DES_3DEAEPKhPhS1_", true, 16},
                         Row{"_ZN7CICUDes9DES_3UDEAEPKhPhS1_", false, 16}}) {
    auto member = Export<DesBlockFn>(row.symbol);
    ASSERT_NE(member, nullptr) << row.symbol;
    const Bytes rowKey(key.begin(), key.begin() + static_cast<long>(row.keyLength));
    Bytes out(8);
    member(block.data(), out.data(), rowKey.data());
    EXPECT_EQ(out, HostDes(rowKey, row.encrypt, block)) << row.symbol;
    Bytes untouched(8, 0xEE);
    EXPECT_NO_THROW(member(nullptr, untouched.data(), rowKey.data())) << row.symbol;
    EXPECT_NO_THROW(member(block.data(), untouched.data(), nullptr)) << row.symbol;
    EXPECT_EQ(untouched, Bytes(8, 0xEE)) << row.symbol;
  }
  Bytes out(8);
  Export<DesBlockFn>("_ZN7CICUDes7DES_DEAEPKhPhS1_")(block.data(), out.data(), key.data());
  EXPECT_EQ(out, FromHex("85E813540F0AB405"));

  // The bit-array DES on the schedule DES_SetKey fills: mode 1 deciphers.
  auto setKey = Export<DesSetKeyFn>("_ZN7CICUDes10DES_SetKeyEhhPKh");
  auto des = Export<DesBitsFn>("_ZN7CICUDes7DES_DESEPKhPh");
  auto pack = Export<PackFn>("_ZN7CICUDes5Pack8EPhPKh");
  auto unpack = Export<DesBitsFn>("_ZN7CICUDes7Unpack8EPKhPh");
  ASSERT_TRUE(setKey && des && pack && unpack);
  for (const unsigned char mode : {0, 1}) {
    unsigned char in[64], bits[64];
    unpack(block.data(), in);
    setKey(0, mode, key.data());
    des(in, bits);
    pack(out.data(), bits);
    EXPECT_EQ(out, HostDes(Bytes(key.begin(), key.begin() + 8), mode == 0, block)) << int{mode};
  }

  auto decipher = Export<DesDecFn>("_ZN7CICUDes12TALV_3DesDecEPKhjPhPj");
  ASSERT_NE(decipher, nullptr);
  const Bytes cipher = HostDes(key, true, FromHex("3132333435363738 0808080808080808"));  // "12345678"
  Bytes plain(16);
  unsigned plainLength = 0;
  ASSERT_EQ(decipher(cipher.data(), 16, plain.data(), &plainLength), 1u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLength), FromHex("3132333435363738"));
  EXPECT_EQ(decipher(cipher.data(), 16, nullptr, &plainLength), 0u);
}

}  // namespace
