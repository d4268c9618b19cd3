// The PKCS#11 client's members against a module that answers what the test scripts: lengths beyond the room,
// values that change between their size query and their read, sizes no buffer can hold, and failures.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "karnelo/Bin/krn_result.h"
#include "karnelo/P11Inter.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/hostile_module.h"

namespace {

using namespace Tokra;
using talv::sim::p11::Answer;
using Bytes = std::vector<u8>;
using Script = std::map<std::string, std::deque<Answer>>;

constexpr u32 kGeneralError = CKR_GENERAL_ERROR;
const P11Container kC1{"c1", 1};
const Answer kOneFound{CKR_OK, 1};
const Answer kVendor{CKR_OK, 1};  // C_GetInfo: the vendor is the maker

class HostileModule : public karnelo_test::HostileModuleTest {};

// Every member hands module output to the caller the same way: a module that claims more than the room it
// was given is a general error, and the caller's length never grows past its room.
TEST_F(HostileModule, LengthsBeyondTheRoomAreAGeneralError) {
  u8 out[32];
  u8 in[16] = {};
  CK_SLOT_ID slots[4];
  const CK_MECHANISM aes = {CKM_AES_ECB, nullptr, 0};
  struct Row {
    const char* member;
    Script script;
    u32 room;
    std::function<u32(CP11Inter&, u32*)> call;
  };
  const std::vector<Row> rows = {
      {"Digest", {{"C_Digest", {{CKR_OK, 100000}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.Digest(CKM_SHA256, in, 3, out, n); }},
      {"Encrypt", {{"C_FindObjects", {kOneFound}}, {"C_Encrypt", {{CKR_OK, 33}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.Encrypt(kC1, CKM_RSA_PKCS, in, 3, out, n); }},
      {"Decrypt", {{"C_FindObjects", {kOneFound}}, {"C_Decrypt", {{CKR_OK, 1ul << 40}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.Decrypt(kC1, CKM_RSA_PKCS, in, 16, out, n); }},
      {"Sign", {{"C_FindObjects", {kOneFound}}, {"C_Sign", {{CKR_OK, 64}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.Sign(kC1, CKM_RSA_PKCS, in, 3, out, n); }},
      {"DevCipherEncrypt", {{"C_Encrypt", {{CKR_OK, 1000}}}}, 16,
       [&](CP11Inter& c, u32* n) { return c.DevCipherEncrypt(1, aes, in, 16, out, n); }},
      {"DevCipherDecrypt", {{"C_Decrypt", {{CKR_OK, 17}}}}, 16,
       [&](CP11Inter& c, u32* n) { return c.DevCipherDecrypt(1, aes, in, 16, out, n); }},
      {"DevCipherEncrypt in parts", {{"C_EncryptUpdate", {{CKR_OK, 8}, {CKR_OK, 25}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.DevCipherEncrypt(1, aes, in, 16, out, n, 8); }},
      {"DevCipherDecrypt final", {{"C_DecryptFinal", {{CKR_OK, 33}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.DevCipherDecrypt(1, aes, in, 16, out, n, 8); }},
      {"GetSlotList", {{"C_GetSlotList", {{CKR_OK, 1000}}}}, 4,
       [&](CP11Inter& c, u32* n) { return c.GetSlotList(slots, n); }},
      {"PackageP7 packing", {{"PackageP7", {{CKR_OK, 10}, {CKR_OK, 11}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.PackageP7(in, 3, out, n); }},
      {"PackageP7 convert", {{"PackageP7", {{CKR_OK, 10}, {CKR_OK, 10}}}, {"ConvertP7", {{CKR_OK, 100000}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.PackageP7(in, 3, out, n); }},
      {"find", {{"C_FindObjects", {{CKR_OK, 3}}}}, 32,
       [&](CP11Inter& c, u32* n) { return c.ExportCert(kC1, out, n); }},
      {"attribute read", {{"C_FindObjects", {kOneFound}}, {"C_GetAttributeValue", {{CKR_OK, 10}, {CKR_OK, 40}}}},
       32, [&](CP11Inter& c, u32* n) { return c.ExportCert(kC1, out, n); }},
      {"container's certificate",
       {{"C_FindObjects", {kOneFound, kOneFound}},
        {"C_GetAttributeValue", {{CKR_OK, 8}, {CKR_OK, 1}, {CKR_OK, 33}}}},  // key type, flag, certificate
       32,
       [&](CP11Inter& c, u32* n) {
         u32 flag = 0, algorithm = 0, keyLength = 0;
         return c.GetContainerState(reinterpret_cast<const u8*>("c1"), 2, 1, &flag, &algorithm, nullptr, nullptr,
                                    &keyLength, out, n);
       }},
  };
  for (const Row& row : rows) {
    answers.script = row.script;
    answers.script["C_GetInfo"] = {kVendor};
    Attach();
    u32 length = row.room;
    EXPECT_EQ(row.call(client, &length), kGeneralError) << row.member;
    EXPECT_LE(length, row.room) << row.member;
    CInsideP11Load::Unload();
  }
}

// A "too small" answer needs more than the room; one whose need fits is no answer.
TEST(HandOut, PassesOnlyLengthsThatAgreeWithTheRoom) {
  struct Row {
    CK_RV rv;
    bool query;
    CK_ULONG room, answered;
    CK_RV expected;
    u32 length;  // the caller's length afterwards (starts at 7)
  };
  const Row rows[] = {
      {CKR_OK, false, 32, 32, CKR_OK, 32},
      {CKR_OK, false, 32, 33, CKR_GENERAL_ERROR, 7},
      {CKR_OK, true, 0, 4096, CKR_OK, 4096},
      {CKR_OK, true, 0, CK_UNAVAILABLE_INFORMATION, CKR_GENERAL_ERROR, 7},
      {CKR_OK, true, 0, 1ul << 32, CKR_GENERAL_ERROR, 7},
      {CKR_BUFFER_TOO_SMALL, false, 32, 64, CKR_BUFFER_TOO_SMALL, 64},
      {CKR_BUFFER_TOO_SMALL, false, 32, 32, CKR_GENERAL_ERROR, 7},
      {CKR_BUFFER_TOO_SMALL, true, 0, 64, CKR_GENERAL_ERROR, 7},
      {CKR_DEVICE_ERROR, false, 32, 1ul << 40, CKR_DEVICE_ERROR, 7},
  };
  for (const Row& row : rows) {
    u32 length = 7;
    EXPECT_EQ(P11HandOut(row.rv, row.query, row.room, row.answered, &length), row.expected)
        << row.rv << " " << row.answered;
    EXPECT_EQ(length, row.length) << row.rv << " " << row.answered;
  }
}

// A certificate's value is sized, then read into a buffer of that size: a value that is empty is not read
// (no null buffer goes to the module as a second size query), and one that changed in between is sized again.
TEST_F(HostileModule, CertificatesThatChangeBetweenSizeAndReadAreReadWhole) {
  const Answer spec{CKR_OK, 1}, name{CKR_OK, 2};
  const Answer unavailable{CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION};
  struct Row {
    const char* what;
    std::deque<Answer> reads;  // key spec, name, then the value's size queries and reads (bytes read are 0x5A)
    CK_RV expected;
    u32 certLength;  // in the one record; none when the certificate is skipped
    bool recorded;
  };
  const Row rows[] = {
      {"empty, then 60,000 bytes", {spec, name, {CKR_OK, 0}, {CKR_OK, 60000}}, CKR_OK, 0, true},
      {"grown from 10 to 20 bytes", {spec, name, {CKR_OK, 10}, unavailable, {CKR_OK, 20}, {CKR_OK, 20}}, CKR_OK, 20,
       true},
      {"shrunk from 20 to 5 bytes", {spec, name, {CKR_OK, 20}, {CKR_OK, 5}}, CKR_OK, 5, true},
      {"grown twice",
       {spec, name, {CKR_OK, 10}, unavailable, {CKR_OK, 20}, unavailable, {CKR_OK, 30}},
       CKR_OK, 0, false},
      {"claims more than it was given", {spec, name, {CKR_OK, 10}, {CKR_OK, 11}}, CKR_OK, 0, false},
      {"too long for a record", {spec, name, {CKR_OK, 0x10000}}, CKR_OK, 0, false},
  };
  for (const Row& row : rows) {
    answers.script = {{"C_FindObjects", {kOneFound}}, {"C_GetAttributeValue", row.reads}};
    Attach();
    u8 buffer[256];
    u32 length = sizeof buffer;
    ASSERT_EQ(client.GetTokraCerts(buffer, &length), row.expected) << row.what;
    if (row.recorded) {
      Bytes expected = {0x5A, 0, 2, 0x5A, 0x5A, static_cast<u8>(row.certLength >> 8), static_cast<u8>(row.certLength)};
      expected.insert(expected.end(), row.certLength, 0x5A);
      EXPECT_EQ(Bytes(buffer, buffer + length), expected) << row.what;
    } else {
      EXPECT_EQ(length, 0u) << row.what;
    }
    CInsideP11Load::Unload();
  }
}

// The packing's size is bounded before anything is allocated for it.
TEST_F(HostileModule, Pkcs7PackingOfAnyClaimedSizeAllocatesNothing) {
  for (CK_ULONG claimed : {CK_ULONG{1} << 62, CK_ULONG{1} << 31, CK_ULONG{3} + P11_PACKAGE_SLACK + 1}) {
    answers.script = {{"C_GetInfo", {kVendor}}, {"PackageP7", {{CKR_OK, claimed}}}};
    Attach();
    u8 out[32];
    u32 length = sizeof out;
    EXPECT_EQ(client.PackageP7(reinterpret_cast<const u8*>("abc"), 3, out, &length), kGeneralError) << claimed;
    EXPECT_EQ(CallsOf("PackageP7"), 1u);
    answers.calls.clear();
    CInsideP11Load::Unload();
  }
}

// A module that does not name the vendor as its maker is never asked for the vendor's functions, and nothing
// past its standard list is read: here the list ends where an unreadable page begins.
TEST_F(HostileModule, OnlyTheVendorsModuleIsAskedToPackagePkcs7) {
  const long page = sysconf(_SC_PAGESIZE);
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<u8*>(pages) + page, page, PROT_NONE), 0);
  auto* list = reinterpret_cast<CK_FUNCTION_LIST*>(static_cast<u8*>(pages) + page - sizeof(CK_FUNCTION_LIST));
  std::memcpy(list, talv::sim::p11::HostileModule(&answers), sizeof *list);
  answers.script["C_GetInfo"] = {{CKR_OK, 0}};  // another maker
  Attach(list);
  u8 out[32];
  u32 length = sizeof out;
  EXPECT_EQ(client.PackageP7(reinterpret_cast<const u8*>("abc"), 3, out, &length),
            static_cast<u32>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(CallsOf("PackageP7") + CallsOf("ConvertP7"), 0u);
  CInsideP11Load::Unload();
  // A module that names the vendor but whose list ends there too: the bytes after the list lie in no
  // module's image, so they are not read, and the module is answered as any other.
  answers.script["C_GetInfo"] = {kVendor};
  Attach(list);
  EXPECT_EQ(client.PackageP7(reinterpret_cast<const u8*>("abc"), 3, out, &length),
            static_cast<u32>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(CallsOf("PackageP7") + CallsOf("ConvertP7"), 0u);
  CInsideP11Load::Unload();
  // The vendor's module whose C_GetInfo fails is not taken for the vendor's either.
  answers.script["C_GetInfo"] = {{CKR_DEVICE_ERROR, 1}};
  Attach();
  EXPECT_EQ(client.PackageP7(reinterpret_cast<const u8*>("abc"), 3, out, &length),
            static_cast<u32>(CKR_FUNCTION_NOT_SUPPORTED));
  CInsideP11Load::Unload();
  munmap(pages, 2 * page);
}

// A size query leaves the module's operation active, so the member runs it to its end: the module is asked
// once more with room for what it said it needs, and the caller gets the length.
TEST_F(HostileModule, SizeQueriesEndTheOperation) {
  answers.script = {{"C_Digest", {{CKR_OK, 32}, {CKR_OK, 32}, {CKR_BUFFER_TOO_SMALL, 32}, {CKR_OK, 32}}}};
  Attach();
  u8 in[3] = {'a', 'b', 'c'}, out[32];
  u32 length = 0;
  ASSERT_EQ(client.Digest(CKM_SHA256, in, 3, nullptr, &length), 0u);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(CallsOf("C_Digest"), 2u);
  length = 8;
  ASSERT_EQ(client.Digest(CKM_SHA256, in, 3, out, &length), static_cast<u32>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(CallsOf("C_Digest"), 4u);
  // A size answer the check refuses (a need no output can have, "too small" for a need that fits) is not
  // handed out, but the operation still ends: the module is asked once more, with room for the most the input
  // can give, so the session is free for the next operation.
  answers.script["C_Digest"] = {{CKR_OK, CK_ULONG{1} << 40}, {CKR_OK, 32}};
  EXPECT_EQ(client.Digest(CKM_SHA256, in, 3, nullptr, &length), kGeneralError);
  EXPECT_EQ(CallsOf("C_Digest"), 6u);
  answers.script["C_Digest"] = {{CKR_BUFFER_TOO_SMALL, 4}, {CKR_OK, 4}};
  length = 8;
  EXPECT_EQ(client.Digest(CKM_SHA256, in, 3, out, &length), kGeneralError);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(CallsOf("C_Digest"), 8u);
}

// A packing that grows between its size query and the packing is packed once more into the size it names
// then, and converted: the caller learns the length of the converted output (with CKR_OK for a size query).
// One that grows again, or beyond anything a packing of the data can be, is a general error.
TEST_F(HostileModule, Pkcs7PackingThatGrewIsPackedAgain) {
  const Answer sized{CKR_OK, 10}, grew{CKR_BUFFER_TOO_SMALL, 20}, packed{CKR_OK, 20};
  struct Row {
    const char* what;
    std::deque<Answer> packings, conversions;
    bool query;
    CK_RV expected;
    u32 length;  // the caller's length afterwards (it starts at 32)
    size_t packingCalls;
  };
  const Row rows[] = {
      {"converted output beyond the room", {sized, grew, packed}, {{CKR_BUFFER_TOO_SMALL, 40}}, false,
       CKR_BUFFER_TOO_SMALL, 40, 3},
      {"converted output within the room", {sized, grew, packed}, {{CKR_OK, 30}}, false, CKR_OK, 30, 3},
      {"size query", {sized, grew, packed}, {{CKR_OK, 40}}, true, CKR_OK, 40, 3},
      {"grew twice", {sized, grew, {CKR_BUFFER_TOO_SMALL, 30}}, {}, false, CKR_GENERAL_ERROR, 32, 3},
      {"failed when packed again", {sized, grew, {CKR_DEVICE_ERROR, 0}}, {}, false, CKR_DEVICE_ERROR, 32, 3},
      {"grew beyond any packing of the data", {sized, {CKR_BUFFER_TOO_SMALL, CK_ULONG{1} << 40}}, {}, false,
       CKR_GENERAL_ERROR, 32, 2},
  };
  for (const Row& row : rows) {
    answers.script = {{"C_GetInfo", {kVendor}}, {"PackageP7", row.packings}, {"ConvertP7", row.conversions}};
    answers.calls.clear();
    Attach();
    u8 out[32];
    u32 length = sizeof out;
    EXPECT_EQ(client.PackageP7(reinterpret_cast<const u8*>("abc"), 3, row.query ? nullptr : out, &length),
              static_cast<u32>(row.expected))
        << row.what;
    EXPECT_EQ(length, row.length) << row.what;
    EXPECT_EQ(CallsOf("PackageP7"), row.packingCalls) << row.what;
    EXPECT_EQ(CallsOf("ConvertP7"), row.conversions.size()) << row.what;
    CInsideP11Load::Unload();
  }
}

// Of the 16 bytes after a vendor-named list, only two pointers into the code of the image that holds the
// list are taken for the vendor's functions; any other bytes there are never called.
CK_RV PackageNothing(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG* length) {
  *length = 0;
  return CKR_OK;
}
CK_RV ConvertNothing(CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG* length) {
  *length = 0;
  return CKR_OK;
}

TEST_F(HostileModule, OnlyPointersIntoTheModulesCodeAreTheVendorsFunctions) {
  static int data = 0;
  static struct {
    CK_FUNCTION_LIST list;
    const void* after[2];
  } module;  // in this program's image, as a module's list is in the module's
  const void* package = reinterpret_cast<const void*>(&PackageNothing);
  const void* convert = reinterpret_cast<const void*>(&ConvertNothing);
  struct Row {
    const char* what;
    const void* package;
    const void* convert;
    CK_RV expected;
  };
  const Row rows[] = {
      {"both into the image's code", package, convert, CKR_OK},
      {"data of the image", &data, &data, CKR_FUNCTION_NOT_SUPPORTED},
      {"small numbers", reinterpret_cast<const void*>(0x1000), reinterpret_cast<const void*>(0x2000),
       CKR_FUNCTION_NOT_SUPPORTED},
      {"code of another image", dlsym(RTLD_DEFAULT, "strverscmp"), convert, CKR_FUNCTION_NOT_SUPPORTED},
      {"the second into data", package, &data, CKR_FUNCTION_NOT_SUPPORTED},
  };
  for (const Row& row : rows) {
    std::memcpy(&module.list, talv::sim::p11::HostileModule(&answers), sizeof module.list);
    module.after[0] = row.package;
    module.after[1] = row.convert;
    answers.script = {{"C_GetInfo", {kVendor}}};
    Attach(&module.list);
    u8 out[32];
    u32 length = sizeof out;
    EXPECT_EQ(client.PackageP7(reinterpret_cast<const u8*>("abc"), 3, out, &length), static_cast<u32>(row.expected))
        << row.what;
    CInsideP11Load::Unload();
  }
}

// The protection of the mapping that holds the address, as /proc/self/maps shows it ("r-xp", "---p"), or
// empty when nothing is mapped there.
std::string ProtectionAt(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    uintptr_t start = 0, end = 0;
    char protection[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, protection) == 3 && at >= start &&
        at < end)
      return protection;
  }
  return {};
}

// A module that names the vendor and whose list ends where a page of its own image without access begins
// (a gap the loader left between two of its segments): loading it reads nothing past the list, and it is
// answered as any other module.
TEST(VendorModule, AListEndingWhereItsImageHasNoAccessIsNotReadPast) {
  CP11Inter client;
  ASSERT_EQ(client.Init(GAPPED_P11_MODULE_PATH), 0u);
  const auto* after = reinterpret_cast<const u8*>(CInsideP11Load::FunctionList()) + sizeof(CK_FUNCTION_LIST);
  EXPECT_EQ(ProtectionAt(after), "---p");
  u8 out[32];
  u32 length = sizeof out;
  EXPECT_EQ(client.PackageP7(reinterpret_cast<const u8*>("abc"), 3, out, &length),
            static_cast<u32>(CKR_FUNCTION_NOT_SUPPORTED));
  CInsideP11Load::Unload();
}

// A module that keeps one cipher operation at a time, as real modules do: an init while one is active answers
// CKR_OPERATION_ACTIVE. It forwards to the scripted module and ends the operation where the standard says:
// on any failure but "too small", and on a final or one-call success that was no size query.
namespace strict {

const CK_FUNCTION_LIST* g_inner = nullptr;
bool g_active = false;

void EndUnlessPending(CK_RV rv, bool query) {
  if (rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && query)) g_active = false;
}
template <auto kInit>
CK_RV Init(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  if (g_active) return CKR_OPERATION_ACTIVE;
  const CK_RV rv = (g_inner->*kInit)(session, mechanism, key);
  g_active = rv == CKR_OK;
  return rv;
}
template <auto kUpdate>
CK_RV Update(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out, CK_ULONG* outLength) {
  const CK_RV rv = (g_inner->*kUpdate)(session, in, inLength, out, outLength);
  if (rv != CKR_OK) EndUnlessPending(rv, false);
  return rv;
}
template <auto kOnce>
CK_RV Once(CK_SESSION_HANDLE session, CK_BYTE* in, CK_ULONG inLength, CK_BYTE* out, CK_ULONG* outLength) {
  const CK_RV rv = (g_inner->*kOnce)(session, in, inLength, out, outLength);
  EndUnlessPending(rv, out == nullptr);
  return rv;
}
template <auto kFinal>
CK_RV Final(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* outLength) {
  const CK_RV rv = (g_inner->*kFinal)(session, out, outLength);
  EndUnlessPending(rv, out == nullptr);
  return rv;
}

CK_FUNCTION_LIST* Around(const CK_FUNCTION_LIST* inner) {
  static CK_FUNCTION_LIST list;
  g_inner = inner;
  g_active = false;
  list = *inner;
  list.C_EncryptInit = Init<&CK_FUNCTION_LIST::C_EncryptInit>;
  list.C_DecryptInit = Init<&CK_FUNCTION_LIST::C_DecryptInit>;
  list.C_EncryptUpdate = Update<&CK_FUNCTION_LIST::C_EncryptUpdate>;
  list.C_DecryptUpdate = Update<&CK_FUNCTION_LIST::C_DecryptUpdate>;
  list.C_Encrypt = Once<&CK_FUNCTION_LIST::C_Encrypt>;
  list.C_Decrypt = Once<&CK_FUNCTION_LIST::C_Decrypt>;
  list.C_EncryptFinal = Final<&CK_FUNCTION_LIST::C_EncryptFinal>;
  list.C_DecryptFinal = Final<&CK_FUNCTION_LIST::C_DecryptFinal>;
  return &list;
}

}  // namespace strict

// A cipher member that refuses what the module answered still ends the module's operation, so the next
// operation on the session starts: the multi-part members end it with a final into scratch, as the one-call
// members end theirs.
TEST_F(HostileModule, RefusedAnswersEndTheCipherOperation) {
  u8 in[16] = {}, out[32];
  const CK_MECHANISM aes = {CKM_AES_ECB, nullptr, 0};
  struct Row {
    const char* what;
    Script script;
    bool encrypt;
    u32 partLength;
  };
  const Row rows[] = {
      {"update beyond the room", {{"C_EncryptUpdate", {{CKR_OK, 33}}}}, true, 8},
      {"update too small for any output", {{"C_DecryptUpdate", {{CKR_BUFFER_TOO_SMALL, CK_ULONG{1} << 40}}}}, false,
       8},
      {"update beyond the scratch",
       {{"C_EncryptUpdate", {{CKR_OK, 16}, {CKR_BUFFER_TOO_SMALL, 100}, {CKR_OK, CK_ULONG{1} << 40}}}}, true, 8},
      {"final too small for the scratch",
       {{"C_DecryptFinal", {{CKR_BUFFER_TOO_SMALL, 100}, {CKR_BUFFER_TOO_SMALL, CK_ULONG{1} << 40}}}}, false, 8},
      {"one call beyond the room", {{"C_Encrypt", {{CKR_OK, 33}}}}, true, 0},
  };
  for (const Row& row : rows) {
    answers.script = row.script;
    Attach(strict::Around(talv::sim::p11::HostileModule(&answers)));
    const auto run = [&] {
      u32 length = sizeof out;
      return row.encrypt ? client.DevCipherEncrypt(1, aes, in, 16, out, &length, row.partLength)
                         : client.DevCipherDecrypt(1, aes, in, 16, out, &length, row.partLength);
    };
    EXPECT_EQ(run(), kGeneralError) << row.what;
    EXPECT_EQ(run(), 0u) << row.what;  // the scripted answers are spent: the module now succeeds
    CInsideP11Load::Unload();
  }
}

// An input in parts whose last offset lies beyond 32 bits: the offset must not wrap back to the start. The
// input is address space reserved without memory; the module reads none of it.
TEST_F(HostileModule, PartsOfTheLongestInputEndAfterTheLastPart) {
  constexpr size_t kSpan = size_t{1} << 32;
  void* input = mmap(nullptr, kSpan, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(input, MAP_FAILED);
  // A third update would be the offset wrapped to the start; it fails, so a wrap cannot run on for long.
  answers.script = {{"C_EncryptUpdate", {{CKR_OK, 0}, {CKR_OK, 0}, {CKR_DEVICE_ERROR, 0}}}};
  Attach();
  const CK_MECHANISM aes = {CKM_AES_ECB, nullptr, 0};
  u8 out[16];
  u32 length = sizeof out;
  EXPECT_EQ(client.DevCipherEncrypt(1, aes, static_cast<const u8*>(input), UINT32_MAX, out, &length, 0x80000000u),
            0u);
  EXPECT_EQ(CallsOf("C_EncryptUpdate"), 2u);
  EXPECT_EQ(CallsOf("C_EncryptFinal"), 1u);
  munmap(input, kSpan);
}

// The members whose one module call fails answer the module's result and hand nothing out; the encoding type,
// which the library's own provider reads, answers the provider's failure (here: no token daemon).
TEST_F(HostileModule, MembersPassTheModulesFailureBack) {
  const std::string noDaemon = karnelo_test::MakeTempFolder();
  karnelo_test::UseSettings(noDaemon, 1000);
  u8 value[32] = {}, out[32] = {};
  u32 length = sizeof out;
  CK_OBJECT_HANDLE key = 0;
  CK_TOKEN_INFO info{};
  const CK_MECHANISM aes = {CKM_AES_CBC, value, 16};
  struct Row {
    const char* member;
    Script script;
    std::function<u32()> call;
    CK_RV expected;
  };
  const std::vector<Row> rows = {
      {"SetPIN", {{"C_SetPIN", {{CKR_PIN_INCORRECT, 0}}}}, [&] { return client.SetPIN("1234", "5678"); },
       CKR_PIN_INCORRECT},
      {"Logout", {{"C_Logout", {{CKR_USER_NOT_LOGGED_IN, 0}}}}, [&] { return client.Logout(); },
       CKR_USER_NOT_LOGGED_IN},
      {"GenerateKey", {{"C_GenerateKey", {{CKR_MECHANISM_INVALID, 9}}}},
       [&] { return client.GenerateKey(CKM_AES_KEY_GEN, 16, &key); }, CKR_MECHANISM_INVALID},
      {"ExportSessionKey", {{"C_GetAttributeValue", {{CKR_ATTRIBUTE_SENSITIVE, CK_UNAVAILABLE_INFORMATION}}}},
       [&] { return client.ExportSessionKey(5, out, &length); }, CKR_ATTRIBUTE_SENSITIVE},
      {"ImportSessionKey", {{"C_CreateObject", {{CKR_TEMPLATE_INCONSISTENT, 9}}}},
       [&] { return client.ImportSessionKey(CKK_AES, value, 16, &key); }, CKR_TEMPLATE_INCONSISTENT},
      {"DevCipherEncrypt start", {{"C_EncryptInit", {{CKR_KEY_HANDLE_INVALID, 0}}}},
       [&] { return client.DevCipherEncrypt(5, aes, value, 16, out, &length); }, CKR_KEY_HANDLE_INVALID},
      {"DevCipherEncrypt", {{"C_Encrypt", {{CKR_DATA_LEN_RANGE, 16}}}},
       [&] { return client.DevCipherEncrypt(5, aes, value, 15, out, &length); }, CKR_DATA_LEN_RANGE},
      {"DevCipherDecrypt start", {{"C_DecryptInit", {{CKR_MECHANISM_PARAM_INVALID, 0}}}},
       [&] { return client.DevCipherDecrypt(5, aes, value, 16, out, &length); }, CKR_MECHANISM_PARAM_INVALID},
      {"DevCipherDecrypt", {{"C_Decrypt", {{CKR_ENCRYPTED_DATA_INVALID, 16}}}},
       [&] { return client.DevCipherDecrypt(5, aes, value, 16, out, &length); }, CKR_ENCRYPTED_DATA_INVALID},
      {"GetTokenInfo", {{"C_GetTokenInfo", {{CKR_TOKEN_NOT_PRESENT, 0}}}},
       [&] { return client.GetTokenInfo(1, &info); }, CKR_TOKEN_NOT_PRESENT},
      {"GetEncodeType", {}, [&] { return client.GetEncodeType(1, &length); }, TOKRA_ERR_NO_READERS},
  };
  for (const Row& row : rows) {
    answers.script = row.script;
    Attach();
    length = sizeof out;
    key = 0;
    EXPECT_EQ(row.call(), row.expected) << row.member;
    EXPECT_EQ(length, sizeof out) << row.member;
    EXPECT_EQ(key, 0u) << row.member;
    CInsideP11Load::Unload();
  }
  std::filesystem::remove_all(noDaemon);
}

}  // namespace
