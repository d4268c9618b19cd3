// The bank's page in Orvessa's page host: the page's own start-up runs, its requests cross the bridge, the
// answers reach the page (system check, list, settings, the plugged key's vendor, label and certificate), a
// setting changed in the page reaches the settings file, and the key's PIN is changed from the page. The key
// is an emulated Qeltovan (Fat) token on the virtual bus, served by this process, and the key library is the
// shipped libtalvHelper.so.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <map>

#include "app/gtk/application.h"
#include "sim/bankserver/bank_server.h"
#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "tests/support/temp_folder.h"

namespace orvessa::gtk {
namespace {

namespace fc = sim::fatcard;

using talv::testing::TempFolder;
using talv::testing::writeFile;

constexpr auto kBound = std::chrono::seconds(60);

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

TEST(BrowserTest, PageStartsAndShowsTheAnswers) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";

  TempFolder work;
  talv::sim::TestCertificates certificates = talv::sim::makeTestCertificates();
  writeFile(work / "ca.pem", certificates.caPem);
  talv::sim::BankServer server(certificates);
  ASSERT_TRUE(server.start());
  const std::string listPath = "/perbank/ocx/Halvisto/item_mac.xml";
  server.serve(listPath, "<?xml version='1.0' encoding='UTF-8'?>\n<root>\n"
                         "  <data name='bank_url'>" + server.url("/") + "</data>\n"
                         "  <appinfo><detect remote='x' md5='0' type='测试\"版'/></appinfo>\n"
                         "  <item type='safe'><file local='/nonexistent' md5='0'/></item>\n</root>\n");
  setenv("ORVESSA_ITEM_LIST_URL", server.url(listPath).c_str(), 1);
  setenv("ORVESSA_CA_FILE", (work / "ca.pem").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);

  // The installed resources: the page, the settings and the image, and the shipped libtalvHelper.so.
  for (const char* name : {"Palindor.html", "Zozuv.db", "tuopan.svg"}) {
    writeFile(work / "installed" / name, talv::testing::readFile(std::filesystem::path(ORVESSA_TEST_RESOURCES) / name));
  }
  std::filesystem::copy_file(ORVESSA_TEST_HELPER, work / "installed" / "libtalvHelper.so");

  // The plugged Qeltovan key: a ready Fat token (its label, user PIN 123456, one certificate) that waits for
  // its button to change the PIN.
  talv::usbhost::UsbHost bus;
  std::string error;
  ASSERT_TRUE(bus.Listen((work / "bus").string(), &error)) << error;
  fc::TokenOptions token;
  token.serial = {0x7D, 0, 0, 0, 0, 0, 0, 3};
  token.label = "张三的\"USBKey\"";
  token.certificateSubject = "张三";
  auto card = std::make_shared<fc::FatCard>(fc::readyToken(token));
  writeFile(work / "factory_keys", fc::factoryPublicKeys(card->state()));
  card->os().confirm.changePin = true;
  auto device = fc::makeFatTokenDevice(card, "hid", &error);
  ASSERT_TRUE(device) << error;
  device->descriptor.ports = {1, 4};
  bus.Plug(std::move(*device));
  setenv("ORVESSA_USB_BACKEND", "virtual", 1);
  setenv("ORVESSA_VUSB_SOCKET", (work / "bus").c_str(), 1);
  setenv("TALV_FACTORY_KEYS", (work / "factory_keys").c_str(), 1);

  ApplicationOptions options;
  options.resources = (work / "resources").string();
  options.installedResources = work / "installed";
  options.statusItem = false;
  options.trace = true;
  Application app(options);
  ASSERT_TRUE(app.start());

  std::map<std::string, std::string> shown;
  bool ready = false;
  bool settingWritten = false;
  bool snapshotSaved = false;
  std::string pinAnswer;
  std::filesystem::create_directories(ORVESSA_TEST_ARTIFACTS);
  std::filesystem::path shot = std::filesystem::path(ORVESSA_TEST_ARTIFACTS) / "orvessa-browser.png";

  app.whenPageSays("document.body.dataset.ready === '1' && document.getElementById('key-1').textContent !== ''",
                   kBound, [&](bool pageReady) {
    ready = pageReady;
    app.pageHost().evaluateForResult(
        "['os-version','browser-version','network','list-state','update-state','last-key','net-state',"
        " 'key-state','key-0','key-1','key-2','key-3','key-5','key-6','current-key']"
        ".map(function (id) { return id + '=' + document.getElementById(id).textContent; })"
        ".concat(['close=' + document.getElementById('set-close').checked,"
        "         'usertype=' + document.getElementById('user-personal').checked])"
        ".join('\\n')",
        [&](std::string text) {
          shown = parseLines(text);
          // The customer unticks "close to the status bar"; a later answer proves the bridge handled it.
          app.pageHost().evaluate(
              "var c = document.getElementById('set-close'); c.checked = false;"
              "c.dispatchEvent(new Event('change'));"
              "window.probe_done = function () { document.body.dataset.probe = '1'; };"
              "post('get_last_key', { params: 'probe_done' });");
          app.whenPageSays("document.body.dataset.probe === '1'", kBound, [&](bool probed) {
            settingWritten = probed && app.core().quitsWhenWindowCloses();
            // The customer changes the PIN in the page and presses OK on the token.
            card->button().press();
            app.pageHost().evaluate(
                "window.alert = function (m) { document.body.dataset.alert = m; };"
                "document.getElementById('old-pin').value = '123456';"
                "document.getElementById('new-pin').value = '654321';"
                "document.getElementById('change-pin').click();");
            app.whenPageSays("document.body.dataset.alert !== undefined", kBound, [&](bool answered) {
              app.pageHost().evaluateForResult("document.body.dataset.alert", [&, answered](std::string text) {
                pinAnswer = answered ? text : "no answer";
                app.pageHost().saveSnapshot(shot, [&](bool saved) {
                  snapshotSaved = saved;
                  gtk_main_quit();
                });
              });
            });
          });
        });
  });
  ASSERT_TRUE(runMainLoop());

  EXPECT_TRUE(ready);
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
  {
    auto lock = card->lock();
    EXPECT_EQ(card->state().pins.at(fc::pinref::User).key, fc::pinKey("654321", card->state().serial))
        << "the token holds the new PIN";
  }
  EXPECT_GT(card->button().pollsSeen(), 0u) << "the change waited for the token's button";
  EXPECT_EQ(shown["close"], "true");
  EXPECT_EQ(shown["usertype"], "true");
  EXPECT_TRUE(settingWritten);
  EXPECT_TRUE(snapshotSaved);
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  // The list was fetched at start and again by the page's GetXml.
  EXPECT_EQ(server.requestCount(listPath), 2);
}

}  // namespace
}  // namespace orvessa::gtk
