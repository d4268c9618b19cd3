#include "app/core/https_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "sim/bankserver/test_certificates.h"
#include "tests/app/core/local_bank.h"

namespace orvessa {
namespace {

using talv::testing::TempFolder;
using talv::testing::writeFile;

struct UrlCase {
  std::string address;
  std::string escaped;
};
void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.escaped; }

class EscapeUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(EscapeUrlTest, OnlyWhatAUrlMayNotContainIsEscaped) { EXPECT_EQ(escapeUrl(GetParam().address), GetParam().escaped); }

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeUrlTest,
    ::testing::Values(UrlCase{"https://h:8443/a/b.deb?x=1&y=[2]#f", "https://h:8443/a/b.deb?x=1&y=[2]#f"},
                      UrlCase{"https://h/safe 1.0.deb", "https://h/safe%201.0.deb"},
                      UrlCase{"https://h/already%20escaped%2f", "https://h/already%20escaped%2f"},
                      UrlCase{"https://h/100%/%zz%4", "https://h/100%25/%25zz%254"},
                      UrlCase{"https://h/安全.deb", "https://h/%E5%AE%89%E5%85%A8.deb"},
                      UrlCase{"https://h/\"<a>\\^`{|}\x7f\t", "https://h/%22%3Ca%3E%5C%5E%60%7B%7C%7D%7F%09"},
                      UrlCase{std::string("https://h/a\0b", 13), "https://h/a%00b"}));

// A package address with a space reaches the server as the escaped path.
TEST(HttpsClientTest, AddressWithASpaceIsFetched) {
  testing::LocalBank bank;
  ASSERT_TRUE(bank.started());
  bank.server().serve("/download/safe%201.0.deb", "a package");
  HttpsResponse response = bank.client().get(bank.server().url("/download/safe 1.0.deb"));
  EXPECT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.body, "a package");
  EXPECT_EQ(response.fileName, "safe 1.0.deb");  // the address's name, percent-decoded
}

// A download whose answer brings no data for the idle limit fails. libcurl counts the pause in real time, so the
// test shortens the limit from the shipped 10 seconds to one.
TEST(HttpsClientTest, ADownloadThatStallsFails) {
  EXPECT_EQ(HttpsOptions{}.idleTimeoutSeconds, 10);
  testing::LocalBank bank;
  ASSERT_TRUE(bank.started());
  bank.server().stall("/u/stalled.deb", "");
  CurlHttpsClient client(HttpsOptions{bank.caFile(), 5, 120, 1 << 20, 1});
  HttpsResponse response = client.get(bank.server().url("/u/stalled.deb"));
  EXPECT_FALSE(response.ok);
  EXPECT_FALSE(response.transferred);
  EXPECT_EQ(response.errorCode, CURLE_OPERATION_TIMEDOUT) << response.error;
  EXPECT_TRUE(response.body.empty());
  // The server is free again for the next client.
  bank.server().serve("/u/next.deb", "next");
  EXPECT_EQ(client.get(bank.server().url("/u/next.deb")).body, "next");
}

// The CA certificate in DER, as a browser exports it.
std::string derOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_free);
  unsigned char* der = nullptr;
  int length = certificate ? i2d_X509(certificate.get(), &der) : 0;
  std::string bytes(reinterpret_cast<char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
  OPENSSL_free(der);
  return bytes;
}

// A CA file that cannot be the trust store is named for what is wrong with it, before any connection: a file
// that cannot be read (missing, a folder, no permission) apart from one that reads but holds no PEM certificate.
TEST(HttpsClientTest, UnusableCaFileIsNamedForWhatIsWrong) {
  TempFolder folder;
  const talv::sim::TestCertificates certificates = talv::sim::makeTestCertificates();
  struct CaFileCase {
    std::string file;
    std::string content;  // written unless empty, or the file is missing or a folder
    std::string problem;
  };
  std::vector<CaFileCase> cases = {
      {"nope.pem", "", "cannot be read: No such file or directory"},
      {".", "", "cannot be read: Is a directory"},
      {"empty.pem", "", "is not a PEM certificate"},
      {"text.pem", "ca = bank.example\n", "is not a PEM certificate"},
      {"key.pem", certificates.serverKeyPem, "is not a PEM certificate"},
      {"ca.der", derOf(certificates.caPem), "is not a PEM certificate"},
      {"broken.pem", "-----BEGIN CERTIFICATE-----\nTUlJQg==\n-----END CERTIFICATE-----\n", "is not a PEM certificate"},
  };
  writeFile(folder / "empty.pem", "");
  // The owner's missing permission stops everyone but root.
  if (geteuid() != 0) {
    writeFile(folder / "locked.pem", certificates.caPem);
    chmod((folder / "locked.pem").c_str(), 0);
    cases.push_back({"locked.pem", "", "cannot be read: Permission denied"});
  }
  for (const CaFileCase& c : cases) {
    std::string file = (folder / c.file).string();
    if (!c.content.empty()) writeFile(file, c.content);
    CurlHttpsClient client(HttpsOptions{file, 5, 10});
    // Nothing listens there: only a check made before connecting can name the file.
    HttpsResponse response = client.get("https://127.0.0.1:1/item_mac.xml");
    const std::string remedy = " (a DER certificate converts to PEM with: openssl x509 -inform DER -in " + file +
                               " -out " + file + ".pem; then name the .pem file)";
    EXPECT_EQ(response.error, "the CA file " + file + " (the ca_file setting or ORVESSA_CA_FILE) " + c.problem +
                                  (c.problem == "is not a PEM certificate" ? remedy : ""));
    EXPECT_EQ(response.errorCode, CURLE_SSL_CACERT_BADFILE) << c.file;
    EXPECT_FALSE(response.transferred) << c.file;
  }
}

// The CA file in the forms the TLS library loads: the bank's CA written as a trusted certificate for servers (as
// "openssl x509 -trustout" and trust-store extracts write it), in a bundle, and under the old header.
TEST(HttpsClientTest, EveryCaFileTheTlsLibraryLoadsIsAccepted) {
  testing::LocalBank bank;
  ASSERT_TRUE(bank.started());
  bank.server().serve("/item_mac.xml", "the list");
  const std::string caPem = talv::testing::readFile(bank.caFile());
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(caPem.data(), -1), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_NE(ca, nullptr);
  X509_add1_trust_object(ca.get(), OBJ_nid2obj(NID_server_auth));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_X509_AUX(out.get(), ca.get()), 1);
  char* bytes = nullptr;
  long length = BIO_get_mem_data(out.get(), &bytes);
  std::string trusted(bytes, static_cast<size_t>(length));
  ASSERT_NE(trusted.find("-----BEGIN TRUSTED CERTIFICATE-----"), std::string::npos);
  std::string old = caPem;
  for (std::string tag : {"BEGIN ", "END "}) old.replace(old.find(tag + "CERTIFICATE"), tag.size(), tag + "X509 ");
  TempFolder folder;
  struct CaFileCase {
    const char* file;
    std::string content;
  } cases[] = {{"trusted.pem", trusted}, {"extract.pem", "# Bank CA\n" + trusted + caPem}, {"old.pem", old}};
  for (const CaFileCase& c : cases) {
    writeFile(folder / c.file, c.content);
    CurlHttpsClient client(HttpsOptions{(folder / c.file).string(), 5, 10});
    HttpsResponse response = client.get(bank.server().url("/item_mac.xml"));
    EXPECT_TRUE(response.ok) << c.file << ": " << response.error;
    EXPECT_EQ(response.body, "the list") << c.file;
  }
}

}  // namespace
}  // namespace orvessa
