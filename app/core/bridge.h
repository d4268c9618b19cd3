#pragma once
// The JavaScript bridge: the page posts {methodName, ...} on the channel "JKEventHandler"; the bridge runs the
// operation to its end and answers by evaluating page function calls. There is no reply channel.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app/core/component_list.h"
#include "app/core/key_operations.h"
#include "app/core/services.h"
#include "app/core/settings_store.h"

namespace orvessa {

inline constexpr std::string_view kMessageChannel = "JKEventHandler";

// The text values of a message body; a key that is absent reads as the empty text.
using MessageBody = std::map<std::string, std::string>;

// Process-wide state that the messages change.
struct AppState {
  WebAddresses urls;
  int lastKeytype = -1;
};

struct BridgeContext {
  Page& page;
  const SettingsStore& settings;
  ComponentList& list;
  SystemProbes& probes;
  LoginItem& loginItem;
  UrlOpening& urlOpening;
  KeyOperations& keys;
  ComponentOperations& components;
  AppState& state;
  DetachedRunner runDetached;
  Sleeper sleep;
  std::string helpUrl;
  std::filesystem::path executable;  // the program the list's update entry describes
  MainThreadPoster postToMain;       // answers of work done in the background (the list download)
};

class Bridge {
 public:
  explicit Bridge(BridgeContext context) : c_(std::move(context)) {}

  // Handles one message; a message on another channel, or with an unknown methodName, is ignored.
  void receive(std::string_view channel, const MessageBody& body);

  // Downloads the list in the background and then tells the page the network state, on the main thread:
  // "check_net("1")" or "check_net("0")".
  void updateXml();

 private:
  void getDb(const std::string& params);
  void getLastKey(const std::string& params);
  void checkUpdate();
  void openUrl(const std::string& params);
  void writeSetting(const char* name, const std::string& value);

  BridgeContext c_;
};

// Overwrites the PINs a message carried ("oldpin", "newpin", "pin") before the body is released.
void wipeSecrets(MessageBody& body);

// The address oc_open_url opens: "0" to "3" the list's web addresses, "4" the help page, anything else itself.
std::string urlForOpenParam(const std::string& params, const WebAddresses& urls, const std::string& helpUrl);

}  // namespace orvessa
