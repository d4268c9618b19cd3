#pragma once
// The page host: a WebKitGTK view that shows the bank's page, receives its messages on "JKEventHandler" and
// evaluates the bridge's answers in it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/bridge.h"
#include "app/core/services.h"

namespace orvessa::gtk {

class PageHost : public Page {
 public:
  using MessageHandler = std::function<void(std::string_view channel, const MessageBody& body)>;

  PageHost() = default;
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;
  ~PageHost() override;

  // Makes the web view of 802 by 556 with the message channel; answers false when WebKit gives no view.
  bool create(MessageHandler handler);
  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  // Loads the page file; a missing file leaves the view empty.
  void load(const std::filesystem::path& page);
  // Prints every evaluated script to standard output.
  void setTrace(bool on) { trace_ = on; }
  // The parent of the page's alert and confirm panels.
  void setPanelParent(GtkWindow* window) { panelParent_ = window; }

  // Evaluates a script on the main thread (handed over when called from another thread); result ignored.
  void evaluate(const std::string& script) override;
  // Evaluates a script and hands its result, as text, to `done` ("" for undefined or an error).
  void evaluateForResult(const std::string& script, std::function<void(std::string)> done);
  // Writes the visible page as a PNG file, then calls `done` with success or failure.
  void saveSnapshot(const std::filesystem::path& file, std::function<void(bool)> done);

 private:
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  void evaluateHere(const std::string& script);

  WebKitWebView* view_ = nullptr;
  MessageHandler handler_;
  GtkWindow* panelParent_ = nullptr;
  bool trace_ = false;
  std::thread::id mainThread_ = std::this_thread::get_id();
};

// The version of the web engine that shows the page, "major.minor.micro".
std::string webEngineVersion();

}  // namespace orvessa::gtk
