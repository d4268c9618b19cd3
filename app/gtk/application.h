#pragma once
// Orvessa's window: the page host inside a window of 802 by 556, the status item and the close rule.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/core/app_core.h"
#include "app/gtk/page_host.h"
#include "app/gtk/status_item.h"

namespace orvessa::gtk {

struct ApplicationOptions {
  std::string resources;            // --resources: another Resources folder
  std::filesystem::path installedResources;  // where the Resources folder is seeded from (default: the program's)
  std::filesystem::path screenshot; // --screenshot: save the page once it has started, then quit
  std::string screenshotTab;         // --screenshot-tab: the page's tab to save ("key": once the key is shown)
  bool trace = false;               // --trace: print every script the page receives
  bool statusItem = true;
  std::chrono::seconds readyBound{30};
  std::function<void()> quit = [] { gtk_main_quit(); };  // ends the main loop
};

class Application {
 public:
  explicit Application(ApplicationOptions options) : options_(std::move(options)) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Runs the start-up sequence (GTK must be initialised). False when the Resources folder cannot be prepared.
  bool start();
  int exitCode() const { return exitCode_; }

  PageHost& pageHost() { return pageHost_; }
  OrvessaCore& core() { return *core_; }
  GtkWindow* window() { return GTK_WINDOW(window_); }

  // Brings the window to the front above other programs' windows without keeping it there.
  void bringToFront();
  // Asks the page every 100 ms whether `condition` is true, until it is or the bound has passed.
  void whenPageSays(const std::string& condition, std::chrono::milliseconds bound, std::function<void(bool)> done);

 private:
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  void saveScreenshotAndQuit();
  void snapshotAndQuit(bool complete);

  ApplicationOptions options_;
  PageHost pageHost_;
  std::unique_ptr<OrvessaCore> core_;
  std::unique_ptr<StatusItem> statusItem_;
  GtkWidget* window_ = nullptr;
  int exitCode_ = 0;
};

}  // namespace orvessa::gtk
