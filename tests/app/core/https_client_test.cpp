#include "app/core/https_client.h"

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
  EXPECT_EQ(response.fileName, "safe%201.0.deb");
}

}  // namespace
}  // namespace orvessa
