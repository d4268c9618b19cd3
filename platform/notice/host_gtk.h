// The GTK and GLib entry points the key libraries' windows use, looked up in the GTK the hosting program
// already has (never loaded by a library), and whether this thread may draw with it now.
#pragma once

#include <optional>

namespace talv::notice {

struct HostGtk {
  using InitCheck = int (*)(int *, char ***);
  using DialogNew = void *(*)(void *, int, int, int, const char *, ...);
  using AddButton = void *(*)(void *, const char *, int);
  using Run = int (*)(void *);
  using Widget = void (*)(void *);
  using DefaultContext = void *(*)();
  using IsOwner = int (*)(void *);
  using WindowNew = void *(*)(int);
  using SetText = void (*)(void *, const char *);
  using SetInt = void (*)(void *, int);
  using SetTwoInts = void (*)(void *, int, int);
  using GetTwoInts = void (*)(void *, int *, int *);
  using Add = void (*)(void *, void *);
  using LoopNew = void *(*)(void *, int);
  using IdleAdd = unsigned (*)(int (*)(void *), void *);
  using Invoke = void (*)(void *, int (*)(void *), void *);
  using Iterate = int (*)(void *, int);
  using FixedPut = void (*)(void *, void *, int, int);
  using SignalConnect = unsigned long (*)(void *, const char *, void (*)(), void *, void (*)(void *, void *), int);

  InitCheck initCheck = nullptr;
  DialogNew dialogNew = nullptr;
  AddButton addButton = nullptr;
  Run run = nullptr;
  Widget destroy = nullptr;
  DefaultContext defaultContext = nullptr;
  IsOwner isOwner = nullptr;
  WindowNew windowNew = nullptr;
  SetText setTitle = nullptr;
  SetInt setModal = nullptr;
  SetInt setDeletable = nullptr;
  SetInt setPosition = nullptr;
  SetTwoInts setDefaultSize = nullptr;
  SetTwoInts move = nullptr;
  GetTwoInts getSize = nullptr;
  SetText labelSetMarkup = nullptr;
  SetInt labelSetLineWrap = nullptr;
  SetInt setBorderWidth = nullptr;
  Add containerAdd = nullptr;
  Widget showAll = nullptr;
  Widget present = nullptr;
  void *(*labelNewText)(const char *) = nullptr;
  LoopNew loopNew = nullptr;
  Widget loopRun = nullptr;
  Widget loopQuit = nullptr;
  Widget loopUnref = nullptr;
  IdleAdd idleAdd = nullptr;
  SetInt setDecorated = nullptr;
  SetInt labelSetJustify = nullptr;
  SetTwoInts setSizeRequest = nullptr;
  void *(*fixedNew)() = nullptr;
  FixedPut fixedPut = nullptr;
  Invoke invoke = nullptr;
  Iterate iterate = nullptr;
  SignalConnect signalConnect = nullptr;

  // The entry points, when GTK is in the process and has them all.
  static std::optional<HostGtk> find();
  // GTK may be used from here: this thread owns GTK's main context and there is a display.
  bool usableHere() const { return isOwner(defaultContext()) && initCheck(nullptr, nullptr); }
};

}  // namespace talv::notice
