#pragma once
// The login item as an XDG autostart entry: a desktop entry file in $XDG_CONFIG_HOME/autostart that starts the
// program when the customer logs in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talv::desktop {

// $XDG_CONFIG_HOME/autostart, or $HOME/.config/autostart when XDG_CONFIG_HOME is unset or not absolute.
std::filesystem::path defaultAutostartFolder();

// One argument written in an Exec value: quoted and escaped as desktop entries require. Empty when the
// argument cannot be written (a line break or another control character in it).
std::optional<std::string> quoteExecArgument(std::string_view argument);

// Splits an Exec value as written in the file back into its arguments; empty when the value is malformed.
std::optional<std::vector<std::string>> parseExecValue(std::string_view value);

class Autostart {
 public:
  Autostart(std::filesystem::path folder, std::filesystem::path executable, std::string entryName = "orvessa");

  // Writes (or rewrites) the entry that starts the executable. False when the folder or file cannot be written.
  bool add() const;
  // Removes every entry of the folder whose program is the executable, character for character.
  // Answers how many entries were removed.
  int remove() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
  std::string entryName_;
};

}  // namespace talv::desktop
