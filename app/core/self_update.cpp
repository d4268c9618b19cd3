#include "app/core/self_update.h"

#include <cstdio>
#include <cstdlib>

#include <glib.h>

#include "app/core/diagnostics.h"
#include "app/core/file_digest.h"
#include "platform/desktop/atomic_file.h"
#include "platform/desktop/origin_mark.h"

namespace orvessa {

std::string downloadFileName(const std::string& suggested) {
  std::string name = suggested.substr(suggested.find_last_of("/\\") + 1);
  bool usable = !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
  return usable ? name : "orvessa-update";
}

std::filesystem::path defaultDownloadsFolder() {
  // GLib reads the folder that user-dirs.dirs names (desktops do not export it as a variable).
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
  if (const char* folder = std::getenv("XDG_DOWNLOAD_DIR"); folder && folder[0] == '/') return folder;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : g_get_home_dir()) / "Downloads";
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
  std::string name = downloadFileName(response.fileName);
  std::error_code error;
  std::filesystem::create_directories(context.downloads, error);
  std::optional<std::filesystem::path> destination =
      talv::desktop::writeNewFile(context.downloads, name, response.body);
  if (!destination) {
    logLine("Failed to copy file to destination:" + (context.downloads / name).string());
    return;
  }
  logLine("Download succeeded and file saved to " + destination->string());
  talv::desktop::setOriginMark(*destination, remote);
  context.openFile(destination->string());
}

}  // namespace

void downloadUpdate(const std::string& remote, SelfUpdateContext& context) {
  HttpsResponse response = context.client.get(remote);
  if (!response.ok) {
    // An error page is not an update: nothing is saved or opened.
    logLine("Download failed: " + (response.error.empty() ? remote : response.error));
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
