/*
 * Builds the window around the core and the page host, and connects page messages, the status item
 * and the close button to them. start() prepares the folder, creates the core, then the page, and
 * shows the window. With a screenshot asked for, it goes on to poll the page until it is ready,
 * optionally switches tab, saves the picture, sets the exit code and quits.
 */
#include "app/gtk/application.h"

#include <cstdio>

#include "app/core/diagnostics.h"
#include "app/core/js_text.h"
#include "app/core/startup.h"

namespace orvessa::gtk {

Application::~Application() {
  // The status item goes first, since its callbacks point at this object and its window.
  statusItem_.reset();
  if (window_) gtk_widget_destroy(window_);
}

bool Application::start() {
  Startup startup = prepareStartup(options_.resources, webEngineVersion, options_.installedResources);
  if (!startup.ok) return false;
  // g_idle_add may be called from any thread and runs the task in the main loop. Its C callback
  // carries one pointer, so the task moves to the heap, and the unique_ptr frees it after its
  // single run.
  startup.options.postToMain = [](std::function<void()> task) {
    g_idle_add(
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
          (*task)();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)));
  };
  // Must exist before the page is created, because the message callback below reaches the bridge
  // through core_.
  core_ = std::make_unique<OrvessaCore>(startup.options, pageHost_);
  pageHost_.setTrace(options_.trace);

  // Before the page exists: the administrator right is asked for (in the background: the start never waits for
  // it), then the list is fetched, so its report reaches no page.
  core_->fetchRightAtStart();
  core_->fetchListAtStart();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Orvessa");
  gtk_window_set_default_size(GTK_WINDOW(window_), 802, 556);
  // A fixed size: the window has no maximise button.
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);

  bool created = pageHost_.create([this](std::string_view channel, const MessageBody& body) {
    core_->bridge().receive(channel, body);
  });
  if (created) {
    gtk_container_add(GTK_CONTAINER(window_), pageHost_.widget());
    pageHost_.setPanelParent(GTK_WINDOW(window_));
    pageHost_.load(core_->pagePath());
  } else {
    logLine("the page host could not be created");
  }
  core_->readWebAddresses();

  if (options_.statusItem) {
    statusItem_ = std::make_unique<StatusItem>(core_->resources(), [this] { bringToFront(); },
                                               [this] { options_.quit(); });
  }
  gtk_widget_show_all(window_);
  if (!options_.screenshot.empty()) saveScreenshotAndQuit();
  return true;
}

void Application::bringToFront() {
  if (!window_) return;
  gtk_widget_show(window_);
  // Switching keep-above on and off again lifts the window over the others without pinning it
  // there.
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_window_set_keep_above(GTK_WINDOW(window_), FALSE);
}

gboolean Application::onDeleteEvent(GtkWidget* window, GdkEvent*, gpointer self) {
  auto* app = static_cast<Application*>(self);
  if (app->core_->quitsWhenWindowCloses()) {
    app->options_.quit();
  } else {
    // Orvessa stays in the status area; the page and its state are kept for the next time.
    gtk_widget_hide(window);
  }
  // TRUE stops GTK's default handling, which would destroy the window and leave window_ dangling;
  // the destructor destroys it instead.
  return TRUE;
}

// Each round waits 100 ms, evaluates the condition in the page, then either calls `done` or starts
// another round with the time that is left.
void Application::whenPageSays(const std::string& condition, std::chrono::milliseconds bound,
                               std::function<void(bool)> done) {
  struct Poll {
    Application* app;
    std::string condition;
    gint64 deadline;
    std::function<void(bool)> done;
  };
  // The monotonic clock counts microseconds: a bound of 5000 ms adds 5,000,000. The next round
  // divides by 1000 to get milliseconds back.
  auto* poll = new Poll{this, condition, g_get_monotonic_time() + bound.count() * 1000, std::move(done)};
  g_timeout_add(100, [](gpointer data) -> gboolean {
    auto* poll = static_cast<Poll*>(data);
    poll->app->pageHost_.evaluateForResult("(" + poll->condition + ") ? 'yes' : 'no'", [poll](std::string answer) {
      // A "yes" counts even when it arrives after the deadline, and the condition is evaluated at
      // least once however short the bound.
      if (answer == "yes" || g_get_monotonic_time() > poll->deadline) {
        // Taken out and the poll freed before the call, as `done` may start another wait or quit.
        auto done = std::move(poll->done);
        delete poll;
        done(answer == "yes");
        return;
      }
      poll->app->whenPageSays(poll->condition, std::chrono::milliseconds((poll->deadline - g_get_monotonic_time()) / 1000),
                              std::move(poll->done));
      // The new round has its own copy of the condition and has taken over the callback, so the
      // old poll can go.
      delete poll;
    });
    // The timer fires once; the next is set only after the page has answered, so the evaluations
    // of one wait never overlap.
    return G_SOURCE_REMOVE;
  }, poll);
}

void Application::saveScreenshotAndQuit() {
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(options_.readyBound);
  // A page that is not ready in time is still saved, but `ready` carries through to an exit code
  // of 1.
  whenPageSays("document.body && document.body.dataset.ready === '1'", bound, [this, bound](bool ready) {
    if (!ready) std::printf("the page did not finish its start-up in time\n");
    if (options_.screenshotTab.empty()) {
      snapshotAndQuit(ready);
      return;
    }
    // jsQuoted makes the option a script string, and CSS.escape fits its value into the selector.
    // A name that matches no tab clicks nothing.
    pageHost_.evaluate("var tab = document.querySelector('nav button[data-tab=\"' + CSS.escape(" +
                       jsQuoted(options_.screenshotTab) + ") + '\"]'); if (tab) tab.click();");
    if (options_.screenshotTab != "key") {
      // One round trip through the page after the click, so the tab is drawn before it is saved.
      whenPageSays("true", bound, [this, ready](bool) { snapshotAndQuit(ready); });
      return;
    }
    // The USBKey tab is saved once the key's label and certificate have reached it, or at once when the page's
    // key detection found no key: then nothing is coming.
    const std::string noKey = "document.body.dataset.key === '-1'";
    whenPageSays("(document.getElementById('key-1').textContent !== '' &&"
                 " document.getElementById('key-5').textContent !== '') || " + noKey,
                 bound, [this, ready, noKey](bool settled) {
                   if (!settled) {
                     std::printf("the key tab was not filled in time\n");
                     snapshotAndQuit(false);
                     return;
                   }
                   // The wait ends for either reason with the same "yes", so the page is asked
                   // again which one held. Without a key the picture is saved but counts as
                   // incomplete.
                   pageHost_.evaluateForResult("(" + noKey + ") ? 'none' : 'shown'", [this, ready](std::string key) {
                     if (key == "none") std::printf("no key is plugged in: the key tab shows no key\n");
                     snapshotAndQuit(ready && key == "shown");
                   });
                 });
  });
}

void Application::snapshotAndQuit(bool complete) {
  pageHost_.saveSnapshot(options_.screenshot, [this, complete](bool saved) {
    std::printf("screenshot %s: %s\n", saved ? "saved" : "failed", options_.screenshot.c_str());
    // Set before quitting; 0 needs both a complete page and a saved file.
    exitCode_ = complete && saved ? 0 : 1;
    options_.quit();
  });
}

}  // namespace orvessa::gtk
