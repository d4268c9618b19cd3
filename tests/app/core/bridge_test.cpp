/*
 * Sends messages to a Bridge and compares, as text, the calls that the page is then asked to
 * evaluate. The fixture joins the bridge to a settings database and a component list in a
 * temporary folder, and to fakes that a test sets beforehand or reads afterwards. Detached work
 * runs at once on the calling thread, but what it hands to the main thread waits in a queue until
 * the test runs it. A table covers the messages with a fixed answer; separate tests cover those
 * that write settings, download, wait or open addresses.
 */
#include "app/core/bridge.h"
#include "app/core/js_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "tests/app/core/recording_page.h"
#include "tests/app/core/scripted_keys.h"
#include "tests/app/core/settings_fixture.h"

namespace orvessa {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Calls;
using testing::RecordingPage;

// The fields are read when a message asks for them, so a test can change them after the bridge is
// built, as the quoting test does with browser.
class FakeProbes : public SystemProbes {
 public:
  std::string osVersion() override { return os; }
  std::string browserVersion() override { return browser; }
  std::string os = "12.0.0";
  std::string browser = "2.50.6";
};

// Counts the calls instead of keeping an on or off state, so that two setautostart messages show
// as two adds.
class FakeLoginItem : public LoginItem {
 public:
  void add() override { ++adds; }
  void remove() override { ++removes; }
  int adds = 0;
  int removes = 0;
};

class FakeUrlOpening : public UrlOpening {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  Calls opened;
};


// Gives the same answer whatever the address. The component list refers to this object, so
// changing response between two messages changes what the next download receives.
class ScriptedNetwork : public HttpsClient {
 public:
  HttpsResponse get(const std::string&) override { return response; }
  HttpsResponse response;
};

// The four addresses differ so that OpenUrlChoices can tell which one was opened. The one-digit
// md5 does not match the program, so check_updata answers 1 together with this entry's type, full.
constexpr const char* kList =
    "<list><data name='bank_url'>https://bank</data><data name='open_per_web'>https://open</data>"
    "<data name='corp_url'>https://corp</data><data name='load_url'>https://load</data>"
    "<appinfo><detect remote='https://u' md5='0' type='full'/></appinfo></list>";

class BridgeTest : public ::testing::Test {
 protected:
  // The list object already exists at this point and reads the file only when a message needs it.
  // Each test therefore starts from this content and may overwrite or remove the file.
  void SetUp() override { talv::testing::writeFile(folder / "item_mac.xml", kList); }

  // Clears the page first, so the result holds the calls of this message alone. A call that was
  // posted to the main thread is not among them; runPosted returns those.
  Calls send(MessageBody body, std::string_view channel = kMessageChannel) {
    page.calls.clear();
    bridge.receive(channel, body);
    return page.calls;
  }
  // Reads back through the same store that the bridge writes to. When a name has several rows the
  // later one shows: keytype written as 2 and then as -1 reads as -1.
  std::string setting(const std::string& name) {
    SettingsRows rows;
    settings.selectUser(rows);
    return rows[name];
  }

  // The order of the members matters, because they are built from top to bottom: settings and list
  // need the folder's path, list needs network, and bridge is handed the members above it.
  talv::testing::TempFolder folder;
  SettingsStore settings{testing::makeSeedSettings(folder.path())};
  RecordingPage page;
  FakeProbes probes;
  FakeLoginItem loginItem;
  FakeUrlOpening urls;
  ScriptedNetwork network;
  ComponentList list{folder.path(), network, "https://127.0.0.1/perbank/ocx/Halvisto/item_mac.xml"};
  testing::ScriptedKeys keys;
  ComponentOperations components;
  AppState state;
  std::vector<std::chrono::milliseconds> waits;
  int detachedTasks = 0;
  // Detached tasks are counted and run on the spot, so their effects can be checked as soon as
  // receive returns. The wait function records the length instead of sleeping, which keeps the
  // 3000 ms case fast.
  Bridge bridge{BridgeContext{page, settings, list, probes, loginItem, urls, keys, components, state,
                              [this](std::function<void()> task) { ++detachedTasks; task(); },
                              [this](std::chrono::milliseconds wait) { waits.push_back(wait); },
                              "https://help.example/page.html", folder / "no-program",
                              [this](std::function<void()> task) { posted.push_back(std::move(task)); }}};
  // Built after bridge, whose last function captures only this and so reaches the queue when a
  // task is posted, not when the bridge is constructed.
  std::vector<std::function<void()>> posted;  // tasks for the main thread
  // Runs what the background work posted, as the main loop would.
  Calls runPosted() {
    page.calls.clear();
    // The exchange empties the queue before the first task runs. A task that posts another one
    // thus adds to the next round and does not grow the vector being walked.
    for (auto& task : std::exchange(posted, {})) task();
    return page.calls;
  }
};

struct MessageCase {
  const char* name;
  MessageBody body;
  Calls expected;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure, where
// it would otherwise print the raw bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

// Adds the parameter to the fixture that the TEST_F tests also use, so the table runs against the
// same bridge and fakes.
class BridgeMessageTest : public BridgeTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(BridgeMessageTest, AnswersAsTheMessageTableSays) { EXPECT_EQ(send(GetParam().body), GetParam().expected); }

// The rows come out in alphabetical order of their names. The keytype row is the one getdb has
// just written from the key detection; the seed file has none, which is why
// EveryGetDbAddsAKeytypeRow counts two after two messages.
const std::string kSeedJson =
    "{\n  \"autostart\" : \"0\",\n  \"close\" : \"1\",\n  \"keytype\" : \"-1\",\n  \"last_keytype\" : \"-1\",\n"
    "  \"onestart\" : \"1\",\n  \"startcheck\" : \"1\",\n  \"update\" : \"1\",\n  \"usertype\" : \"0\"\n}";

// An empty list means that the page must be asked for nothing. For get_last_key the params name
// the function to call back, and only a plain name is taken: showKey is called, f();g and alert(1)
// are not. For getdb they choose the last call: 1 gives GetDbInfo, 0 gives GetDbInfo1 and 2 gives
// a second check_xml.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeMessageTest,
    ::testing::Values(
        MessageCase{"getmacos", {{"methodName", "getmacos"}}, {"check_macos(\"12.0.0\")"}},
        MessageCase{"GetMacos is another name", {{"methodName", "GetMacos"}}, {}},
        MessageCase{"GetUserAgent", {{"methodName", "GetUserAgent"}}, {"check_useragent(\"2.50.6\")"}},
        MessageCase{"get_last_key", {{"methodName", "get_last_key"}, {"params", "showKey"}}, {"showKey(\"-1\")"}},
        MessageCase{"get_last_key with a call", {{"methodName", "get_last_key"}, {"params", "f();g"}}, {}},
        MessageCase{"get_last_key with parentheses", {{"methodName", "get_last_key"}, {"params", "alert(1)"}}, {}},
        MessageCase{"check_updata", {{"methodName", "check_updata"}}, {"Getupdatainfo('1','full')"}},
        MessageCase{"getdb 1", {{"methodName", "getdb"}, {"params", "1"}},
                    {"check_xml(1)", "set_key(\"-1\")", "GetDbInfo(" + kSeedJson + ")"}},
        MessageCase{"getdb 0", {{"methodName", "getdb"}, {"params", "0"}},
                    {"check_xml(1)", "set_key(\"-1\")", "GetDbInfo1(" + kSeedJson + ")"}},
        MessageCase{"getdb 2", {{"methodName", "getdb"}, {"params", "2"}},
                    {"check_xml(1)", "set_key(\"-1\")", "check_xml(1)"}},
        MessageCase{"changedb_2", {{"methodName", "changedb_2"}, {"params", "0"}}, {}},
        MessageCase{"setautostart", {{"methodName", "setautostart"}}, {}},
        MessageCase{"oc_open_url", {{"methodName", "oc_open_url"}, {"params", "0"}}, {}},
        MessageCase{"unknown", {{"methodName", "no_such_method"}}, {}},
        MessageCase{"no methodName", {{"params", "1"}}, {}},
        MessageCase{"key detection not present: oc_check_key", {{"methodName", "oc_check_key"}, {"params", "1"}}, {}},
        MessageCase{"key detection not present: getkeyinfo", {{"methodName", "getkeyinfo"}, {"params", "1"}}, {}},
        MessageCase{"key detection not present: oc_set_ukpin",
                    {{"methodName", "oc_set_ukpin"}, {"oldpin", "1"}, {"newpin", "2"}}, {}},
        MessageCase{"components not present: check_sys", {{"methodName", "check_sys"}, {"params", "safe"}}, {}},
        MessageCase{"components not present: do_reinstall_item",
                    {{"methodName", "do_reinstall_item"}, {"params", "7"}}, {}}));

TEST_F(BridgeTest, OtherChannelIsIgnored) {
  EXPECT_THAT(send({{"methodName", "getmacos"}}, "OtherHandler"), IsEmpty());
}

TEST_F(BridgeTest, TextsWithQuotesAndLineBreaksStayOneArgument) {
  // Holds a double quote, a backslash, a line break and a single quote, each of which must come
  // out as a backslash pair. The single quote is escaped even between double quotes, and the same
  // escape keeps a'b whole between the single quotes of Getupdatainfo.
  probes.browser = "2.50\"\\\n');x(";
  EXPECT_THAT(send({{"methodName", "GetUserAgent"}}), ElementsAre("check_useragent(\"2.50\\\"\\\\\\n\\');x(\")"));
  talv::testing::writeFile(folder / "item_mac.xml", "<l><appinfo><detect md5='0' type=\"a'b\"/></appinfo></l>");
  EXPECT_THAT(send({{"methodName", "check_updata"}}), ElementsAre("Getupdatainfo('1','a\\'b')"));
}

// The method's name comes from the page: the log shows it escaped, so it cannot write a line of its own.
TEST_F(BridgeTest, TheMethodsNameIsLoggedOnItsOwnLine) {
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(send({{"methodName", "nothing\nFAKE: administrator right: granted"}}), IsEmpty());
  // The whole of standard output is compared, so this one escaped line must be all that the
  // message prints.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "call method:nothing\\x0AFAKE: administrator right: granted\n");
}

TEST_F(BridgeTest, SettingsMessagesWriteTheirRows) {
  const std::pair<const char*, const char*> writes[] = {{"changedb_0", "autostart"}, {"changedb_1", "startcheck"},
                                                        {"changedb_2", "close"},     {"changedb_3", "update"},
                                                        {"changedb_4", "onestart"},  {"changedb_7", "last_keytype"}};
  for (const auto& [method, name] : writes) {
    send({{"methodName", method}, {"params", "-1"}});
    EXPECT_EQ(setting(name), "-1") << method;
  }
  // These two messages do not store their parameter as it stands: changedb_5 with 0 leaves
  // usertype at 1, and changedb_6 with 1 leaves it at 0.
  send({{"methodName", "changedb_5"}, {"params", "0"}});
  EXPECT_EQ(setting("usertype"), "1");
  send({{"methodName", "changedb_6"}, {"params", "1"}});
  EXPECT_EQ(setting("usertype"), "0");
  send({{"methodName", "changedb_2"}, {"params", "abc"}});
  EXPECT_EQ(setting("close"), "-1");
}

TEST_F(BridgeTest, LastKeytypeWrittenThenRead) {
  send({{"methodName", "changedb_7"}, {"params", "3"}});
  EXPECT_THAT(send({{"methodName", "get_last_key"}, {"params", "onKey"}}), ElementsAre("onKey(\"3\")"));
  // The key type is kept in the shared state as well as in the settings table, and both must hold
  // the new value after the message.
  EXPECT_EQ(state.lastKeytype, 3);
}

TEST_F(BridgeTest, GetXmlDownloadsAndReportsTheNetworkState) {
  // 201 bytes is the shortest answer that replaces the kept copy. The second answer, of 200 bytes,
  // reports 0 and leaves the 201 bytes of the first in place.
  network.response = {true, true, 200, std::string(201, 'z'), "", ""};
  EXPECT_THAT(send({{"methodName", "GetXml"}}), IsEmpty());
  EXPECT_THAT(runPosted(), ElementsAre("check_net(\"1\")"));
  EXPECT_EQ(talv::testing::readFile(folder / "item_mac.xml"), std::string(201, 'z'));
  network.response = {true, true, 200, std::string(200, 'q'), "", ""};
  send({{"methodName", "GetXml"}});
  EXPECT_THAT(runPosted(), ElementsAre("check_net(\"0\")"));
  EXPECT_EQ(talv::testing::readFile(folder / "item_mac.xml"), std::string(201, 'z'));
}

// The download runs in the background: the message returns before the server is asked, and the answer reaches
// the page only through the main thread.
TEST_F(BridgeTest, GetXmlLeavesTheMainThreadAtOnce) {
  std::vector<std::function<void()>> background;
  Bridge holding{BridgeContext{page, settings, list, probes, loginItem, urls, keys, components, state,
                               [&](std::function<void()> task) { background.push_back(std::move(task)); },
                               [](std::chrono::milliseconds) {}, "", folder / "no-program",
                               [this](std::function<void()> task) { posted.push_back(std::move(task)); }}};
  network.response = {true, true, 200, std::string(201, 'z'), "", ""};
  holding.receive(kMessageChannel, {{"methodName", "GetXml"}});
  EXPECT_THAT(page.calls, IsEmpty());
  EXPECT_EQ(talv::testing::readFile(folder / "item_mac.xml"), kList);
  ASSERT_EQ(background.size(), 1u);
  // Runs the held task on another thread, as a background runner would. The join comes before the
  // checks, so the test never reads page or posted while that thread may be writing to them.
  std::thread(background.front()).join();
  EXPECT_THAT(page.calls, IsEmpty());
  EXPECT_THAT(runPosted(), ElementsAre("check_net(\"1\")"));
}

TEST_F(BridgeTest, GetDbWaitsOnceForAListThatDoesNotParse) {
  // Without the file the first call reports 0 and one wait of 3000 ms is recorded, yet the
  // remaining two calls still follow.
  std::filesystem::remove(folder / "item_mac.xml");
  Calls calls = send({{"methodName", "getdb"}, {"params", "1"}});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "check_xml(0)");
  EXPECT_THAT(waits, ElementsAre(std::chrono::milliseconds(3000)));
}

TEST_F(BridgeTest, EveryGetDbAddsAKeytypeRow) {
  send({{"methodName", "getdb"}, {"params", "1"}});
  send({{"methodName", "getdb"}, {"params", "1"}});
  SettingsStore raw(settings.file());
  int rows = 0;
  // The rows are counted over a separate connection, because setting shows a single value for a
  // name however many rows it has.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(settings.file().c_str(), &db), SQLITE_OK);
  sqlite3_exec(
      db, "select count(*) from flag1 where name = 'keytype';",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        // Any other value would make sqlite3_exec stop and report an abort.
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(rows, 2);
  EXPECT_TRUE(waits.empty());
}

TEST_F(BridgeTest, GetDbStoresAndReportsTheKeyFound) {
  // The detected key must appear in three places: the set_key call, the JSON sent after it and the
  // stored row. This requires the row to be written before the settings are read for the JSON.
  keys.next = 2;
  Calls calls = send({{"methodName", "getdb"}, {"params", "0"}});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "check_xml(1)");
  EXPECT_EQ(calls[1], "set_key(\"2\")");
  EXPECT_NE(calls[2].find("GetDbInfo1({"), std::string::npos);
  EXPECT_NE(calls[2].find("\"keytype\" : \"2\""), std::string::npos);
  EXPECT_EQ(setting("keytype"), "2");
  keys.next = -1;
  send({{"methodName", "getdb"}, {"params", "1"}});
  EXPECT_EQ(setting("keytype"), "-1");
}

// Settings that cannot be read reach the page as no rows and, as a second argument, the same failure the
// self-check names: the file, the step that failed and SQLite's reason. Standard error gets it once as well.
TEST_F(BridgeTest, GetDbNamesASettingsFileThatCannotBeRead) {
  // SQLite takes an empty file for a valid database without tables, so there the missing table is
  // the reason. The 300 bytes of the second file lack SQLite's header, so it is refused as no
  // database at all.
  const std::pair<std::string, std::string> files[] = {
      {"", "its settings table cannot be read (SQLite: no such table: flag1)"},
      {std::string(300, '\x5A'), "its settings table cannot be read (SQLite: file is not a database)"},
  };
  for (const auto& [content, failure] : files) {
    talv::testing::writeFile(settings.file(), content);
    const std::string named = "the settings database " + settings.file().string() + ": " + failure;
    ::testing::internal::CaptureStderr();
    Calls calls = send({{"methodName", "getdb"}, {"params", "1"}});
    ASSERT_EQ(calls.size(), 3u);
    const std::string noRows = jsonObjectOfTexts({});
    EXPECT_EQ(calls[2], "GetDbInfo(" + noRows + ", " + jsQuoted(named) + ")");
    EXPECT_EQ(send({{"methodName", "getdb"}, {"params", "0"}}).back(),
              "GetDbInfo1(" + noRows + ", " + jsQuoted(named) + ")");
    // Two getdb messages were sent during the capture, yet the line is expected once. The second
    // file fails for a different reason, and that one is printed again.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "orvessa: " + named + "; the settings tab shows the shipped settings\n");
  }
}

TEST_F(BridgeTest, LoginItemChangesRunDetached) {
  send({{"methodName", "setautostart"}});
  send({{"methodName", "setautostart"}});
  send({{"methodName", "deleteautostart"}});
  EXPECT_EQ(loginItem.adds, 2);
  EXPECT_EQ(loginItem.removes, 1);
  EXPECT_EQ(detachedTasks, 3);
}

TEST_F(BridgeTest, OpenUrlChoices) {
  send({{"methodName", "getdb"}, {"params", "1"}});  // reads the list's addresses
  // 0 to 3 pick the list's addresses and 4 the help page. Anything else is opened as it stands,
  // even 5, except the empty text: eight messages, seven addresses opened.
  for (const char* params : {"0", "1", "2", "3", "4", "https://given.example/x?y=1", "", "5"}) {
    send({{"methodName", "oc_open_url"}, {"params", params}});
  }
  EXPECT_THAT(urls.opened, ElementsAre("https://bank", "https://open", "https://corp", "https://load",
                                       "https://help.example/page.html", "https://given.example/x?y=1", "5"));
}

TEST(WipeSecretsTest, OnlyThePinsAreOverwritten) {
  MessageBody body{{"methodName", "oc_set_ukpin"}, {"oldpin", "123456"}, {"newpin", "654321"}, {"pin", "1"}};
  wipeSecrets(body);
  // The length is kept and the characters become zero bytes: 123456 turns into six of them, not
  // into an empty string.
  EXPECT_EQ(body["oldpin"], std::string(6, '\0'));
  EXPECT_EQ(body["newpin"], std::string(6, '\0'));
  EXPECT_EQ(body["pin"], std::string(1, '\0'));
  EXPECT_EQ(body["methodName"], "oc_set_ukpin");
}

TEST(OpenUrlParamTest, EmptyAddressesOpenNothing) {
  // All four addresses are empty here, as before a list has been read, so 0 has nothing to give; 4
  // does not depend on them.
  EXPECT_EQ(urlForOpenParam("0", {}, "h"), "");
  EXPECT_EQ(urlForOpenParam("4", {}, "h"), "h");
}

}  // namespace
}  // namespace orvessa
