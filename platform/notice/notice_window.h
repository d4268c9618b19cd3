// The notice windows and alerts of the key libraries. A notice window has no buttons: it tells the user to
// act on the token while an operation waits for the token's button. Everything is drawn with the GTK of the
// program that loaded the library (HostGtk), only on GTK's main thread; without GTK or a display nothing is
// shown, which answers as a dismissed alert. Tests install a backend of their own.
#pragma once

#include <string>

#include "platform/notice/host_gtk.h"

namespace talv::notice {

struct NoticeLayout {
  std::string title;
  std::string markup;  // the text as Pango markup
  int width = 400, height = 200;
  bool decorated = true;  // with a title bar
  bool modal = false;
  bool centredText = false;
  int border = 0;       // around the text, when it fills the window
  int textTop = -1;     // 0 or more: the text is placed at this height, across the window, instead
  int textHeight = 0;   // the least height of the placed text
  // 0 or more (with a placed text): a white window with the token's picture at this point.
  int pictureX = -1, pictureY = -1;
};

// Builds the window (not shown, not positioned); null when GTK cannot make it. The user cannot close it: a
// close asked by the window manager is refused, and the window stays until its owner destroys it.
void *NewNoticeWindow(const HostGtk &gtk, const NoticeLayout &layout);

// A modal alert with the text and one button, run on GTK's main thread; false when it could not be shown here
// (no GTK in the process, no display, or another thread), which the caller treats as dismissed.
bool ShowAlert(const std::string &text, const char *button);

// What shows a notice while an operation waits. Show answers what Hide takes (null: nothing shown).
class NoticeBackend {
 public:
  virtual ~NoticeBackend() = default;
  virtual void *Show(const NoticeLayout &layout) = 0;
  virtual void Hide(void *shown) = 0;
};

// The backend in use: the host's GTK. On GTK's main thread the window is shown, centred and above other
// windows, and drawn (one pass over the pending events) before Show returns, so it stays on screen while the
// thread then blocks on the token. From any other thread showing and hiding are posted to the main context
// in that order and not waited for; each call's window travels with its own posted state.
NoticeBackend &CurrentNoticeBackend();
// Tests: switches in another backend for the whole process (null restores the host's GTK); answers the
// previous one.
NoticeBackend *InstallNoticeBackend(NoticeBackend *backend);

// A notice shown for the life of the object.
class ScopedNotice {
 public:
  explicit ScopedNotice(const NoticeLayout &layout) : backend_(CurrentNoticeBackend()), shown_(backend_.Show(layout)) {}
  ~ScopedNotice() { backend_.Hide(shown_); }
  ScopedNotice(const ScopedNotice &) = delete;
  ScopedNotice &operator=(const ScopedNotice &) = delete;

 private:
  NoticeBackend &backend_;
  void *shown_;
};

}  // namespace talv::notice
