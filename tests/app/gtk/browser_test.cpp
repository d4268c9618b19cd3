// The bank's page in Orvessa's page host, with each kind of key the kit's own libraries serve: the page's own
// start-up runs, its requests cross the bridge, the answers reach the page (system check, list, settings, the
// plugged key's vendor, label and certificate), and the key is changed from the page (its PIN, and for Karnelo
// its name). The key libraries are the shipped ones, loaded from Orvessa's Resources folder:
//   - Qeltovan: an emulated Fat token on the virtual bus, served by this process, through libtalvHelper.so;
//   - Karnelo: the fake token daemon and the fake PKCS#11 module on one fixture, the fake PIN pad, and a device
//     of the Karnelo vendor id on the virtual bus for the library's vendor scan, through KRN_TALV_Dll.so;
//   - Vemora: the fake monitor service with an emulated token, through libVEMOUkeyAPI.so, whose PIN-change
//     window is drawn with the page host's GTK.
// Each test runs in a program of its own (one ctest entry each).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/asn1.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "app/core/settings_store.h"
#include "app/gtk/application.h"
#include "sim/bankserver/bank_server.h"
#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/karnelo/fake_tokra_daemon.h"
#include "sim/polkit/fake_authority.h"
#include "sim/usbhost/usb_host.h"
#include "sim/vemora/emulated_token.h"
#include "sim/vemora/fake_monitor.h"
#include "sim/vemora/test_certificates.h"
#include "tests/common/runtime/tz_scope.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_folder.h"

namespace orvessa::gtk {
namespace {

namespace fc = sim::fatcard;
namespace vm = talv::sim::vemora;

using talv::testing::readFile;
using talv::testing::TempFolder;
using talv::testing::writeFile;

constexpr auto kBound = std::chrono::seconds(60);
constexpr const char* kListPath = "/perbank/ocx/Halvisto/item_mac.xml";

// Runs the main loop until `quit` is called or the bound has passed; false when it timed out.
bool runMainLoop() {
  bool timedOut = false;
  guint guard = g_timeout_add_seconds(
      static_cast<guint>(kBound.count() + 30),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timedOut);
  gtk_main();
  if (!timedOut) g_source_remove(guard);
  return !timedOut;
}

// Reads values out of the page as "name=value" lines.
std::map<std::string, std::string> parseLines(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

// The page with its bank: the local bank server with the component list, the installed resources (the page,
// the settings, the image, and the key library a test installs), and Orvessa on them.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    // The system bus is one of the test, whose authority never answers: Orvessa starts all the same, and no
    // administrator prompt ever reaches a real desktop.
    ASSERT_FALSE(systemBus.address().empty()) << "needs dbus-daemon for a private system bus";
    authority = std::make_unique<talv::sim::FakePolkitAuthority>(
        systemBus.address(), talv::sim::FakePolkitAuthority::Behaviour::neverAnswer, "cn.talv.orvessa.installer");
    ASSERT_TRUE(authority->ready());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.address().c_str(), 1);
    talv::sim::TestCertificates certificates = talv::sim::makeTestCertificates();
    writeFile(work / "ca.pem", certificates.caPem);
    server = std::make_unique<talv::sim::BankServer>(certificates);
    ASSERT_TRUE(server->start());
    server->serve(kListPath, "<?xml version='1.0' encoding='UTF-8'?>\n<root>\n"
                             "  <data name='bank_url'>" + server->url("/") + "</data>\n"
                             "  <appinfo><detect remote='x' md5='0' type='测试\"版'/></appinfo>\n"
                             "  <item type='safe'><file local='/nonexistent' md5='0'/></item>\n</root>\n");
    setenv("ORVESSA_ITEM_LIST_URL", server->url(kListPath).c_str(), 1);
    setenv("ORVESSA_CA_FILE", (work / "ca.pem").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    for (const char* name : {"Palindor.html", "Zozuv.db", "tuopan.svg"}) {
      writeFile(work / "installed" / name, readFile(std::filesystem::path(ORVESSA_TEST_RESOURCES) / name));
    }
  }

  // The shipped key library joins the installed resources, so Orvessa's Resources folder is seeded with it.
  void installLibrary(const std::filesystem::path& library) {
    std::filesystem::copy_file(library, work / "installed" / library.filename());
  }

  // Serves the virtual USB bus in this process; the key libraries reach it through their virtual backend.
  void serveBus() {
    std::string error;
    ASSERT_TRUE(bus.Listen((work / "bus").string(), &error)) << error;
    setenv("ORVESSA_USB_BACKEND", "virtual", 1);
    setenv("ORVESSA_VUSB_SOCKET", (work / "bus").c_str(), 1);
  }

  void startOrvessa() {
    ApplicationOptions options;
    options.resources = (work / "resources").string();
    options.installedResources = work / "installed";
    options.statusItem = false;
    options.trace = true;
    app = std::make_unique<Application>(options);
    ASSERT_TRUE(app->start());
  }

  // Runs the main loop until the page says `condition` is true; false when the bound passed first.
  bool waitFor(const std::string& condition) {
    bool said = false;
    app->whenPageSays(condition, kBound, [&](bool result) {
      said = result;
      gtk_main_quit();
    });
    return runMainLoop() && said;
  }

  std::string read(const std::string& expression) {
    std::string value;
    app->pageHost().evaluateForResult(expression, [&](std::string text) {
      value = std::move(text);
      gtk_main_quit();
    });
    return runMainLoop() ? value : "no answer";
  }

  // Waits for the page's start-up and the key's label, then reads what the page shows.
  std::map<std::string, std::string> readStartPage() {
    EXPECT_TRUE(waitFor("document.body.dataset.ready === '1' && document.getElementById('key-1').textContent !== ''"));
    EXPECT_EQ(authority->questions(1).size(), 1u) << "the start asked for the administrator right";
    return parseLines(read(
        "['os-version','browser-version','network','list-state','update-state','last-key','net-state',"
        " 'key-state','key-0','key-1','key-2','key-3','key-4','key-5','key-6','current-key']"
        ".map(function (id) { return id + '=' + document.getElementById(id).textContent; })"
        ".concat(['close=' + document.getElementById('set-close').checked,"
        "         'usertype=' + document.getElementById('user-personal').checked])"
        ".join('\\n')"));
  }

  // The customer fills the page's fields and presses a button (`script`); answers the text of the alert that
  // the change brings ("no answer" when none came).
  std::string actOnPage(const std::string& script) {
    app->pageHost().evaluate(
        "window.alert = function (m) { document.body.dataset.alert = m; };"
        "delete document.body.dataset.alert;" + script);
    if (!waitFor("document.body.dataset.alert !== undefined")) return "no answer";
    return read("document.body.dataset.alert");
  }

  std::string changePin(const std::string& oldPin, const std::string& newPin) {
    return actOnPage("document.getElementById('old-pin').value = '" + oldPin + "';"
                     "document.getElementById('new-pin').value = '" + newPin + "';"
                     "document.getElementById('change-pin').click();");
  }

  std::string changeName(const std::string& name, const std::string& pin) {
    return actOnPage("document.getElementById('new-name').value = '" + name + "';"
                     "document.getElementById('name-pin').value = '" + pin + "';"
                     "document.getElementById('change-name').click();");
  }

  // The lowest contrast (1 to 21) of the header's network state against what is behind it, over every state
  // the page gives it; the state is shown as the page left it afterwards.
  double headerStateContrast() {
    std::string text = read(
        "(function () {"
        "  function rgba(c) { return c.match(/[\\d.]+/g).map(Number); }"
        "  function luminance(c) {"
        "    var w = [0.2126, 0.7152, 0.0722], sum = 0;"
        "    for (var i = 0; i < 3; i++) {"
        "      var v = rgba(c)[i] / 255;"
        "      sum += w[i] * (v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4));"
        "    }"
        "    return sum;"
        "  }"
        "  var state = document.getElementById('net-state'), kept = state.className, lowest = 21;"
        "  ['bad', 'ok', 'warn', 'muted', ''].forEach(function (cls) {"
        "    state.className = cls;"
        "    var behind = state;"
        "    while (rgba(getComputedStyle(behind).backgroundColor)[3] === 0) behind = behind.parentElement;"
        "    var a = luminance(getComputedStyle(state).color), b = luminance(getComputedStyle(behind).backgroundColor);"
        "    lowest = Math.min(lowest, (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05));"
        "  });"
        "  state.className = kept;"
        "  return String(lowest);"
        "})()");
    return std::atof(text.c_str());
  }

  // The key's label as the page reads it again with 读取信息.
  std::string labelReadAgain() {
    app->pageHost().evaluate(
        "['key-1','key-2'].forEach(function (id) { document.getElementById(id).textContent = ''; });"
        "document.getElementById('read-key').click();");
    // The count comes after the label; a label that cannot be read leaves its cell empty.
    if (!waitFor("document.getElementById('key-2').textContent !== ''")) return "no answer";
    return read("document.getElementById('key-1').textContent");
  }

  // Opens the USBKey tab and answers what of it the window does not show: each heading, table, button row or
  // form that reaches below the page's scrolling area (into the footer bar) or past its right edge, and
  // "scrolls" when the area must scroll to show the tab. Empty when the whole tab is in view.
  std::string keyTabHidden() {
    app->pageHost().evaluate("document.querySelector('nav button[data-tab=\"key\"]').click();");
    if (!waitFor("document.getElementById('key').classList.contains('active')")) return "the tab did not open";
    return read(
        "(function () {"
        "  var main = document.querySelector('main'), area = main.getBoundingClientRect();"
        "  var footer = document.querySelector('footer').getBoundingClientRect();"
        "  var hidden = [];"
        "  if (main.scrollHeight > main.clientHeight) hidden.push('scrolls');"
        "  document.querySelectorAll('#key h2, #key table, #key .tools, #key .form').forEach(function (e) {"
        "    var box = e.getBoundingClientRect();"
        "    if (box.bottom > Math.min(area.bottom, footer.top) || box.right > area.right)"
        "      hidden.push((e.textContent.trim().split('\\n')[0] || e.className) + ' ends at ' + box.bottom + ','"
        "                  + box.right);"
        "  });"
        "  return hidden.join('; ');"
        "})()");
  }

  // What the page shows of the key, cell by cell (read by readStartPage).
  static void expectShown(std::map<std::string, std::string>& shown,
                          const std::vector<std::pair<std::string, std::string>>& expected) {
    for (const auto& [id, text] : expected) EXPECT_EQ(shown[id], text) << id;
  }

  // Saves the window as test-artifacts/orvessa-browser-<name>.png.
  bool saveSnapshot(const std::string& name) {
    std::filesystem::create_directories(ORVESSA_TEST_ARTIFACTS);
    std::filesystem::path shot = std::filesystem::path(ORVESSA_TEST_ARTIFACTS) / ("orvessa-browser-" + name + ".png");
    bool saved = false;
    app->pageHost().saveSnapshot(shot, [&](bool result) {
      saved = result;
      gtk_main_quit();
    });
    return runMainLoop() && saved && std::filesystem::file_size(shot) > 1000u;
  }

  TempFolder work;
  talv::testing::PrivateBus systemBus;
  std::unique_ptr<talv::sim::FakePolkitAuthority> authority;
  std::unique_ptr<talv::sim::BankServer> server;
  talv::usbhost::UsbHost bus;
  std::unique_ptr<Application> app;
};

TEST_F(PageTest, QeltovanKey) {
  // The plugged Qeltovan key: a ready Fat token (its label, user PIN 123456, one certificate) that waits for
  // its button to change the PIN.
  installLibrary(ORVESSA_TEST_HELPER);
  serveBus();
  fc::TokenOptions token;
  token.serial = {0x7D, 0, 0, 0, 0, 0, 0, 3};
  token.label = "张三的\"USBKey\"";
  token.certificateSubject = "张三";
  auto card = std::make_shared<fc::FatCard>(fc::readyToken(token));
  writeFile(work / "factory_keys", fc::factoryPublicKeys(card->state()));
  card->os().confirm.changePin = true;
  std::string error;
  auto device = fc::makeFatTokenDevice(card, "hid", &error);
  ASSERT_TRUE(device) << error;
  device->descriptor.ports = {1, 4};
  bus.Plug(std::move(*device));
  setenv("TALV_FACTORY_KEYS", (work / "factory_keys").c_str(), 1);
  startOrvessa();

  std::map<std::string, std::string> shown = readStartPage();
  // The customer unticks "close to the status bar"; a later answer proves the bridge handled it.
  app->pageHost().evaluate(
      "var c = document.getElementById('set-close'); c.checked = false;"
      "c.dispatchEvent(new Event('change'));"
      "window.probe_done = function () { document.body.dataset.probe = '1'; };"
      "post('get_last_key', { params: 'probe_done' });");
  bool settingWritten = waitFor("document.body.dataset.probe === '1'") && app->core().quitsWhenWindowCloses();
  // The customer changes the PIN in the page and presses OK on the token.
  card->button().press();
  std::string pinAnswer = changePin("123456", "654321");
  // A one-letter name is shorter than the token holds (2 to 16 bytes): the page says so instead of the token's
  // bare failure. One Chinese character is 3 bytes, a name the token takes.
  std::string oneLetterAnswer = changeName("A", "654321");
  std::string oneCharacterAnswer = changeName("张", "654321");
  std::string renamed = labelReadAgain();
  double contrast = headerStateContrast();

  EXPECT_EQ(shown["os-version"].empty(), false);
  EXPECT_EQ(shown["browser-version"],
            std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
                std::to_string(webkit_get_micro_version()));
  EXPECT_EQ(shown["network"], "已连接银行服务器");
  EXPECT_EQ(shown["list-state"], "已读取");
  EXPECT_EQ(shown["update-state"], "有新版本可用（测试\"版）");
  EXPECT_EQ(shown["key-state"], "已检测到 Qeltovan USBKey");
  EXPECT_EQ(shown["key-0"], "Qeltovan个人key");
  EXPECT_EQ(shown["key-1"], "张三的\"USBKey\"") << "the label read from the token";
  EXPECT_EQ(shown["key-2"], "1");
  EXPECT_EQ(shown["key-3"], "1") << "the certificate's serial";
  EXPECT_EQ(shown["key-5"], "O=TALV,CN=张三");
  EXPECT_EQ(shown["key-6"], "20260101 00:00:00-20360101 00:00:00");
  EXPECT_EQ(shown["current-key"], "Qeltovan个人key · 张三的\"USBKey\"");
  EXPECT_EQ(pinAnswer, "修改成功！");
  EXPECT_EQ(oneLetterAnswer, "名称须为 2 到 16 个字节（一个汉字占 3 个字节，一个字母或数字占 1 个）");
  EXPECT_EQ(oneCharacterAnswer, "修改成功！");
  EXPECT_EQ(renamed, "张");
  EXPECT_GE(contrast, 4.5) << "every network state reads on the red header";
  {
    auto lock = card->lock();
    EXPECT_EQ(card->state().pins.at(fc::pinref::User).key, fc::pinKey("654321", card->state().serial))
        << "the token holds the new PIN";
  }
  EXPECT_GT(card->button().pollsSeen(), 0u) << "the change waited for the token's button";
  EXPECT_EQ(shown["close"], "true");
  EXPECT_EQ(shown["usertype"], "true");
  EXPECT_TRUE(settingWritten);
  EXPECT_EQ(keyTabHidden(), "") << "the whole USBKey tab is in the window, above the footer bar";
  EXPECT_TRUE(saveSnapshot("qeltovan"));
  // The list was fetched at start and again by the page's GetXml.
  EXPECT_EQ(server->requestCount(kListPath), 2);
}

TEST_F(PageTest, KarneloKey) {
  // The certificate's dates are shown in local time (this case's zone only: the other cases read UTC).
  qe::testing::ScopedTimeZone zone("CST-8");
  installLibrary(KRN_TEST_LIBRARY);
  // The vendor scan's device: seen by its descriptor only, nothing talks to it.
  serveBus();
  talv::usbhost::VirtualDevice device;
  device.descriptor.vendorId = 0x3A52;
  device.descriptor.productId = 0x0001;
  bus.Plug(std::move(device));

  // One token (slot 1) with a Chinese label and a certificate made for this run; the daemon and the module
  // read the same fixture, and the PIN pad confirms every wait.
  vm::CertificateSpec spec;
  spec.subject = {{"C", "CN", V_ASN1_PRINTABLESTRING}, {"O", "TALV", V_ASN1_UTF8STRING},
                  {"CN", "李四", V_ASN1_UTF8STRING}};
  spec.issuer = {{"CN", "TALV 测试CA", V_ASN1_UTF8STRING}};
  spec.serial = {0xC4, 0x1B};
  std::string certificateHex;
  for (uint8_t byte : vm::makeCertificate(spec)) {
    static const char* kDigits = "0123456789ABCDEF";
    certificateHex += {kDigits[byte >> 4], kDigits[byte & 15]};
  }
  const std::string fixture = "token 1\nlabel 1 李四的Karnelo钥匙\nbutton 1 press\ncontainer 1 c1\n"
                              "key 1 c1 2 rsa C0FFEE\ncert 1 c1 2 " + certificateHex + "\n";
  const std::filesystem::path folder = work / "karnelo";
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0700);
  writeFile(folder / "fixture.txt", fixture);
  talv::sim::FakeTokraDaemon daemon(folder.string());
  size_t start = 0;
  for (size_t end; (end = fixture.find('\n', start)) != std::string::npos; start = end + 1) {
    ASSERT_EQ(talv::sim::ApplyCommand(daemon, fixture.substr(start, end - start)), "");
  }
  daemon.Start();
  setenv("KRN_TALV_CONFIG", (folder / "none.conf").c_str(), 1);
  setenv("KRN_TALV_SOCKET_DIR", folder.c_str(), 1);
  setenv("KRN_TALV_PKCS11_MODULE", FAKE_P11_MODULE_PATH, 1);
  setenv("FAKE_KARNELO_FIXTURE", (folder / "fixture.txt").c_str(), 1);
  setenv("KRN_TALV_PINPAD_LIBRARY", FAKE_PINPAD_PATH, 1);
  setenv("FAKE_PINPAD_LOG", (folder / "pinpad.log").c_str(), 1);
  startOrvessa();

  std::map<std::string, std::string> shown = readStartPage();
  // The label from the daemon; the certificate's texts (serial with 00 before a set top bit, dates in local
  // time) from the module.
  expectShown(shown, {{"key-state", "已检测到 Karnelo USBKey"}, {"key-0", "Karnelo个人key"},
                      {"key-1", "李四的Karnelo钥匙"}, {"key-2", "1"}, {"key-3", "00c41b"}, {"key-4", "TALV 测试CA"},
                      {"key-5", "CN,TALV,李四"}, {"key-6", "2024-01-01 08:00:00-2034-01-01 08:00:00"},
                      {"current-key", "Karnelo个人key · 李四的Karnelo钥匙"}});

  // Renamed from the page with 11 Chinese characters (33 bytes). The token keeps 32 bytes of label: the name
  // reads back up to its last whole character.
  EXPECT_EQ(changeName("李四家的新网上银行钥匙", "12345678"), "修改成功！");
  EXPECT_EQ(labelReadAgain(), "李四家的新网上银行钥");

  EXPECT_EQ(changePin("12345678", "24682468"), "修改成功！");
  std::string pinOnToken;
  daemon.ConfigureToken(1, [&](talv::sim::FakeTokraToken& token) { pinOnToken = token.UserPin(); });
  EXPECT_EQ(pinOnToken, "24682468") << "the token holds the new PIN";
  EXPECT_NE(readFile(folder / "pinpad.log").find("operation=5"), std::string::npos)
      << "the change waited for the PIN pad: " << readFile(folder / "pinpad.log");
  EXPECT_EQ(keyTabHidden(), "") << "the whole USBKey tab is in the window, above the footer bar";
  EXPECT_TRUE(saveSnapshot("karnelo"));
  daemon.Stop();
}

TEST_F(PageTest, VemoraKey) {
  installLibrary(VEMORA_TEST_LIBRARY);
  // The monitor program is installed, so the library's key-type probe goes through the monitor service.
  const std::filesystem::path folder = work / "vemora";
  writeFile(folder / "moniter_TALV_VEMO", "");
  setenv("VEMO_SETTINGS_FILE", (folder / "none.conf").c_str(), 1);
  setenv("VEMO_PORT_DIR", (folder / "port").c_str(), 1);
  setenv("VEMO_LOCK_DIR", (folder / "lock").c_str(), 1);
  setenv("VEMO_MONITOR_PROGRAM", (folder / "moniter_TALV_VEMO").c_str(), 1);

  // An emulated token with a label and two RSA certificates; the library shows the one of key number 2 first.
  // The token asks for confirmation of a PIN change and answers after a few polls.
  vm::EmulatedTokenConfig config;
  config.serial = "VM00000123456789";
  config.label = "张三的银钥匣";
  for (const char* name : {"张三 证书1", "张三 证书2"}) {
    vm::CertificateSpec spec;
    spec.subject = {{"O", "TALV", V_ASN1_UTF8STRING}, {"CN", name, V_ASN1_UTF8STRING}};
    spec.issuer = {{"CN", "TALV 测试CA", V_ASN1_UTF8STRING}};
    spec.serial = {0x0A, 0x21, static_cast<uint8_t>(config.certificates.size() + 1)};
    config.certificates.push_back(vm::makeCertificate(spec));
  }
  auto token = std::make_shared<vm::EmulatedToken>(config);
  token->setConfirmPolls(3);
  vm::FakeMonitor monitor((folder / "port").string());
  monitor.addToken("VEMO-1", token);
  ASSERT_TRUE(monitor.start());
  startOrvessa();

  std::map<std::string, std::string> shown = readStartPage();
  // The certificate shown is key number 2's; its validity as dates only.
  expectShown(shown, {{"key-state", "已检测到 Vemora USBKey"}, {"key-0", "Vemora个人key"}, {"key-1", "张三的银钥匣"},
                      {"key-2", "2"}, {"key-3", "0a2102"}, {"key-4", "TALV 测试CA"}, {"key-5", "张三 证书2"},
                      {"key-6", "2024-01-01-2034-01-01"}, {"current-key", "Vemora个人key · 张三的银钥匣"}});

  // The change runs inside the library's PIN window, which stays up while the token waits for the user.
  std::string windowTitle;
  guint watch = g_timeout_add(
      20,
      [](gpointer title) -> gboolean {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
          const char* text = gtk_window_get_title(GTK_WINDOW(w->data));
          if (text && gtk_widget_get_visible(GTK_WIDGET(w->data)) && std::string(text) == "修改银钥匣密码") {
            *static_cast<std::string*>(title) = text;
          }
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      &windowTitle);
  EXPECT_EQ(changePin("12345678", "24682468"), "修改成功！");
  g_source_remove(watch);
  EXPECT_EQ(windowTitle, "修改银钥匣密码") << "the PIN window was shown during the change";
  EXPECT_EQ(token->userPin(), "24682468") << "the token holds the new PIN";
  EXPECT_EQ(keyTabHidden(), "") << "the whole USBKey tab is in the window, above the footer bar";
  EXPECT_TRUE(saveSnapshot("vemora"));
  monitor.stop();
}

// A screenshot of the USBKey tab with no key plugged in: Orvessa says so as soon as the page's key detection
// has found nothing, saves the tab as it is and ends with 1, instead of waiting out its bound for a label that
// cannot come.
TEST_F(PageTest, KeyScreenshotWithoutKey) {
  ApplicationOptions options;
  options.resources = (work / "resources").string();
  options.installedResources = work / "installed";
  options.statusItem = false;
  options.screenshot = work / "key.png";
  options.screenshotTab = "key";
  // Far longer than this test waits for the main loop, so only the early end passes.
  options.readyBound = std::chrono::minutes(10);
  options.quit = [] { gtk_main_quit(); };
  app = std::make_unique<Application>(options);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(app->start());
  bool ended = runMainLoop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended) << "the screenshot waited for a key: " << out;
  EXPECT_NE(out.find("no key is plugged in: the key tab shows no key\n"), std::string::npos) << out;
  EXPECT_NE(out.find("screenshot saved: " + (work / "key.png").string()), std::string::npos) << out;
  EXPECT_EQ(app->exitCode(), 1) << "the tab was saved without the key it was asked for";
  EXPECT_EQ(read("document.getElementById('key-state').textContent"), "未检测到USBKey");
  EXPECT_EQ(keyTabHidden(), "");
}

// A damaged settings file: the page's settings tab says that the settings could not be read, why, and what to
// do, instead of showing the defaults as read; its boxes show the settings a freshly seeded file holds.
TEST_F(PageTest, DamagedSettingsAreNamed) {
  writeFile(work / "installed" / "Zozuv.db", std::string(300, 'Z'));
  startOrvessa();
  ASSERT_TRUE(waitFor("document.body.dataset.ready === '1'"));
  EXPECT_EQ(read("document.getElementById('settings-note').className"), "bad");
  EXPECT_EQ(read("document.getElementById('settings-note').textContent"),
            "设置无法读取，以下为默认设置（the settings database " + (work / "resources" / "Zozuv.db").string() +
                ": its settings table cannot be read (SQLite: file is not a database)）。可将该文件移到别处，"
                "助手下次启动时会新建一份默认设置；助手不会删除它。");
  SettingsRows shipped;
  ASSERT_TRUE(SettingsStore(std::filesystem::path(ORVESSA_TEST_RESOURCES) / "Zozuv.db").selectUser(shipped));
  // What the shipped file turns on at start and for updates, which a tab that took missing values as off hid.
  EXPECT_EQ(shipped["startcheck"], "1");
  EXPECT_EQ(shipped["update"], "1");
  const std::pair<std::string, bool> boxes[] = {{"set-autostart", shipped["autostart"] == "1"},
                                                {"set-startcheck", shipped["startcheck"] == "1"},
                                                {"set-close", shipped["close"] != "0"},
                                                {"set-update", shipped["update"] == "1"},
                                                {"user-personal", shipped["usertype"] != "1"},
                                                {"user-corporate", shipped["usertype"] == "1"}};
  for (const auto& [box, checked] : boxes) {
    EXPECT_EQ(read("String(document.getElementById('" + box + "').checked)"), checked ? "true" : "false") << box;
  }
}

}  // namespace
}  // namespace orvessa::gtk
