#include "platform/notice/notice_window.h"

#include "platform/notice/token_picture.h"

#include <atomic>
#include <optional>

namespace talv::notice {
namespace {

constexpr int kTopLevel = 0, kCentred = 1, kJustifyCentre = 2;
// The passes over pending events that draw a window shown on the main thread before it blocks.
constexpr int kDrawPasses = 50;

// One notice: the window once it exists. Shown inline it is hidden by the same thread; posted, both posted
// closures run on GTK's main thread in order and the second one frees it.
struct Shown {
  HostGtk gtk;
  NoticeLayout layout;
  void *window = nullptr;
  bool inlineShown = false;
};

void Open(Shown &shown) {
  shown.window = NewNoticeWindow(shown.gtk, shown.layout);
  if (shown.window == nullptr) return;
  shown.gtk.setPosition(shown.window, kCentred);
  shown.gtk.showAll(shown.window);
  shown.gtk.present(shown.window);
}

void Close(Shown *shown) {
  if (shown->window != nullptr) shown->gtk.destroy(shown->window);
  delete shown;
}

int ShowPosted(void *data) {
  auto *shown = static_cast<Shown *>(data);
  if (shown->gtk.initCheck(nullptr, nullptr)) Open(*shown);
  return 0;  // G_SOURCE_REMOVE
}

int HidePosted(void *data) {
  Close(static_cast<Shown *>(data));
  return 0;
}

class HostGtkNotices final : public NoticeBackend {
 public:
  void *Show(const NoticeLayout &layout) override {
    std::optional<HostGtk> gtk = HostGtk::find();
    if (!gtk) return nullptr;
    auto *shown = new Shown{*gtk, layout};
    if (gtk->isOwner(gtk->defaultContext())) {
      if (!gtk->initCheck(nullptr, nullptr)) {
        delete shown;
        return nullptr;
      }
      shown->inlineShown = true;
      Open(*shown);
      for (int i = 0; i < kDrawPasses && gtk->iterate(nullptr, 0); ++i) {
      }
      return shown;
    }
    gtk->invoke(gtk->defaultContext(), ShowPosted, shown);
    return shown;
  }
  void Hide(void *handle) override {
    if (handle == nullptr) return;
    auto *shown = static_cast<Shown *>(handle);
    if (shown->inlineShown)
      Close(shown);
    else
      shown->gtk.invoke(shown->gtk.defaultContext(), HidePosted, shown);
  }
};

HostGtkNotices &HostNotices() {
  static HostGtkNotices *notices = new HostGtkNotices;
  return *notices;
}

std::atomic<NoticeBackend *> &Installed() {
  static std::atomic<NoticeBackend *> installed{nullptr};
  return installed;
}

// A notice goes only when the operation that shows it ends, and its owner destroys it then, once: a close
// asked by the window manager (which would destroy the window under the owner) is refused.
int RefuseClose(void *, void *, void *) { return 1; }  // TRUE: the delete-event is handled

}  // namespace

void *NewNoticeWindow(const HostGtk &gtk, const NoticeLayout &layout) {
  void *window = gtk.windowNew(kTopLevel);
  if (window == nullptr) return nullptr;
  gtk.setTitle(window, layout.title.c_str());
  gtk.setModal(window, layout.modal ? 1 : 0);
  gtk.setDeletable(window, 0);
  gtk.signalConnect(window, "delete-event", reinterpret_cast<void (*)()>(RefuseClose), nullptr, nullptr, 0);
  gtk.setDecorated(window, layout.decorated ? 1 : 0);
  gtk.setDefaultSize(window, layout.width, layout.height);
  void *label = gtk.labelNewText(nullptr);
  gtk.labelSetMarkup(label, layout.markup.c_str());
  gtk.labelSetLineWrap(label, 1);
  if (layout.centredText) gtk.labelSetJustify(label, kJustifyCentre);
  if (layout.textTop >= 0) {
    void *fixed = gtk.fixedNew();
    if (layout.pictureX >= 0 && layout.pictureY >= 0)
      if (void *picture = NewTokenPicture(layout.width, layout.height, layout.pictureX, layout.pictureY))
        gtk.fixedPut(fixed, picture, 0, 0);
    gtk.setSizeRequest(label, layout.width, layout.textHeight);
    gtk.fixedPut(fixed, label, 0, layout.textTop);
    gtk.containerAdd(window, fixed);
  } else {
    gtk.setBorderWidth(window, layout.border);
    gtk.containerAdd(window, label);
  }
  return window;
}

bool ShowAlert(const std::string &text, const char *button) {
  std::optional<HostGtk> gtk = HostGtk::find();
  // A modal dialog is run only on the thread that owns GTK's main context, with a display.
  if (!gtk || !gtk->usableHere()) return false;
  constexpr int kModal = 1, kInfo = 0, kNoButtons = 0, kResponseOk = -5;
  void *dialog = gtk->dialogNew(nullptr, kModal, kInfo, kNoButtons, "%s", text.c_str());
  if (dialog == nullptr) return false;
  gtk->addButton(dialog, button, kResponseOk);
  gtk->run(dialog);
  gtk->destroy(dialog);
  return true;
}

NoticeBackend &CurrentNoticeBackend() {
  NoticeBackend *installed = Installed().load(std::memory_order_acquire);
  return installed != nullptr ? *installed : HostNotices();
}

NoticeBackend *InstallNoticeBackend(NoticeBackend *backend) {
  return Installed().exchange(backend, std::memory_order_acq_rel);
}

}  // namespace talv::notice
