#include "app/core/self_update.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "app/core/diagnostics.h"
#include "app/core/file_digest.h"
#include "platform/desktop/atomic_file.h"
#include "platform/desktop/origin_mark.h"
#include "platform/text/characters.h"

namespace orvessa {

namespace {

constexpr const char* kFallbackName = "orvessa-update";
// An extension longer than this is not kept when a long name is cut.
constexpr size_t kLongestExtension = 32;

// A character a saved name does not hold: controls (C0, DEL, C1), the marks and overrides that reorder text,
// line and paragraph separators, characters that take no room (so that no name hides itself or another), and
// path separators.
bool unfitForName(gunichar c) {
  return talv::text::IsControlOrReordering(c) || talv::text::IsInvisible(c) || c == '/' || c == '\\';
}

// The name with every unfit character and every byte that is not UTF-8 replaced by '_'.
std::string replaceUnfit(const std::string& name) {
  std::string out;
  const char* at = name.data();
  const char* end = at + name.size();
  while (at < end) {
    gunichar c = g_utf8_get_char_validated(at, end - at);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0) {
      out += '_';
      ++at;
      continue;
    }
    const char* next = g_utf8_next_char(at);
    if (unfitForName(c)) out += '_';
    else out.append(at, next);
    at = next;
  }
  return out;
}

// The longest start of the UTF-8 text that has at most `room` bytes and ends between characters.
std::string cutUtf8(const std::string& text, size_t room) {
  if (text.size() <= room) return text;
  size_t end = room;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool isBlank(gunichar c) { return c == ' ' || c == '\t' || talv::text::IsUnicodeBlank(c); }

// The name (UTF-8) without leading dots and blanks (never a hidden file, no name that only looks empty) and
// without trailing blanks.
std::string trimmed(const std::string& name) {
  const char* begin = name.data();
  const char* end = begin + name.size();
  const char* first = end;
  const char* last = end;
  for (const char* at = begin; at < end; at = g_utf8_next_char(at)) {
    gunichar c = g_utf8_get_char(at);
    if (first == end && (c == '.' || isBlank(c))) continue;
    if (first == end) first = at;
    if (!isBlank(c)) last = g_utf8_next_char(at);
  }
  return first == end ? std::string() : std::string(first, last);
}

}  // namespace

std::string downloadFileName(const std::string& suggested, size_t longest) {
  std::string name = trimmed(replaceUnfit(suggested.substr(suggested.find_last_of("/\\") + 1)));
  if (name.size() > longest) {
    size_t dot = name.rfind('.');
    std::string extension =
        dot != std::string::npos && name.size() - dot <= kLongestExtension && name.size() - dot < longest / 2
            ? name.substr(dot)
            : "";
    // Trimmed again: the cut can end the name, or its stem, in a blank.
    name = trimmed(trimmed(cutUtf8(name.substr(0, name.size() - extension.size()), longest - extension.size())) +
                   extension);
  }
  return name.empty() ? kFallbackName : name;
}

namespace {

std::filesystem::path homeFolder() {
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? home : g_get_home_dir();
}

// The folder that user-dirs.dirs names, when that file is a regular file: GLib would block reading a pipe or a
// device in its place.
const char* userDirsDownloadFolder() {
  struct stat info {};
  std::filesystem::path file = std::filesystem::path(g_get_user_config_dir()) / "user-dirs.dirs";
  if (stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return nullptr;
  return g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
}

bool isFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  return (a / "").lexically_normal() == (b / "").lexically_normal();
}

}  // namespace

std::filesystem::path defaultDownloadsFolder() {
  // GLib reads the folder that user-dirs.dirs names (desktops do not export it as a variable).
  if (const char* folder = userDirsDownloadFolder()) return folder;
  if (const char* folder = std::getenv("XDG_DOWNLOAD_DIR"); folder && folder[0] == '/') return folder;
  return homeFolder() / "Downloads";
}

std::optional<std::filesystem::path> downloadsFolderOf(const SelfUpdateContext& context) {
  std::filesystem::path folder = context.downloads.empty() ? defaultDownloadsFolder() : context.downloads;
  // A removed Downloads folder makes xdg-user-dirs-update name the home folder itself, where a download could
  // be a login script (".profile") or any file the shell or the desktop reads at login. ~/Downloads takes its
  // place, unless it leads there too (a link to the home folder).
  std::filesystem::path home = homeFolder();
  if (!isFolder(folder, home)) return folder;
  folder = home / "Downloads";
  if (!isFolder(folder, home)) return folder;
  return std::nullopt;
}

void checkSelfUpdate(Page& page, const ComponentListDocument& list, const std::filesystem::path& executable,
                     SelfUpdateContext& context) {
  for (const auto& detects : list.appinfos) {
    for (const ListDetectEntry& entry : detects) {
      std::string own = fileMd5WithPath(executable);
      if (!own.empty() && own == entry.md5) continue;
      page.evaluate("js_set_update()");
      std::string remote = entry.remote;
      context.runInBackground([remote, &context] { downloadUpdate(remote, context); });
    }
  }
}

namespace {

// Saves a downloaded update whole into the Downloads folder under a plain name, marks its origin and hands it to
// the desktop. A file already there is kept: the update takes the first free name "name (n).ext".
void saveAndOpen(const std::string& remote, const HttpsResponse& response, SelfUpdateContext& context) {
  std::optional<std::filesystem::path> folder = downloadsFolderOf(context);
  if (!folder) {
    std::string downloads = shownInLog((homeFolder() / "Downloads").string(), kLongestLoggedText);
    logLine("Failed to copy file to destination:" + downloads + " error:it leads to the home folder itself");
    return;
  }
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  std::string name = downloadFileName(response.fileName, talv::desktop::longestNewFileName(*folder));
  std::optional<std::filesystem::path> destination =
      talv::desktop::writeNewFile(*folder, name, response.body, &error);
  if (!destination) {
    logLine("Failed to copy file to destination:" + shownInLog((*folder / name).string(), kLongestLoggedText) +
            " error:" + error.message());
    return;
  }
  logLine("Download succeeded and file saved to " + shownInLog(destination->string(), kLongestLoggedText));
  talv::desktop::setOriginMark(*destination, remote);
  context.openFile(destination->string());
}

}  // namespace

void downloadUpdate(const std::string& remote, SelfUpdateContext& context) {
  HttpsResponse response = context.client.get(remote);
  if (!response.ok) {
    // An error page is not an update: nothing is saved or opened.
    logLine("Download failed: " + failureShownInLog(response, remote));
    return;
  }
  saveAndOpen(remote, response, context);
}

void UpdateSelf(const std::string& address, SelfUpdateContext& context) {
  HttpsResponse response = context.client.get(address);
  if (!response.ok) {
    std::printf("nserror %ld\n", response.errorCode);
    std::fflush(stdout);
    return;
  }
  saveAndOpen(address, response, context);
}

}  // namespace orvessa
