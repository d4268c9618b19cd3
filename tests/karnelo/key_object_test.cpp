// The key-library object's methods that are not exported as functions, against the fake daemon in this
// process and the fake PKCS#11 module: slots, serial, label, the label check and a certificate's DER.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "karnelo/GMUsbKeyCommon.h"
#include "karnelo/KrnSettings.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/test_certificates.h"

namespace {

using namespace Tokra;
using Bytes = std::vector<u8>;

class KeyObject : public karnelo_test::TokenTest<6> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    Token([](talv::sim::FakeTokraToken& t) {
      t.SetLabel("Zhang Key  ");
      t.SetSerial("KRN0000000001234");
    });
    karnelo_test::CertSpec spec;
    spec.subject = {{NID_commonName, V_ASN1_UTF8STRING, "second"}};
    cert = karnelo_test::MakeCertificate(spec);
    // c1 holds a key pair without certificate, then one with a certificate; c2 one more certificate.
    std::ofstream(folder + "/fixture.txt") << "token 6\ncontainer 6 c1\ncontainer 6 c2\n"
                                           << "key 6 c1 1 rsa C0FFEE\nkey 6 c1 2 rsa C0FFEE\nkey 6 c2 1 rsa AA\n"
                                           << "cert 6 c1 2 3003020101\ncert 6 c2 1 " << karnelo_test::ToHex(cert)
                                           << "\n";
    setenv("FAKE_KARNELO_FIXTURE", (folder + "/fixture.txt").c_str(), 1);
    setenv("KRN_TALV_PKCS11_MODULE", FAKE_P11_MODULE_PATH, 1);
    RefreshSettings();
  }
  void TearDown() override {
    CInsideP11Load::Unload();
    unsetenv("KRN_TALV_PKCS11_MODULE");
    TokenTest::TearDown();
  }
  Bytes cert;
};

TEST_F(KeyObject, SlotsSerialAndLabel) {
  CGMUsbKeyCommonEx key;
  u32 first = 0, count = 0;
  ASSERT_EQ(key.GetSlotList(&first, &count), 0);
  EXPECT_EQ(first, 6u);
  EXPECT_EQ(count, 1u);

  char serial[17 + 4];
  std::memset(serial, 0x7E, sizeof serial);
  ASSERT_EQ(key.GetTokenSN(serial), 0);
  EXPECT_EQ(std::string(serial), "KRN0000000001234");
  EXPECT_EQ(serial[17], 0x7E);  // the serial and its NUL only

  char label[256] = {};
  EXPECT_EQ(key.GetLabel(label), 1);
  EXPECT_EQ(std::string(label), "Zhang Key");
  for (const auto& [name, same] : {std::pair{"Zhang Key", 1}, {"Zhang Key  ", 0}, {"Zhang", 0}, {"", 0}})
    EXPECT_EQ(key.JudgeUkey(name), same) << name;
  EXPECT_EQ(key.JudgeUkey(nullptr), 0);

  // Without the daemon nothing is found.
  daemon.reset();
  EXPECT_EQ(key.GetSlotList(&first, &count), -1);
  EXPECT_EQ(key.GetTokenSN(serial), -1);
  EXPECT_EQ(key.GetLabel(label), 0);
  EXPECT_EQ(key.JudgeUkey("Zhang Key"), 0);
}

TEST_F(KeyObject, CertificatesAreNumberedAsTheirTexts) {
  CGMUsbKeyCommonEx key;
  u8 der[2048];
  u32 length = sizeof der;
  ASSERT_EQ(key.GetCert(0, der, &length), 1);
  EXPECT_EQ(Bytes(der, der + length), (Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
  length = sizeof der;
  ASSERT_EQ(key.GetCert(1, der, &length), 1);
  EXPECT_EQ(Bytes(der, der + length), cert);
  length = sizeof der;
  EXPECT_EQ(key.GetCert(2, der, &length), 0);
  EXPECT_EQ(key.GetCert(-1, der, &length), 0);
  length = 10;  // less room than the certificate: nothing copied, the length it needs
  EXPECT_EQ(key.GetCert(1, der, &length), 0);
  EXPECT_EQ(length, cert.size());
}

TEST_F(KeyObject, TheLibraryObjectLivesInItsExportedSymbol) {
  EXPECT_EQ(static_cast<void*>(&KeyLibrary()), static_cast<void*>(GMToken_TALV));
  EXPECT_EQ(&KeyLibrary(), &KeyLibrary());
}

}  // namespace
