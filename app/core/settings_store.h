#pragma once
// The customer's settings: name and value rows of table flag1 in the SQLite file "Zozuv.db" of the Resources
// folder. Every operation opens the file, runs one statement with bound values and closes it again.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace orvessa {

using SettingsRows = std::map<std::string, std::string>;

// True for an optional minus sign followed by decimal digits that fit a 64-bit integer.
bool isDecimalInteger(std::string_view text);

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& file() const { return file_; }

  // Sets the value of every row with that name; a name without row changes nothing and succeeds.
  // A value that is not a decimal integer is refused without touching the file.
  bool modifyType(std::string_view name, std::string_view value) const;
  // Adds one row.
  bool addValue(std::string_view name, std::string_view value) const;
  // Deletes the rows with that id.
  bool deleteUser(std::string_view id) const;

  // Reads every row into name -> value; for a repeated name the row added last wins. When it fails, `failure`
  // (if given) names the file, the step that failed and SQLite's own message: "the settings database FILE: its
  // settings table cannot be read (SQLite: file is not a database)".
  bool selectUser(SettingsRows& rows, std::string* failure = nullptr) const;
  // Reads the rows named "last_keytype" the same way.
  bool selectLastKey(SettingsRows& rows) const;

  // The value of the "close" row as text; `value` is left alone when there is no row.
  bool readClose(std::string& value) const;
  // The value of the "last_keytype" row as a number (text that is not a number reads as 0); `value` is left
  // alone when there is no row.
  bool readLastKeytype(int& value) const;

 private:
  std::filesystem::path file_;
};

// Writes a failed read of the settings (selectUser's `failure`) as a line on standard error, saying that the
// settings tab shows the shipped settings instead; the same failure again is not written.
void logUnreadableSettings(const std::string& failure);

}  // namespace orvessa
