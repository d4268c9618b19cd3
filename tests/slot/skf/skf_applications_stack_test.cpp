// Applications, files and containers over the in-process stack with the emulated Fat token (application
// mode 0: applications are kept in on-card objects named "qtv_app_" and the application's name).
#include <vector>

#include "tests/slot/skf/skf_stack_fixture.h"

namespace talv::skf_testing {
namespace {

using namespace qe::skf;

constexpr char kDefaultPin[] = "41596027";  // the shipped configuration's default PINs

// Each test starts with a connected token, BankApp open and its user logged in. Containers, files
// and applications are then reached through app_ and dev_.
class SkfApplicationsTest : public SkfStackTest {
 protected:
  void SetUp() override {
    SkfStackTest::SetUp();
    PlugReadyToken();
    {
      // The inner braces release the card before StartSkf, so the stack does not meet a card that
      // this thread still holds locked.
      auto lock = card_->lock();
      // The key depends on the serial number as well as the PIN, so it is computed from this
      // card's own serial.
      card_->state().defaultUserKey = fc::pinKey(kDefaultPin, card_->state().serial);
      card_->state().defaultAdminKey = fc::pinKey(kDefaultPin, card_->state().serial);
      card_->state().pins.at(fc::pinref::Admin).key = fc::pinKey("admin12345678", card_->state().serial);
    }
    StartSkf();
    ASSERT_EQ(SKF_ConnectDev(Text("QETOKEN00000001"), &dev_), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(dev_, Text("BankApp"), &app_), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, Text("123456"), &retry), SAR_OK);
  }
  // A new application with the user PIN "246810", logged in.
  HAPPLICATION Create(const char *name) {
    HAPPLICATION app = nullptr;
    // EXPECT and not ASSERT, because the gtest ASSERT macros return without a value and cannot
    // stand in a function that returns a handle.
    EXPECT_EQ(SKF_CreateApplication(dev_, Text(name), Text("87654321"), 10, Text("246810"), 10,
                                    SECURE_ANYONE_ACCOUNT, &app),
              SAR_OK);
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, Text("246810"), &retry), SAR_OK);
    return app;
  }
  // Asks for the size with a null buffer first, then for the names. Each name ends in a NUL and
  // one more NUL closes the list, so an empty list is a single NUL and not an empty string.
  std::string Files(HAPPLICATION app) {
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::string list(size, '\0');
    EXPECT_EQ(SKF_EnumFiles(app, list.data(), &size), SAR_OK);
    return list.substr(0, size);
  }
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
};

TEST_F(SkfApplicationsTest, CreationArgumentsAreRefusedBeforeTheTokenIsTouched) {
  const std::string longName(33, 'a');
  HAPPLICATION app = nullptr;
  // The calls run while the array is being filled, in the order listed; the loop below only
  // compares their codes. Each case has a single wrong argument, so the code can be traced to it.
  struct Case {
    const char *what;
    ULONG rc, expected;
  } cases[] = {
      {"rights 0x02", SKF_CreateApplication(dev_, Text("A"), Text("87654321"), 10, Text("246810"), 10, 0x02, &app),
       SAR_INVALIDPARAMERR},
      {"rights 0x20", SKF_CreateApplication(dev_, Text("A"), Text("87654321"), 10, Text("246810"), 10, 0x20, &app),
       SAR_INVALIDPARAMERR},
      {"no handle", SKF_CreateApplication(dev_, Text("A"), Text("87654321"), 10, Text("246810"), 10, 0x11, nullptr),
       SAR_INVALIDPARAMERR},
      {"33 characters", SKF_CreateApplication(dev_, Text(longName), Text("87654321"), 10, Text("246810"), 10, 0x11,
                                              &app),
       SAR_NAMELENERR},
      {"open 33 characters", SKF_OpenApplication(dev_, Text(longName), &app), SAR_NAMELENERR},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  ULONG cntSize = 0;
  EXPECT_EQ(SKF_EnumContainer(app_, nullptr, &cntSize), SAR_OK);
  // More than the one NUL of an empty list, so at least one container name is there.
  EXPECT_GT(cntSize, 1u) << "the token's container is still there: nothing was initialised";
  // A creation with correct arguments still works after all the refusals.
  HAPPLICATION created = Create("Rights11");
  EXPECT_NE(created, nullptr);
}

// Two handles on the same application, each with its own container handle, show that deletion
// reaches beyond the handles of one opener. The handle tables must be empty afterwards.
TEST_F(SkfApplicationsTest, DeletingAnApplicationClosesEveryHandleOfIt) {
  HAPPLICATION again = nullptr;
  ASSERT_EQ(SKF_OpenApplication(dev_, Text("BankApp"), &again), SAR_OK);
  HCONTAINER cnt = nullptr, cnt2 = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app_, Text("Container1"), &cnt), SAR_OK);
  ASSERT_EQ(SKF_OpenContainer(again, Text("Container1"), &cnt2), SAR_OK);
  ASSERT_EQ(SKF_DeleteApplication(dev_, Text("BankApp")), SAR_OK);
  EXPECT_EQ(SkfHandleCount(SKF_HANDLE_APP), 0u);
  EXPECT_EQ(SkfHandleCount(SKF_HANDLE_CNT), 0u);
  ULONG type = 0;
  // This container was opened through the second application handle, and it is closed as well.
  EXPECT_EQ(SKF_GetContainerType(cnt2, &type), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseApplication(again), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfApplicationsTest, ClosingAfterTheTokenWasReplacedForgetsTheHandle) {
  HCONTAINER cnt = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app_, Text("Container1"), &cnt), SAR_OK);
  host_.Pull(host_.Devices().front().session);
  // Waits until the removal has been noticed. Without this the new token could arrive while the
  // old one is still listed, and the handles would not see a change.
  ASSERT_EQ(WaitListed(0), std::vector<u32>{});
  PlugReadyToken();
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  // A token is present again, but the handle belongs to the one that was pulled. The first close
  // reports the removal and still drops the handle, which is why the second finds no handle at
  // all.
  EXPECT_EQ(SKF_CloseApplication(app_), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_CloseApplication(app_), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SkfHandleCount(SKF_HANDLE_CNT), 0u) << "its container went with it";
  EXPECT_EQ(SKF_DisConnectDev(dev_), SAR_OK);
}

// The application's own object is left out of the file list but can be read by its full name.
// Writing it, deleting it or creating another file with the same prefix is refused.
TEST_F(SkfApplicationsTest, ApplicationObjectsOfAFatTokenAreHiddenAndProtected) {
  HAPPLICATION app = Create("SkfApp");
  EXPECT_EQ(Files(app), std::string(1, '\0')) << "only the application's own object: an empty list";
  // An array and not a literal, because it is passed where the interface takes a pointer to
  // non-const characters.
  char marker[] = "qtv_app_SkfApp";
  FILEATTRIBUTE attr;
  ASSERT_EQ(SKF_GetFileInfo(app, marker, &attr), SAR_OK);
  BYTE data[32] = {};
  ULONG len = sizeof data;
  EXPECT_EQ(SKF_ReadFile(app, marker, 0, 32, data, &len), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(app, marker, 0, data, 4), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_DeleteFile(app, marker), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SKF_CreateFile(app, Text("qtv_app_More"), 16, 0xFF, 0xFF), SAR_NOTSUPPORTYETERR);
  ASSERT_EQ(SKF_GetFileInfo(app, marker, &attr), SAR_OK) << "untouched";

  ASSERT_EQ(SKF_CreateFile(app, Text("plain.dat"), 16, 0xFF, 0x10), SAR_OK);
  // The length is given because a string built from the pointer alone would stop at the first NUL:
  // 9 characters, the NUL of the name and the NUL of the list make 11.
  EXPECT_EQ(Files(app), std::string("plain.dat\0\0", 11));
}

// The cases run in order while the array is filled, and this matters: the one named "again" finds
// the file that the case before it created. A name may have 1 to 32 characters.
TEST_F(SkfApplicationsTest, FileNamesRightsAndSizes) {
  const std::string name32(32, 'f'), name33(33, 'f');
  struct Case {
    const char *what;
    ULONG rc, expected;
  } cases[] = {
      {"33 characters", SKF_CreateFile(app_, Text(name33), 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
      {"empty name", SKF_CreateFile(app_, Text(""), 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
      {"no name", SKF_CreateFile(app_, nullptr, 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
      {"read rights 0x20", SKF_CreateFile(app_, Text("a"), 16, 0x20, 0xFF), SAR_INVALIDPARAMERR},
      {"write rights 0x02", SKF_CreateFile(app_, Text("a"), 16, 0xFF, 0x02), SAR_INVALIDPARAMERR},
      {"32 characters", SKF_CreateFile(app_, Text(name32), 16, 0x11, 0x10), SAR_OK},
      {"again", SKF_CreateFile(app_, Text(name32), 16, 0x11, 0x10), SAR_FILE_ALREADY_EXIST},
      {"info of 33", SKF_GetFileInfo(app_, Text(name33), nullptr), SAR_INVALIDPARAMERR},
      {"delete 33", SKF_DeleteFile(app_, Text(name33)), SAR_INVALIDPARAMERR},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  FILEATTRIBUTE attr;
  // Filled with a non-zero byte, so the fields compared below must have been written by the call.
  std::memset(&attr, 0x5A, sizeof attr);
  ASSERT_EQ(SKF_GetFileInfo(app_, Text(name32), &attr), SAR_OK);
  EXPECT_EQ(std::string(attr.FileName, 32), name32) << "all 32 bytes, no NUL";
  // The unary plus yields a value, so the macro binds no reference to the structure's field.
  EXPECT_EQ(+attr.FileSize, 16u);
}

TEST_F(SkfApplicationsTest, ReadsAreClippedToTheFile) {
  std::vector<BYTE> data(120);
  // Each byte equals its own offset, so data read from a wrong place does not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i);
  ASSERT_EQ(SKF_CreateFile(app_, Text("r.dat"), 120, 0xFF, 0xFF), SAR_OK);
  ASSERT_EQ(SKF_WriteFile(app_, Text("r.dat"), 0, data.data(), 120), SAR_OK);
  // At offset 90 a read of 100 bytes gives the 120 - 90 = 30 that are left. The same read with
  // room for 50 is refused although 30 would fit: the room is compared with the size asked for,
  // not with the clipped one. A size of 0 is an invalid parameter.
  struct Case {
    ULONG offset, size, room;
    ULONG rc, read;
  } cases[] = {
      {90, 100, 100, SAR_OK, 30}, {0, 50, 50, SAR_OK, 50}, {119, 1, 1, SAR_OK, 1},
      {90, 100, 50, SAR_BUFFER_TOO_SMALL, 0}, {0, 0, 10, SAR_INVALIDPARAMERR, 0},
  };
  for (const Case &c : cases) {
    std::vector<BYTE> out(std::max<ULONG>(c.room, 1));
    ULONG len = c.room;
    ASSERT_EQ(SKF_ReadFile(app_, Text("r.dat"), c.offset, c.size, out.data(), &len), c.rc) << c.offset;
    // After a refusal neither the length nor the data is compared.
    if (c.rc != SAR_OK) continue;
    EXPECT_EQ(len, c.read) << c.offset;
    EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + c.read),
              std::vector<BYTE>(data.begin() + c.offset, data.begin() + c.offset + c.read));
  }
  std::vector<BYTE> out(10);
  ULONG len = 10;
  // Offset 120 is the first one after the last byte, and it is an error and not a read of 0 bytes.
  EXPECT_NE(SKF_ReadFile(app_, Text("r.dat"), 120, 10, out.data(), &len), SAR_OK) << "past the end";
}

TEST_F(SkfApplicationsTest, ContainerTypesAndCertificates) {
  HCONTAINER cnt = nullptr, fresh = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app_, Text("Container1"), &cnt), SAR_OK);
  // Starts as a value that neither container should report, so the 2 must come from the call.
  ULONG type = 9;
  ASSERT_EQ(SKF_GetContainerType(cnt, &type), SAR_OK);
  EXPECT_EQ(type, 2u) << "an SM2 signature key";
  EXPECT_EQ(SKF_GetContainerType(cnt, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_CreateContainer(app_, Text("Fresh"), &fresh), SAR_OK);
  ASSERT_EQ(SKF_GetContainerType(fresh, &type), SAR_OK);
  // A new container has no key yet; the variable held 2 before, so the 0 was written.
  EXPECT_EQ(type, 0u);

  ULONG len = 0;
  ASSERT_EQ(SKF_ExportCertificate(cnt, 1, nullptr, &len), SAR_OK);
  std::vector<BYTE> old(len);
  ASSERT_EQ(SKF_ExportCertificate(cnt, 1, old.data(), &len), SAR_OK);

  // A replacement the token cannot hold: the old certificate is put back.
  std::vector<BYTE> huge(60000, 0x30);
  EXPECT_NE(SKF_ImportCertificate(cnt, 1, huge.data(), static_cast<ULONG>(huge.size())), SAR_OK);
  // 16 bytes more than the old certificate, so a longer one left behind would be exported and show
  // up as a difference instead of failing for lack of room.
  std::vector<BYTE> now(old.size() + 16);
  // The length goes in as the room and comes out as the size of the certificate.
  len = static_cast<ULONG>(now.size());
  ASSERT_EQ(SKF_ExportCertificate(cnt, 1, now.data(), &len), SAR_OK);
  now.resize(len);
  EXPECT_EQ(now, old);

  // The old bytes in reverse order: the same size, so it is known to fit. The import takes them as
  // they come, without needing a well-formed certificate.
  std::vector<BYTE> replacement(old.rbegin(), old.rend());
  ASSERT_EQ(SKF_ImportCertificate(cnt, 1, replacement.data(), static_cast<ULONG>(replacement.size())), SAR_OK);
  now.assign(old.size() + 16, 0);
  len = static_cast<ULONG>(now.size());
  ASSERT_EQ(SKF_ExportCertificate(cnt, 1, now.data(), &len), SAR_OK);
  now.resize(len);
  EXPECT_EQ(now, replacement);
  // A null certificate is refused even though a length is given.
  EXPECT_EQ(SKF_ImportCertificate(cnt, 1, nullptr, 4), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_CloseContainer(fresh), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(fresh), SAR_INVALIDHANDLEERR);
}

// A card error while the certificate to be replaced is read (its first read from the card): nothing could be
// put back after a failed write, so the import stops before it deletes anything, and the certificate stays.
TEST_F(SkfApplicationsTest, AnImportThatCannotReadTheCertificateItReplacesDeletesNothing) {
  HCONTAINER cnt = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app_, Text("Container1"), &cnt), SAR_OK);
  {
    auto lock = card_->lock();
    // Queued only after the container has been opened, so that opening it cannot use up the fault.
    card_->engine().faults.push_back({{0x80, 0xB0}, 1, false, 0x6581, std::nullopt, std::nullopt, 0});
  }
  std::vector<BYTE> huge(60000, 0x30);  // a replacement the token cannot hold: its write fails
  EXPECT_NE(SKF_ImportCertificate(cnt, 1, huge.data(), static_cast<ULONG>(huge.size())), SAR_OK);
  {
    auto lock = card_->lock();
    // The oversized replacement would make the import fail in any case, so its code alone proves
    // little. The count shows that the planned read error was really met.
    ASSERT_EQ(card_->engine().faults.at(0).seen, 1u) << "the certificate was read from the card";
  }
  ULONG len = 0;
  // The export works again after the one failed read, and asks for the size first.
  ASSERT_EQ(SKF_ExportCertificate(cnt, 1, nullptr, &len), SAR_OK) << "the certificate stays";
  std::vector<BYTE> now(len);
  ASSERT_EQ(SKF_ExportCertificate(cnt, 1, now.data(), &len), SAR_OK);
  EXPECT_GT(len, 0u);
  EXPECT_NE(now[0], 0u) << "the stored certificate, not an erased one";
}

}  // namespace
}  // namespace talv::skf_testing
