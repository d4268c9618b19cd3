/*
 * Fetches the component list over https, keeps one copy on disk and answers questions from that
 * copy. readWebAddresses and checkForUpdate parse the kept file anew at each call, so they see a
 * replaced list without being told. The mutex guards only the text of the last failure, which
 * download and failed share.
 */
#include "app/core/component_list.h"

#include "app/core/diagnostics.h"
#include "app/core/file_digest.h"
#include "app/core/list_document.h"
#include "platform/desktop/atomic_file.h"

namespace orvessa {

bool ComponentList::download() {
  if (listUrl_.rfind("https://", 0) != 0) return failed("the list address must be https: " + listUrl_);
  HttpsResponse response = client_.get(listUrl_);
  if (!response.ok) return failed("download failed (" + response.error + ")");
  // A list larger than any list is read as empty; it would only replace a good kept copy.
  std::string size = std::to_string(response.body.size()) + " bytes";
  if (response.body.size() < kShortestList) {
    return failed("the answer (" + size + ") is too short to be a list, which has at least " +
                  std::to_string(kShortestList) + " bytes; the kept copy stays");
  }
  if (response.body.size() > kLargestList) {
    return failed("the answer (" + size + ") is too large to be a list, which has at most " +
                  std::to_string(kLargestList) + " bytes; the kept copy stays");
  }
  {
    // Forgetting the last failure lets the same trouble be logged again after a good download. The
    // block ends the lock before the file is written.
    std::lock_guard<std::mutex> lock(failureMutex_);
    lastFailure_.clear();
  }
  // A failed write is only logged, since the answer tells whether a list arrived, not whether it
  // was kept.
  if (!talv::desktop::writeFileAtomically(keptCopyPath(), response.body)) {
    logLine("component list: cannot write " + keptCopyPath().string());
  }
  return true;
}

bool ComponentList::failed(const std::string& why) {
  // The mutex is not recursive, so callers must not hold it here.
  std::lock_guard<std::mutex> lock(failureMutex_);
  if (why != lastFailure_) logLine("component list: " + why);
  lastFailure_ = why;
  return false;
}

bool ComponentList::readWebAddresses(WebAddresses& addresses) const {
  traceLine("GetXml filePath = " + keptCopyPath().string());
  ComponentListDocument list = readComponentList(keptCopyPath());
  // Among entries of the same name the last one wins, and an address the list does not name keeps
  // its earlier value.
  for (const ListDataEntry& entry : list.data) {
    if (!entry.name) continue;
    if (*entry.name == "bank_url") addresses.bank_url = entry.text;
    else if (*entry.name == "open_per_web") addresses.open_per_web = entry.text;
    else if (*entry.name == "corp_url") addresses.corp_url = entry.text;
    else if (*entry.name == "load_url") addresses.load_url = entry.text;
  }
  return !list.data.empty();
}

int ComponentList::checkForUpdate(const std::filesystem::path& executable, std::string& type) const {
  ComponentListDocument list = readComponentList(keptCopyPath());
  int result = 0;
  bool digested = false;
  std::string ownMd5;
  // Each entry overwrites type and result, so the last one decides. The executable is digested at
  // most once, and not at all when the list has no entry.
  for (const auto& detects : list.appinfos) {
    for (const ListDetectEntry& entry : detects) {
      if (!digested) {
        ownMd5 = fileMd5WithPath(executable);
        digested = true;
      }
      type = entry.type;
      // A missing executable has no digest, which never matches.
      result = !ownMd5.empty() && ownMd5 == entry.md5 ? 0 : 1;
    }
  }
  return result;
}

std::filesystem::path runningExecutable() {
  std::error_code error;
  // On failure the path is empty, which has no digest, so checkForUpdate then answers 1 if the
  // list has an entry.
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace orvessa
