/*
 * Turns messages from the page into calls on the services in BridgeContext and answers by
 * evaluating scripts in the page. receive picks the handler by methodName and runs it on the
 * calling thread; the list download and the login item changes are handed to runDetached. The
 * download's answer returns through postToMain. Handlers share c_.state: getDb has the web
 * addresses read into it, and openUrl uses them later.
 */
#include "app/core/bridge.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include <openssl/crypto.h>

#include "app/core/diagnostics.h"
#include "app/core/js_text.h"

namespace orvessa {
namespace {

// The static empty text gives an absent key something lasting to refer to. Otherwise the reference
// points into `body` and is valid only as long as the body is.
const std::string& field(const MessageBody& body, const char* key) {
  static const std::string empty;
  auto it = body.find(key);
  return it == body.end() ? empty : it->second;
}

std::string quotedNumber(int n) { return jsQuoted(std::to_string(n)); }

// getdb waits this long for a list that did not parse, then tries once more.
constexpr std::chrono::milliseconds kListRetryWait{3000};

}  // namespace

// The codes are compared as whole texts, so "01" is returned as it stands. A list address that has
// not been filled in comes back empty, which openUrl takes as nothing to open.
std::string urlForOpenParam(const std::string& params, const WebAddresses& urls, const std::string& helpUrl) {
  if (params == "0") return urls.bank_url;
  if (params == "1") return urls.open_per_web;
  if (params == "2") return urls.corp_url;
  if (params == "3") return urls.load_url;
  if (params == "4") return helpUrl;
  return params;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
// released. receive does not call this; it belongs after receive has returned, as the handlers
// read the PINs from the body.
void wipeSecrets(MessageBody& body) {
  for (const char* key : {"oldpin", "newpin", "pin"}) {
    auto it = body.find(key);
    if (it != body.end()) OPENSSL_cleanse(it->second.data(), it->second.size());
  }
}

void Bridge::receive(std::string_view channel, const MessageBody& body) {
  if (channel != kMessageChannel) return;
  const std::string& method = field(body, "methodName");
  // The name comes from the page, so it is escaped and shortened before printing. Only the name is
  // printed, which keeps PINs in the body out of the output.
  std::printf("call method:%s\n", shownInLog(method, kLongestLoggedText).c_str());
  // Output to a pipe or file is buffered in blocks; flushing makes the line appear before the
  // handler starts.
  std::fflush(stdout);
  const std::string& params = field(body, "params");
  Page& page = c_.page;

  using Handler = std::function<void()>;
  // The table is rebuilt for each message because its handlers capture this call's locals by
  // reference. Work passed to runDetached can outlast the call, so those tasks capture the login
  // item itself, not the locals.
  const std::pair<const char*, Handler> table[] = {
      {"getmacos", [&] { page.evaluate("check_macos(" + jsQuoted(c_.probes.osVersion()) + ")"); }},
      {"do_reinstall_item", [&] { c_.components.reinstallItem(page, params); }},
      {"change_software", [&] { c_.components.changeSoftware(page, params, field(body, "val")); }},
      {"get_last_key", [&] { getLastKey(params); }},
      {"check_Software_Page", [&] { c_.components.checkSoftwarePage(page, params); }},
      {"check_updata", [&] { checkUpdate(); }},
      {"check_updata_self", [&] { c_.components.updateSelf(page); }},
      {"oc_fix_item", [&] { c_.components.fixItem(page, params); }},
      {"GetUserAgent", [&] { page.evaluate("check_useragent(" + jsQuoted(c_.probes.browserVersion()) + ")"); }},
      {"GetXml", [&] { updateXml(); }},
      {"getdb", [&] { getDb(params); }},
      {"changedb_0", [&] { writeSetting("autostart", params); }},
      {"changedb_1", [&] { writeSetting("startcheck", params); }},
      {"changedb_2", [&] { writeSetting("close", params); }},
      {"changedb_3", [&] { writeSetting("update", params); }},
      {"changedb_4", [&] { writeSetting("onestart", params); }},
      {"changedb_5", [&] { writeSetting("usertype", "1"); }},
      {"changedb_6", [&] { writeSetting("usertype", "0"); }},
      {"changedb_7", [&] { writeSetting("last_keytype", params); }},
      {"setautostart", [&] { c_.runDetached([&item = c_.loginItem] { item.add(); }); }},
      {"deleteautostart", [&] { c_.runDetached([&item = c_.loginItem] { item.remove(); }); }},
      {"oc_run_ukey", [&] { c_.components.runKeyTool(page, params); }},
      {"oc_check_key", [&] { c_.keys.checkKey(page, params); }},
      {"oc_open_url", [&] { openUrl(params); }},
      {"oc_check_crt", [&] { c_.components.checkKeyToolIntegrity(page); }},
      {"oc_set_ukpin", [&] { c_.keys.changePin(page, field(body, "oldpin"), field(body, "newpin")); }},
      {"oc_set_ukname", [&] { c_.keys.changeLabel(page, field(body, "newname"), field(body, "pin")); }},
      {"getkeyinfo", [&] { c_.keys.keyInfo(page, params); }},
      {"check_sys", [&] { c_.components.checkComponent(page, params); }},
  };
  // The match is exact and case-sensitive. An unknown name runs off the end, and the page gets no
  // answer.
  for (const auto& [name, handler] : table) {
    if (method == name) {
      handler();
      return;
    }
  }
}

// `online` is copied into the posted task because the background task may have ended by the time
// it runs. Both tasks hold `this`, so the bridge must outlive them.
void Bridge::updateXml() {
  c_.runDetached([this] {
    bool online = c_.list.download();
    c_.postToMain([this, online] { c_.page.evaluate(std::string("check_net(\"") + (online ? "1" : "0") + "\")"); });
  });
}

void Bridge::getDb(const std::string& params) {
  bool parsed = c_.list.readWebAddresses(c_.state.urls);
  if (!parsed) {
    // The wait happens on the calling thread, so a list that fails the first read delays receive
    // by the full 3 seconds.
    c_.sleep(kListRetryWait);
    parsed = c_.list.readWebAddresses(c_.state.urls);
  }
  std::string checkXml = std::string("check_xml(") + (parsed ? "1" : "0") + ")";
  c_.page.evaluate(checkXml);
  int keytype = c_.keys.detect();
  // The detected type is handed to the settings before selectUser reads them for the answer below.
  c_.settings.addValue("keytype", std::to_string(keytype));
  c_.page.evaluate("set_key(" + quotedNumber(keytype) + ")");
  SettingsRows rows;
  std::string failure;
  bool read = c_.settings.selectUser(rows, &failure);
  // Settings that cannot be read come with the reason as a second argument, so the page does not show the
  // defaults as if they had been read; the reason goes to standard error as well.
  if (!read) logUnreadableSettings(failure);
  // The page sees one argument on success, as in GetDbInfo({...}), and two on failure, as in
  // GetDbInfo({...}, "reason"). For `params` other than "0" and "1", check_xml is evaluated a
  // second time instead.
  const std::string arguments = jsonObjectOfTexts(rows) + (read ? "" : ", " + jsQuoted(failure));
  if (params == "1") c_.page.evaluate("GetDbInfo(" + arguments + ")");
  else if (params == "0") c_.page.evaluate("GetDbInfo1(" + arguments + ")");
  else c_.page.evaluate(checkXml);
}

// The read into the shared state happens even when `params` is no usable function name. With
// `params` "show" and a stored type of 2, the page runs show with 2 as a quoted text.
void Bridge::getLastKey(const std::string& params) {
  c_.settings.readLastKeytype(c_.state.lastKeytype);
  // The page names the function to call; only a plain name may become part of the script.
  if (isJsIdentifier(params)) c_.page.evaluate(params + "(" + quotedNumber(c_.state.lastKeytype) + ")");
}

void Bridge::checkUpdate() {
  std::string type;
  int result = c_.list.checkForUpdate(c_.executable, type);
  // `type` stands between single quotes in the script and has to be escaped; `result` is an
  // integer and needs nothing.
  c_.page.evaluate("Getupdatainfo('" + std::to_string(result) + "','" + escapeJsString(type) + "')");
}

void Bridge::openUrl(const std::string& params) {
  std::string url = urlForOpenParam(params, c_.state.urls, c_.helpUrl);
  if (!url.empty()) c_.urlOpening.open(url);
}

// `name` comes from the literals in receive's table, so the page chooses among those settings and
// cannot name another.
void Bridge::writeSetting(const char* name, const std::string& value) {
  // The page's value is bound as a number; it never becomes part of the statement.
  c_.settings.modifyType(name, value);
}

}  // namespace orvessa
