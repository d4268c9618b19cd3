/*
 * Looks up a text in the Chinese strings table of a bundle and falls back to the key itself
 * whenever the bundle, the table or the entry is not there. libraryBundle finds the folder of the
 * library's own bundle; the caller hands a bundle to localizedString, which reads the table file
 * and has parseStringsTable turn it into a map. The parser drives a StringsReader, whose cursor
 * moves forward through the text one entry at a time. Nothing is cached, so a changed table takes
 * effect at the next lookup.
 */
#include "vemora/token/localized_strings.h"

#include <dlfcn.h>

#include <filesystem>
#include <optional>

#include "platform/files/small_file.h"
#include "vemora/settings.h"
#include "vemora/token/vm_token_operations.h"

#ifndef VEMO_INSTALLED_BUNDLE
// The last place libraryBundle tries; a build may define its own path.
#define VEMO_INSTALLED_BUNDLE "/usr/local/share/VEMOUkeyAPI"
#endif

namespace vemora {
namespace {

namespace fs = std::filesystem;

// Reads one entry or stops; the cursor moves over what was read.
class StringsReader {
 public:
  // Steps over a UTF-8 byte order mark, which would otherwise make the first entry malformed.
  explicit StringsReader(std::string_view text) : text_(text) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  // false at the end (done) or at something that is not an entry.
  bool entry(std::string &key, std::string &value, bool *done) {
    *done = false;
    // The end of the text counts as done only here, between entries. Text that ends inside an
    // entry fails in one of the steps below and done stays false.
    skipSpaceAndComments();
    if (pos_ >= text_.size()) {
      *done = true;
      return false;
    }
    if (!quoted(key)) return false;
    skipSpaceAndComments();
    if (!take('=')) return false;
    skipSpaceAndComments();
    if (!quoted(value)) return false;
    skipSpaceAndComments();
    return take(';');
  }

 private:
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        // An unclosed comment swallows the rest of the text; after a whole entry this still counts
        // as a proper end.
        size_t end = text_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else if (text_.substr(pos_, 2) == "//") {
        size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        return;
      }
    }
  }

  // Line breaks and UTF-8 bytes between the quotes are copied as they stand. An unknown escape, a
  // backslash at the very end or a missing closing quote fails the entry.
  bool quoted(std::string &out) {
    out.clear();
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      switch (text_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Tables are small; a larger file is not one.
constexpr size_t kLargestTable = 1 << 20;

// Looks for the language folder, not for the table in it. With the error code, a path that cannot
// be examined answers false instead of throwing.
bool holdsChineseTable(const fs::path &bundle) {
  std::error_code error;
  return !bundle.empty() && fs::is_directory(bundle / "zh-Hans.lproj", error);
}

std::string loadedLibraryFolder() {
  Dl_info info{};
  // The address of a function of this library tells dladdr which loaded file to name.
  if (dladdr(reinterpret_cast<const void *>(&libraryBundle), &info) == 0 || !info.dli_fname) return {};
  std::error_code error;
  // Resolves symbolic links, so the bundle is sought beside the real file and not beside a link to
  // it.
  fs::path library = fs::canonical(info.dli_fname, error);
  return error ? std::string() : library.parent_path().string();
}

}  // namespace

// A key that occurs twice keeps its last text. On a malformed entry the ones before it are still
// returned.
std::map<std::string, std::string> parseStringsTable(std::string_view text, bool *complete) {
  std::map<std::string, std::string> entries;
  StringsReader reader(text);
  std::string key, value;
  bool done = false;
  while (reader.entry(key, value, &done)) entries[key] = value;
  if (complete) *complete = done;
  return entries;
}

std::string libraryBundle() {
  std::string configured = loadSettings().resourcesFolder;
  // A configured folder is final: if it lacks the Chinese folder the result is empty, and the
  // other places are not tried.
  if (!configured.empty()) return holdsChineseTable(configured) ? configured : std::string();
  std::string folder = loadedLibraryFolder();
  if (!folder.empty()) {
    // A library in /opt/x/lib gives /opt/x/share/VEMOUkeyAPI.
    fs::path beside = fs::path(folder).parent_path() / "share" / "VEMOUkeyAPI";
    if (holdsChineseTable(beside)) return beside.string();
  }
  return holdsChineseTable(VEMO_INSTALLED_BUNDLE) ? std::string(VEMO_INSTALLED_BUNDLE) : std::string();
}

std::string VMTokenOperations::localizedString(const std::string &bundle, const std::string &key) {
  if (!holdsChineseTable(bundle)) return key;
  fs::path table = fs::path(bundle) / "zh-Hans.lproj" / "Localizable.strings";
  // The read itself is bounded: a file that holds more than it says (or a pipe) is no table.
  std::optional<std::string> text = talv::files::ReadSmallFile(table.string(), kLargestTable);
  if (!text) return key;
  std::map<std::string, std::string> entries = parseStringsTable(*text);
  auto found = entries.find(key);
  return found == entries.end() ? key : found->second;
}

}  // namespace vemora
