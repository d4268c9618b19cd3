#pragma once
// The bank's component list: download, the kept copy in the Resources folder, the bank's four web addresses and
// the application-update test.
#include <filesystem>
#include <mutex>
#include <string>

#include "app/core/https_client.h"

namespace orvessa {

// The four web addresses of the list, in the order in which the page asks for them ("0" to "3").
struct WebAddresses {
  std::string bank_url;
  std::string open_per_web;
  std::string corp_url;
  std::string load_url;
};

// Answers of fewer bytes are not a list.
inline constexpr size_t kShortestList = 201;

class ComponentList {
 public:
  ComponentList(std::filesystem::path resources, HttpsClient& client, std::string listUrl)
      : resources_(std::move(resources)), client_(client), listUrl_(std::move(listUrl)) {}

  // get_xml_path: the kept copy.
  std::filesystem::path keptCopyPath() const { return resources_ / "item_mac.xml"; }

  // UpdateXML without its page report: downloads the list and replaces the kept copy with it. Answers the
  // network state: true when a list of at least 201 bytes (and at most kLargestList) arrived. A failed download,
  // an HTTP error, a short answer or one too large to be a list leaves the kept copy as it was. A failure is
  // logged once: the same failure again (the page's first request repeats the start's download) is not.
  bool download();

  // GetXml: stores the texts of the kept copy's data entries into the addresses; true when the copy has at
  // least one data element.
  bool readWebAddresses(WebAddresses& addresses) const;

  // check_updata: 1 when the executable's MD5 differs from the last detect entry of the list, 0 otherwise.
  // `type` takes that entry's type; without any entry it is left alone and the answer is 0.
  int checkForUpdate(const std::filesystem::path& executable, std::string& type) const;

 private:
  // Logs why a download failed unless the previous one failed the same way; answers false.
  bool failed(const std::string& why);

  std::filesystem::path resources_;
  HttpsClient& client_;
  std::string listUrl_;
  std::mutex failureMutex_;  // downloads of the page run on other threads
  std::string lastFailure_;
};

// The path of the running program (what the list's application-update entry describes).
std::filesystem::path runningExecutable();

}  // namespace orvessa
