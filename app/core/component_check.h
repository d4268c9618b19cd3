#pragma once
// Judging the bank's components against the kept list: their installed files by existence and MD5, and for
// some of them whether their program runs.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/list_document.h"

namespace orvessa {

// The program of a component type, as the process list shows it and where it is started from.
struct ComponentTool {
  const char* type;
  const char* processName;
  const char* path;
};

// Types "0" to "3", "sign" and "safe"; "4" has none.
const ComponentTool* componentTool(std::string_view type);

// Whether a program with that executable file name runs.
using ProcessProbe = std::function<bool(std::string_view processName)>;

// One component check pass for `type`: "0" in order, "1" a file missing, "2" a file changed, "4" the program
// does not run. Nothing when the list has no item at all. Passes over key and security components set
// `lastKeytype` to `keytype`, as the page expects.
std::optional<std::string> checkComponent(const ComponentListDocument& list, const std::string& type, int keytype,
                                          int& lastKeytype, const ProcessProbe& isRunning);

// The file-check code of the type's files: -999 no file entry, -3 missing, 2 changed, 1 intact. With several
// files the first that fails decides, as in the check pass.
int checkItemMd5(const ComponentListDocument& list, const std::string& type);

}  // namespace orvessa
