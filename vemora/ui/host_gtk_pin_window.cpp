// The PIN-change window drawn with the host program's GTK: a modal window with the title and the notice
// and no buttons (the user answers on the token). Once it is shown, a thread of its own asks the delegate
// to change the PIN; its answer closes the window through the main loop. The delegate's own polling limit
// bounds how long the window stays.
#include <atomic>
#include <thread>

#include "platform/notice/notice_window.h"
#include "vemora/ui/pin_window_layout.h"
#include "vemora/ui/vemora_ui.h"

namespace vemora {
namespace {

using talv::notice::HostGtk;

constexpr int kCentred = 1;
constexpr int kWidth = 400, kHeight = 200, kBorder = 20;
constexpr int kFailed = 0xFFF0;

struct ChangeRun {
  const HostGtk *gtk;
  void *loop;
  std::atomic<int> result{kFailed};
};

int closeWindow(void *data) {
  ChangeRun *run = static_cast<ChangeRun *>(data);
  run->gtk->loopQuit(run->loop);
  return 0;  // G_SOURCE_REMOVE
}

}  // namespace

std::optional<int> HostGtkUi::runPinWindow(const PinWindowRequest &request, const PinChangeDelegate &delegate) {
  std::optional<HostGtk> gtk = HostGtk::find();
  if (!gtk || !gtk->usableHere()) return std::nullopt;
  talv::notice::NoticeLayout layout;
  layout.title = request.title;
  layout.markup = noticeMarkup(request.notice);
  layout.width = kWidth;
  layout.height = kHeight;
  layout.modal = true;
  layout.border = kBorder;
  void *window = talv::notice::NewNoticeWindow(*gtk, layout);
  if (!window) return std::nullopt;
  bool overFrame = !request.centred && request.position.width > 0 && request.position.height > 0;
  if (overFrame) {
    WindowFrame origin = centredOver(request.position, kWidth, kHeight);
    gtk->move(window, static_cast<int>(origin.x), static_cast<int>(origin.y));
  } else {
    gtk->setPosition(window, kCentred);
  }
  gtk->showAll(window);
  gtk->present(window);

  ChangeRun run{&*gtk, gtk->loopNew(nullptr, 0)};
  std::thread change([&] {
    run.result = delegate(request.type, request.params);
    gtk->idleAdd(closeWindow, &run);
  });
  gtk->loopRun(run.loop);
  change.join();
  gtk->loopUnref(run.loop);
  gtk->destroy(window);
  return run.result.load();
}

}  // namespace vemora
