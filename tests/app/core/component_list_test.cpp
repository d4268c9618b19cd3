/*
 * Tests the component list from its download to its use. The download tests run against a local
 * HTTPS server and compare the kept copy in a temporary folder with what was there before. The
 * reading tests write that copy themselves and use a client that fetches nothing: they look up the
 * web addresses, refuse oversized or irregular files, and compare the program's digest with the
 * list's update entries. In each part the old file or the old values must survive a failure.
 */
#include "app/core/component_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/diagnostics.h"
#include "app/core/file_digest.h"
#include "app/core/list_document.h"
#include "tests/app/core/local_bank.h"
#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

using talv::testing::readFile;
using talv::testing::TempFolder;
using talv::testing::writeFile;

constexpr const char* kListPath = "/perbank/ocx/Halvisto/item_mac.xml";

class ComponentListDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(bank.started());
    writeFile(resources / "item_mac.xml", "the kept copy");
  }

  // The client is a member because the returned list downloads through it and must not outlive it.
  // Another call replaces the client, so a list from an earlier call must not be used after that.
  ComponentList listAt(const std::string& url, size_t maxBodyBytes = 1 << 20) {
    client = std::make_unique<CurlHttpsClient>(HttpsOptions{bank.caFile(), 5, 10, maxBodyBytes});
    return ComponentList(resources.path(), *client, url);
  }

  testing::LocalBank bank;
  talv::sim::BankServer& server = bank.server();
  TempFolder resources;
  std::unique_ptr<CurlHttpsClient> client;
};

struct DownloadCase {
  const char* name;
  size_t bytes;
  int status;
  bool online;
};
// Makes GoogleTest name the case in a failure instead of printing the bytes of the struct.
void PrintTo(const DownloadCase& c, std::ostream* out) { *out << c.name; }

class ComponentListAnswerTest : public ComponentListDownloadTest,
                                public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(ComponentListAnswerTest, OnlyALongEnoughGoodAnswerReplacesTheKeptCopy) {
  std::string body(GetParam().bytes, 'x');
  server.serve(kListPath, body, GetParam().status);
  // The client's bound is 2 << 20, or 2097152 bytes, which the case named after it exceeds by a
  // single byte.
  ComponentList list = listAt(server.url(kListPath), 2 << 20);
  EXPECT_EQ(list.download(), GetParam().online);
  EXPECT_EQ(readFile(list.keptCopyPath()), GetParam().online ? body : "the kept copy");
  // One request in every case: a short, oversized or failed answer is not asked for again.
  EXPECT_EQ(server.requestCount(kListPath), 1);
}

// The limit lies between 200 and 201 bytes. The error page has 5000, so its length would do and
// only the status 404 can refuse it.
INSTANTIATE_TEST_SUITE_P(Cases, ComponentListAnswerTest,
                         ::testing::Values(DownloadCase{"200 bytes", 200, 200, false},
                                           DownloadCase{"201 bytes", 201, 200, true},
                                           DownloadCase{"empty", 0, 200, false},
                                           DownloadCase{"error page", 5000, 404, false},
                                           DownloadCase{"larger than the bound", (2 << 20) + 1, 200, false},
                                           DownloadCase{"larger than a list", kLargestList + 1, 200, false}));

TEST_F(ComponentListDownloadTest, NoServerKeepsTheCopy) {
  ComponentList list = listAt(server.url(kListPath));
  // Stopped only after the list has taken the address, so the download goes to a port where nobody
  // listens any more.
  server.stop();
  EXPECT_FALSE(list.download());
  EXPECT_EQ(readFile(list.keptCopyPath()), "the kept copy");
}

TEST_F(ComponentListDownloadTest, UntrustedServerOrPlainHttpIsRefused) {
  // 300 bytes with a good status would be enough to replace the copy, so neither refusal below can
  // come from the answer itself.
  server.serve(kListPath, std::string(300, 'x'));
  CurlHttpsClient systemTrust(HttpsOptions{"", 5, 10});
  ComponentList untrusted(resources.path(), systemTrust, server.url(kListPath));
  EXPECT_FALSE(untrusted.download());
  ComponentList plain = listAt("http://127.0.0.1:" + std::to_string(server.port()) + kListPath);
  EXPECT_FALSE(plain.download());
  EXPECT_EQ(readFile(resources / "item_mac.xml"), "the kept copy");
}

TEST_F(ComponentListDownloadTest, FirstDownloadCreatesTheCopy) {
  // Removes the copy that SetUp wrote, so the download has to create the file rather than replace
  // it.
  std::filesystem::remove(resources / "item_mac.xml");
  server.serve(kListPath, std::string(201, 'y'));
  EXPECT_TRUE(listAt(server.url(kListPath)).download());
  EXPECT_EQ(readFile(resources / "item_mac.xml"), std::string(201, 'y'));
}

// Reading the kept copy: no network involved.
class NoNetwork : public HttpsClient {
 public:
  HttpsResponse get(const std::string&) override { return {}; }
};

// The found flag tells whether the list had a data entry directly under its root, even one with an
// unknown name. The expected addresses are those after the call.
struct AddressCase {
  const char* name;
  const char* xml;  // nullptr: no kept copy
  bool found;
  WebAddresses expected;
};
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class WebAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WebAddressTest, DataEntriesFillTheirFields) {
  TempFolder resources;
  if (GetParam().xml) writeFile(resources / "item_mac.xml", GetParam().xml);
  NoNetwork network;
  ComponentList list(resources.path(), network, "https://unused");
  // The fields start with recognisable values, so one that the list does not name can be seen to
  // keep its old content.
  WebAddresses addresses{"old0", "old1", "old2", "old3"};
  EXPECT_EQ(list.readWebAddresses(addresses), GetParam().found);
  const WebAddresses& e = GetParam().expected;
  EXPECT_EQ(addresses.bank_url, e.bank_url);
  EXPECT_EQ(addresses.open_per_web, e.open_per_web);
  EXPECT_EQ(addresses.corp_url, e.corp_url);
  EXPECT_EQ(addresses.load_url, e.load_url);
}

// The path of the kept copy is a line for someone following a run (--trace), not for every run's output.
TEST(WebAddressTraceTest, KeptCopyPathIsPrintedOnlyWhenTracing) {
  TempFolder resources;
  NoNetwork network;
  ComponentList list(resources.path(), network, "https://unused");
  WebAddresses addresses;
  for (bool tracing : {false, true}) {
    traceLines(tracing);
    ::testing::internal::CaptureStdout();
    list.readWebAddresses(addresses);
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Position 0 means that the path is the first thing printed. It appears although the folder
    // holds no kept copy.
    EXPECT_EQ(printed.find("GetXml filePath = "), tracing ? 0 : std::string::npos) << printed;
  }
  // The switch outlives this test, so it is put back for the tests that run after it in the same
  // process.
  traceLines(false);
}

// A malformed list changes nothing, even where a bank_url stands before the error. Entities
// declared in the document make it refused, while the built-in amp and a character reference are
// resolved: a&amp;b&#x21; reads as a&b!. The byte E9 of ISO-8859-1 arrives as the two UTF-8 bytes
// C3 A9.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebAddressTest,
    ::testing::Values(
        AddressCase{"all four",
                    "<list><data name='bank_url'>https://b</data><data name='open_per_web'>https://o</data>"
                    "<data name='corp_url'><![CDATA[https://c?a=1&b=2]]></data><data name='load_url'>https://l</data></list>",
                    true, {"https://b", "https://o", "https://c?a=1&b=2", "https://l"}},
        AddressCase{"later wins", "<l><data name='bank_url'>one</data><data name='bank_url'>two</data></l>", true,
                    {"two", "old1", "old2", "old3"}},
        AddressCase{"unknown name only", "<l><data name='other'>x</data><data>y</data></l>", true,
                    {"old0", "old1", "old2", "old3"}},
        AddressCase{"nested data is not read", "<l><g><data name='bank_url'>x</data></g></l>", false,
                    {"old0", "old1", "old2", "old3"}},
        AddressCase{"encoding from the declaration",
                    "<?xml version='1.0' encoding='ISO-8859-1'?><l><data name='load_url'>caf\xe9</data></l>", true,
                    {"old0", "old1", "old2", "caf\xc3\xa9"}},
        AddressCase{"malformed", "<l><data name='bank_url'>x</l>", false, {"old0", "old1", "old2", "old3"}},
        AddressCase{"no kept copy", nullptr, false, {"old0", "old1", "old2", "old3"}},
        AddressCase{"external entity: refused, nothing loaded",
                    "<!DOCTYPE l [<!ENTITY e SYSTEM 'file:///etc/hostname'>]><l><data name='bank_url'>&e;</data></l>",
                    false, {"old0", "old1", "old2", "old3"}},
        AddressCase{"internal entities: refused",
                    "<!DOCTYPE l [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
                    "<l><data name='bank_url'>&b;&b;</data></l>",
                    false, {"old0", "old1", "old2", "old3"}},
        AddressCase{"doctype without internal subset is read",
                    "<!DOCTYPE l SYSTEM 'http://127.0.0.1:1/l.dtd'><l><data name='corp_url'>a&amp;b&#x21;</data></l>",
                    true, {"old0", "old1", "a&b!", "old3"}}));

TEST(ListDocumentTest, OversizedListOrNonRegularFileIsNotRead) {
  std::string data = "<l><data name='bank_url'>x</data>";
  // The 4 stands for the length of the closing tag, so the text has exactly the largest size
  // allowed. A space after the root element is still well-formed XML, so the size alone refuses
  // the longer text.
  std::string list = data + std::string(kLargestList - data.size() - 4, ' ') + "</l>";
  ASSERT_EQ(list.size(), kLargestList);
  EXPECT_EQ(readComponentListText(list).data.size(), 1u);
  EXPECT_TRUE(readComponentListText(list + " ").data.empty());
  TempFolder folder;
  writeFile(folder / "item_mac.xml", list + " ");
  EXPECT_TRUE(readComponentList(folder / "item_mac.xml").data.empty());
  // A pipe in the kept copy's place: refused at once, not waited on.
  ASSERT_EQ(mkfifo((folder / "pipe.xml").c_str(), 0600), 0);
  // Opening a pipe for both reading and writing does not block on Linux. It also keeps a writer
  // present, so a reader that tried the pipe would wait for data instead of meeting the end of the
  // file.
  int keepOpen = open((folder / "pipe.xml").c_str(), O_RDWR);
  EXPECT_TRUE(readComponentList(folder / "pipe.xml").data.empty());
  close(keepOpen);
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(program, "the running program"); }
  // Returns 1 when the digest in the list differs from the program's and 0 when it matches. The
  // type is passed by reference, so a test also sees whether it was left alone.
  int check(const std::string& xml, std::string& type) {
    writeFile(resources / "item_mac.xml", xml);
    ComponentList list(resources.path(), network, "https://unused");
    return list.checkForUpdate(program, type);
  }
  TempFolder resources;
  TempFolder bin;
  std::filesystem::path program = bin / "orvessa";
  NoNetwork network;
};

TEST_F(UpdateCheckTest, LastDetectEntryDecides) {
  std::string own = fileMd5WithPath(program);
  std::string type = "unchanged";
  // The first entry matches the program but the last one does not, so the answer is 1 with type b.
  // The next list turns this round over two appinfo elements and gives 0.
  EXPECT_EQ(check("<l><appinfo><detect md5='" + own + "' type='a'/><detect md5='0000' type='b'/></appinfo></l>", type), 1);
  EXPECT_EQ(type, "b");
  EXPECT_EQ(check("<l><appinfo><detect md5='0000' type='a'/></appinfo><appinfo><detect md5='" + own +
                      "' type='c\"1'/></appinfo></l>",
                  type),
            0);
  EXPECT_EQ(type, "c\"1");
}

TEST_F(UpdateCheckTest, NoEntryAnswersZeroAndLeavesTheType) {
  std::string type = "as passed";
  // The only detect entry stands outside appinfo and is passed over, so there is nothing to
  // compare.
  EXPECT_EQ(check("<l><appinfo/><detect md5='x' type='top level is not read'/></l>", type), 0);
  EXPECT_EQ(type, "as passed");
  EXPECT_EQ(check("not xml", type), 0);
}

TEST_F(UpdateCheckTest, UppercaseListDigestOrMissingProgramDiffers) {
  std::string type;
  std::string upper = fileMd5WithPath(program);
  // The cast is needed because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check("<l><appinfo><detect md5='" + upper + "' type='t'/></appinfo></l>", type), 1);
  std::filesystem::remove(program);
  // Even an empty md5 does not match a program that is gone, so the answer stays 1.
  EXPECT_EQ(check("<l><appinfo><detect md5='' type='t'/></appinfo></l>", type), 1);
}

}  // namespace
}  // namespace orvessa
