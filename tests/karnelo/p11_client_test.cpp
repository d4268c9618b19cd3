// The PKCS#11 client against the fake module (and SoftHSM2, a real module, for loading and an empty find).
#include "karnelo/P11Inter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "karnelo/TokraP11.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/p11_module_test.h"

namespace {

namespace fs = std::filesystem;
using namespace Tokra;

// Adds a name-listing helper to the fake-module fixture, for tests that compare the names a token
// shows.
class Client : public karnelo_test::FakeP11Test {
 protected:
  // EnumNames takes the buffer's room in length and replaces it with the bytes it wrote, so
  // Records splits only that part of the buffer.
  std::vector<std::string> Names() {
    u8 buffer[512];
    u32 length = sizeof buffer;
    EXPECT_EQ(client.EnumNames(buffer, &length), 0u);
    return Records(buffer, length);
  }
};

// The loaded module is shared by the clients of the process: a second client's Init with the same
// path succeeds without another C_Initialize. The call log is fetched again after Unload, since
// the first copy cannot show the C_Finalize.
TEST_F(Client, LoadsOnceAndInitialisesTheModule) {
  Open();
  CP11Inter second;
  EXPECT_EQ(second.Init(FAKE_P11_MODULE_PATH), 0u);
  auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Initialize"), 1);
  CInsideP11Load::Unload();
  calls = Calls();
  EXPECT_EQ(calls.back(), "C_Finalize");  // finalised before it is closed
}

TEST_F(Client, MissingOrUnsafeModuleIsNotLoadedAndLoadingIsTriedAgain) {
  // With no module loaded, later calls answer CKR_GENERAL_ERROR too, and EnumNames does so even
  // for null pointers.
  EXPECT_EQ(client.Init(folder + "/none.so"), static_cast<u32>(CKR_GENERAL_ERROR));
  EXPECT_EQ(client.OpenSession(4), static_cast<u32>(CKR_GENERAL_ERROR));
  EXPECT_EQ(client.EnumNames(nullptr, nullptr), static_cast<u32>(CKR_GENERAL_ERROR));
  const std::string copy = folder + "/module.so";
  fs::copy_file(FAKE_P11_MODULE_PATH, copy);
  // The folder's mode is set once, before both checks, so the file's own mode alone decides
  // between the refusal and the later success.
  chmod(folder.c_str(), 0755);
  chmod(copy.c_str(), 0666);  // anyone may change it
  EXPECT_FALSE(ModuleFileIsTrusted(copy));
  EXPECT_EQ(client.Init(copy), static_cast<u32>(CKR_GENERAL_ERROR));
  chmod(copy.c_str(), 0755);
  EXPECT_TRUE(ModuleFileIsTrusted(copy));
  EXPECT_EQ(client.Init(copy), 0u);
}

// What is loaded is the file that was checked: a link repointed to another library between the check and the
// load (here at that moment, by the test) changes nothing.
TEST_F(Client, ALinkRepointedAfterTheCheckLoadsTheCheckedFile) {
  const std::string link = folder + "/module.so";
  fs::create_symlink(FAKE_P11_MODULE_PATH, link);
  void* module = LoadOutsideLibrary(OUTSIDE_PKCS11_MODULE, link, RTLD_NOW | RTLD_LOCAL, [&] {
    // The old link has to go first, because create_symlink fails on a path that exists.
    fs::remove(link);
    fs::create_symlink(FAKE_PINPAD_PATH, link);
  });
  ASSERT_NE(module, nullptr);
  EXPECT_NE(dlsym(module, "C_GetFunctionList"), nullptr);  // the module, not the PIN-pad library
  dlclose(module);
}

TEST_F(Client, NamesAppearOnceInFirstSeenOrder) {
  // The repeated beta must collapse into one name, container 5 belongs to another token, and the
  // container whose attribute read fails is left out without failing the whole listing.
  Write("token 4\ncontainer 4 beta\ncontainer 4 alpha\ncontainer 4 beta\ncontainer 5 other\n"
        "container 4 hex:E5BCA0E4B889\np11fault getattr broken 30\ncontainer 4 broken\n");
  Open();
  EXPECT_EQ(Names(), (std::vector<std::string>{"beta", "alpha", "\xE5\xBC\xA0\xE4\xB8\x89"}));
  u32 length = 5;
  u8 small[5];
  EXPECT_EQ(client.EnumNames(small, &length), static_cast<u32>(CKR_BUFFER_TOO_SMALL));
  // The need is reported in full, not just up to the name that did not fit: each name takes its
  // bytes plus two, so 4+2, 5+2 and 6+2 give 21.
  EXPECT_EQ(length, 6u + 7u + 8u);
  // A null buffer makes this a size query, which succeeds although the stated room is 0.
  length = 0;
  EXPECT_EQ(client.EnumNames(nullptr, &length), 0u);
  EXPECT_EQ(length, 21u);
}

TEST_F(Client, ContainerStateReadsTheKeyAndItsCertificate) {
  Write("token 4\ncontainer 4 c1\n"
        "key 4 c1 1 rsa 00C0FFEE number 7 flag 2\n"
        "key 4 c1 2 ec 04" + std::string(128, 'A') + "\n"
        "cert 4 c1 2 3082000130\n"
        "key 4 twice 1 rsa AA\nkey 4 twice 1 rsa BB\n");
  Open();
  u32 flag = 0, algorithm = 0, number = 0;
  u8 key[512], cert[64];
  u32 keyLength = sizeof key, certLength = sizeof cert;
  const u8 c1[] = {'c', '1'};
  ASSERT_EQ(client.GetContainerState(c1, 2, 1, &flag, &algorithm, &number, key, &keyLength, cert, &certLength), 0u);
  EXPECT_EQ(algorithm, 1u);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(flag, 2u);
  // 00C0FFEE is four bytes, so the leading zero of the modulus is kept.
  EXPECT_EQ(keyLength, 4u);
  EXPECT_EQ(certLength, 0u);  // no certificate with key spec 1

  // Both lengths are room on entry and size on return. The first call left certLength at 0, which
  // would leave no room for the certificate here.
  keyLength = sizeof key, certLength = sizeof cert;
  ASSERT_EQ(client.GetContainerState(c1, 2, 2, &flag, &algorithm, nullptr, key, &keyLength, cert, &certLength), 0u);
  EXPECT_EQ(algorithm, 2u);
  EXPECT_EQ(keyLength, 64u);  // the point without its format byte
  EXPECT_EQ(key[0], 0xAA);
  EXPECT_EQ(certLength, 5u);

  keyLength = 10;  // less room than the point needs
  EXPECT_EQ(client.GetContainerState(c1, 2, 2, &flag, &algorithm, nullptr, key, &keyLength, nullptr, nullptr),
            static_cast<u32>(CKR_BUFFER_TOO_SMALL));
  // Two keys under one name and key spec are refused, not settled by taking the first. A key spec
  // without a key, below, gets the same answer.
  const u8 twice[] = {'t', 'w', 'i', 'c', 'e'};
  EXPECT_EQ(client.GetContainerState(twice, 5, 1, &flag, &algorithm, nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<u32>(CKR_DATA_INVALID));
  EXPECT_EQ(client.GetContainerState(c1, 2, 3, &flag, &algorithm, nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<u32>(CKR_DATA_INVALID));
}

TEST_F(Client, SessionFailuresAreReported) {
  Write("token 4\np11fault opensession 3\n");
  ASSERT_EQ(client.Init(FAKE_P11_MODULE_PATH), 0u);
  EXPECT_EQ(client.OpenSession(4), 3u);
  Write("token 4\n");
  // The first failure was injected for a slot that has a token; this one arises because the script
  // describes no token 9.
  EXPECT_EQ(client.OpenSession(9), static_cast<u32>(CKR_SLOT_ID_INVALID));
}

TEST(ErrorConvert, MapsModuleResults) {
  EXPECT_EQ(CTokraP11::X_ErrorConvert(0x20), 18u);
  EXPECT_EQ(CTokraP11::X_ErrorConvert(0xA4), 8u);
  EXPECT_EQ(CTokraP11::X_ErrorConvert(0xE2), 0xE011F003u);
  EXPECT_EQ(CTokraP11::X_ErrorConvert(0x150), 1u);
}

// A real module: it loads, and an initialised token that holds none of the vendor's objects shows no names
// (so the key library counts no certificate).
TEST(RealModule, SoftHsmLoadsAndFindsNothing) {
  const char* path = karnelo_test::kSoftHsmModule;
  const std::string folder = karnelo_test::MakeSoftHsmToken("empty");
  if (folder.empty()) GTEST_SKIP() << "SoftHSM2 not installed";
  CTokraP11 p11;
  ASSERT_EQ(p11.Client().Init(path), 0u);
  // The slot that holds the new token is not known beforehand, so the module's own list is
  // searched for the first initialised token.
  CK_FUNCTION_LIST* list = CInsideP11Load::FunctionList();
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  ASSERT_EQ(list->C_GetSlotList(CK_TRUE, slots, &count), static_cast<CK_RV>(CKR_OK));
  CK_SLOT_ID initialised = 0;
  bool found = false;
  for (CK_ULONG i = 0; i < count && !found; ++i) {
    CK_TOKEN_INFO info;
    // The flags are looked at only after C_GetTokenInfo succeeded, as info is uninitialised until
    // then.
    found = list->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED);
    if (found) initialised = slots[i];
  }
  ASSERT_TRUE(found);
  ASSERT_EQ(p11.Client().OpenSession(initialised), 0u);
  u8 names[512];
  // Starting at 99 proves that the call itself writes the 0 for an empty token.
  u32 length = 99;
  EXPECT_EQ(p11.EnumConFromToken(names, sizeof names, &length), 0u);
  EXPECT_EQ(length, 0u);
  const u8 name[] = {'c', '1'};
  EXPECT_EQ(p11.Client().GetContainerState(name, 2, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            static_cast<u32>(CKR_DATA_INVALID));
  EXPECT_EQ(p11.Client().CloseSession(), 0u);
  EXPECT_NE(p11.Client().OpenSession(0xBAD), 0u);
  // The module is unloaded before its token folder is deleted, and because it is shared by the
  // process, it would otherwise stay loaded for later tests.
  CInsideP11Load::Unload();
  fs::remove_all(folder);
}

}  // namespace
