// Control commands of the emulator host, one line each (command line, standard input or control socket):
//   plug <interfaces>[:<vid>:<pid>] [<script file>]   interfaces joined by '+': hid, gmhid, ccid, fatscsi, gmscsi
//   pull <session>
//   list
//   fault <effect> [kind=<any|control-out|control-in|bulk-out|bulk-in|claim|clear-halt>] [session=<id>]
//         [skip=<n>] [count=<n>] [bytes=<n>] [delay=<ms>]
//         effects: no-device, timeout, stall, io, short, long, delay, pull
//   clear-faults
//   log            (one line per transfer)
//   clear-log
//   quit
#pragma once

#include <functional>
#include <string>

#include "sim/usbhost/usb_host.h"

namespace talv::usbhost {

// Builds a token from an interface list such as "hid+ccid" with a scripted card (echo when no script is
// given); false with a reason for an unknown interface or an unreadable script.
bool BuildToken(const std::string &spec, const std::string &scriptText, VirtualDevice &device, std::string *error);

// Commands this file does not know go to the extension registered for their first word: programs that link
// a further token emulator register its commands (the Fat token registers "fat"). The extension gets the
// whole line.
using ControlExtension = std::function<std::string(UsbHost &host, const std::string &line)>;
void RegisterControlExtension(const std::string &command, ControlExtension extension);

// Runs one command line; the answer starts with "ok" or "error". `quit` is set by the quit command.
std::string RunControlCommand(UsbHost &host, const std::string &line, bool &quit);

}  // namespace talv::usbhost
