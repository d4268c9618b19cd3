#pragma once
// Orvessa's own update: when the executable differs from an update entry of the list, the page is told and the
// update is downloaded into the Downloads folder (never over a file that is there), marked with its origin and
// handed to the desktop. It is never run by Orvessa itself.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/core/https_client.h"
#include "app/core/list_document.h"
#include "app/core/services.h"

namespace orvessa {

struct SelfUpdateContext {
  HttpsClient& client;
  DetachedRunner runInBackground;
  std::filesystem::path downloads;  // the customer's Downloads folder; empty: defaultDownloadsFolder() when needed
  std::function<bool(const std::string& file)> openFile;  // the desktop's default application
};

// check_updata_self: "js_set_update()" and a download for every entry the executable does not match.
void checkSelfUpdate(Page& page, const ComponentListDocument& list, const std::filesystem::path& executable,
                     SelfUpdateContext& context);

// Downloads one update (on the calling thread) and opens it; failures are only logged.
void downloadUpdate(const std::string& remote, SelfUpdateContext& context);

// The same download by the route of the package downloads, on the calling thread: a failure writes
// "nserror <code>" to standard output (the transfer's error code, or the HTTP status of an error page, which is
// not saved); the bytes of a success are saved, marked and opened as by downloadUpdate.
void UpdateSelf(const std::string& address, SelfUpdateContext& context);

// A plain file name for the download, cleaned as browsers clean one: the last segment of the suggestion, with
// control characters, the characters that reorder text or take no room (zero-width spaces, joiners, the byte
// order mark) and path separators replaced by '_', without leading dots or blanks (never a hidden file; the
// Unicode spaces count as blanks) nor trailing blanks, cut to `longest` bytes between characters keeping its
// extension, and trimmed again after the cut; "orvessa-update" when nothing is left.
std::string downloadFileName(const std::string& suggested, size_t longest = 255);

// The download folder that user-dirs.dirs names (GLib reads it once per process; a user-dirs.dirs that is not a
// regular file is not read), else $XDG_DOWNLOAD_DIR when set, else ~/Downloads.
std::filesystem::path defaultDownloadsFolder();

// Where the context's downloads are saved: its folder, or defaultDownloadsFolder() when it names none; never the
// home folder itself, whose place "~/Downloads" takes (made by the download when missing). Nothing when
// "~/Downloads" leads to the home folder as well (a link to it): the download is then refused.
std::optional<std::filesystem::path> downloadsFolderOf(const SelfUpdateContext& context);

}  // namespace orvessa
