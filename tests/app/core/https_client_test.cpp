#include "app/core/https_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "tests/app/core/local_bank.h"

namespace orvessa {
namespace {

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

}  // namespace
}  // namespace orvessa
