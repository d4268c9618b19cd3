#include "vemora/ui/vemora_ui.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace vemora {
namespace {

std::mutex uiMutex;
std::shared_ptr<VemoraUi> &installed() {
  static std::shared_ptr<VemoraUi> *ui = new std::shared_ptr<VemoraUi>(std::make_shared<HostGtkUi>());
  return *ui;
}

// The few GTK and GLib entry points the alert needs, looked up in the GTK the process already has.
struct HostGtk {
  using InitCheck = int (*)(int *, char ***);
  using DialogNew = void *(*)(void *, int, int, int, const char *, ...);
  using AddButton = void *(*)(void *, const char *, int);
  using Run = int (*)(void *);
  using Destroy = void (*)(void *);
  using DefaultContext = void *(*)();
  using IsOwner = int (*)(void *);

  InitCheck initCheck = nullptr;
  DialogNew dialogNew = nullptr;
  AddButton addButton = nullptr;
  Run run = nullptr;
  Destroy destroy = nullptr;
  DefaultContext defaultContext = nullptr;
  IsOwner isOwner = nullptr;

  static std::optional<HostGtk> find() {
    // RTLD_NOLOAD: a program without GTK does not get it from us.
    void *gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (!gtk) return std::nullopt;
    HostGtk host;
    host.initCheck = reinterpret_cast<InitCheck>(dlsym(gtk, "gtk_init_check"));
    host.dialogNew = reinterpret_cast<DialogNew>(dlsym(gtk, "gtk_message_dialog_new"));
    host.addButton = reinterpret_cast<AddButton>(dlsym(gtk, "gtk_dialog_add_button"));
    host.run = reinterpret_cast<Run>(dlsym(gtk, "gtk_dialog_run"));
    host.destroy = reinterpret_cast<Destroy>(dlsym(gtk, "gtk_widget_destroy"));
    host.defaultContext = reinterpret_cast<DefaultContext>(dlsym(gtk, "g_main_context_default"));
    host.isOwner = reinterpret_cast<IsOwner>(dlsym(gtk, "g_main_context_is_owner"));
    dlclose(gtk);  // GTK stays: the program holds it
    bool complete = host.initCheck && host.dialogNew && host.addButton && host.run && host.destroy &&
                    host.defaultContext && host.isOwner;
    if (!complete) return std::nullopt;
    return host;
  }
};

}  // namespace

void HostGtkUi::showAlert(const std::string &text) {
  std::optional<HostGtk> gtk = HostGtk::find();
  // A modal dialog is run only on the thread that owns GTK's main context, with a display.
  if (!gtk || !gtk->isOwner(gtk->defaultContext()) || !gtk->initCheck(nullptr, nullptr)) return;
  constexpr int kModal = 1, kInfo = 0, kNoButtons = 0, kResponseOk = -5;
  std::string message = "\n" + text;
  void *dialog = gtk->dialogNew(nullptr, kModal, kInfo, kNoButtons, "%s", message.c_str());
  if (!dialog) return;
  gtk->addButton(dialog, "确   定", kResponseOk);
  gtk->run(dialog);
  gtk->destroy(dialog);
}

std::shared_ptr<VemoraUi> currentUi() {
  std::lock_guard<std::mutex> lock(uiMutex);
  return installed();
}

void installUi(std::shared_ptr<VemoraUi> ui) {
  std::lock_guard<std::mutex> lock(uiMutex);
  installed() = ui ? std::move(ui) : std::make_shared<HostGtkUi>();
}

}  // namespace vemora
