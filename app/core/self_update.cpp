#include "app/core/self_update.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "app/core/diagnostics.h"
#include "app/core/file_digest.h"
#include "platform/desktop/atomic_file.h"
#include "platform/desktop/origin_mark.h"

namespace orvessa {

namespace {

constexpr const char* kFallbackName = "orvessa-update";
// An extension longer than this is not kept when a long name is cut.
constexpr size_t kLongestExtension = 32;

// A character a saved name does not hold: controls (C0, DEL, C1), the marks and overrides that reorder text
// (so that "gpj.exe" cannot show as "exe.jpg"), line and paragraph separators, and path separators.
bool unfitForName(gunichar c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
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

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string downloadFileName(const std::string& suggested, size_t longest) {
  std::string name = replaceUnfit(suggested.substr(suggested.find_last_of("/\\") + 1));
  // Never a hidden file ("...", ".bash_profile"), and no name that only looks empty.
  size_t start = 0;
  while (start < name.size() && (name[start] == '.' || isSpace(name[start]))) ++start;
  size_t end = name.size();
  while (end > start && isSpace(name[end - 1])) --end;
  name = name.substr(start, end - start);
  if (name.size() > longest) {
    size_t dot = name.rfind('.');
    std::string extension =
        dot != std::string::npos && name.size() - dot <= kLongestExtension && name.size() - dot < longest / 2
            ? name.substr(dot)
            : "";
    name = cutUtf8(name.substr(0, name.size() - extension.size()), longest - extension.size()) + extension;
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

std::filesystem::path downloadsFolderOf(const SelfUpdateContext& context) {
  std::filesystem::path folder = context.downloads.empty() ? defaultDownloadsFolder() : context.downloads;
  // A removed Downloads folder makes xdg-user-dirs-update name the home folder itself, where a download could
  // be a login script (".profile") or any file the shell or the desktop reads at login.
  std::filesystem::path home = homeFolder();
  return isFolder(folder, home) ? home / "Downloads" : folder;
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
  std::filesystem::path folder = downloadsFolderOf(context);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::string name = downloadFileName(response.fileName, talv::desktop::longestNewFileName(folder));
  std::optional<std::filesystem::path> destination = talv::desktop::writeNewFile(folder, name, response.body);
  if (!destination) {
    logLine("Failed to copy file to destination:" + shownInLog((folder / name).string(), kLongestLoggedText));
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
