/*
 * Brings packages from their addresses to the installer and reports the result to the page. An
 * update passes through fetch in the background, fetched on the main thread and then install,
 * which goes to the background and back once more; an uninstall does its fetching and installer
 * runs in one background task and ends in uninstallEnded. Both go on only when fetch reports a
 * file whose MD5 matched. The tasks copy their texts but hold a bare this, so the object must
 * outlive them.
 */
#include "app/core/packages.h"

#include <sys/stat.h>

#include "app/core/diagnostics.h"
#include "app/core/file_digest.h"
#include "app/core/js_text.h"
#include "platform/desktop/atomic_file.h"

namespace orvessa {
namespace {

std::string progressCall(const std::string& type) { return "js_fix_call('" + escapeJsString(type) + "')"; }

}  // namespace

std::optional<std::string> packageNameOf(const std::string& address) {
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole address is the name;
  // "a/b.pkg" gives "b.pkg" and "a/" gives nothing.
  std::string name = address.substr(address.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

void Packages::evaluateIfAny(const std::string& script) {
  if (!script.empty()) c_.page.evaluate(script);
}

void Packages::update(const std::string& address, const std::string& type, const std::string& md5,
                      const std::string& completion) {
  auto name = packageNameOf(address);
  if (!name) {
    // An address without a file name would name the packages folder itself: it fails like a failed download.
    logLine("package update: no package name in " + shownInLog(address, kLongestLoggedText));
    evaluateIfAny(completion);
    return;
  }
  std::filesystem::path kept = keptPath(*name);
  c_.runInBackground([this, address, kept, type, md5, completion] {
    Fetched outcome = fetch(address, kept, md5);
    c_.postToMain([this, outcome, kept, type, md5, completion] { fetched(outcome, kept, type, md5, completion); });
  });
}

Packages::Fetched Packages::fetch(const std::string& address, const std::filesystem::path& kept,
                                  const std::string& md5) {
  if (findFile(kept) && sameMd5IgnoringCase(fileMd5WithPath(kept), md5)) return Fetched::kept;
  std::error_code ignored;
  // A copy with another digest is removed before the download, so that a failed transfer does not
  // leave it in place.
  std::filesystem::remove(kept, ignored);
  HttpsResponse response = c_.client.get(address);
  if (!response.transferred) {
    logLine("package download failed: " + failureShownInLog(response, address));
    return Fetched::failed;
  }
  // The digest is checked before the bytes land anywhere; an error page fails it like any other wrong file.
  if (!sameMd5IgnoringCase(bytesMd5(response.body), md5)) {
    logLine("package refused: " + shownInLog(kept.filename().string(), kLongestLoggedText) +
            " does not match the list");
    return Fetched::refused;
  }
  std::filesystem::create_directories(kept.parent_path(), ignored);
  // Done on each download, so a folder that already existed with wider rights is narrowed to its
  // owner too.
  chmod(kept.parent_path().c_str(), S_IRWXU);
  if (!talv::desktop::writeFileAtomically(kept, response.body)) {
    logLine("package refused: " + shownInLog(kept.filename().string(), kLongestLoggedText) + " not written");
    return Fetched::refused;
  }
  return Fetched::downloaded;
}

void Packages::fetched(Fetched outcome, const std::filesystem::path& kept, const std::string& type,
                       const std::string& md5, const std::string& completion) {
  // With failed the transfer itself broke off, so no download call is sent; refused means that
  // bytes came but did not match or could not be written. A kept copy skips this call and goes
  // straight to install.
  if (outcome == Fetched::downloaded || outcome == Fetched::refused) {
    c_.page.evaluate("js_download_item('" + escapeJsString(type) + "')");
  }
  if (outcome == Fetched::failed || outcome == Fetched::refused) {
    evaluateIfAny(completion);
    return;
  }
  install(kept, type, md5, [this, completion](bool installed) {
    if (!installed) {
      evaluateIfAny(completion);
    } else if (!completion.empty()) {
      c_.page.evaluate("js_reinstall_complete(\"\")");
    }
  });
}

void Packages::install(const std::filesystem::path& package, const std::string& type, const std::string& md5,
                       std::function<void(bool)> done) {
  std::string progress = progressCall(type);
  std::vector<std::string> args{"-pkg", package.string(), "-allowUntrusted", "-target", "LocalSystem", "-md5", md5};
  c_.auther.Set_jsStr(&c_.page);
  c_.runInBackground([this, args, progress, done] {
    bool installed = c_.auther.executeCommandSynced(c_.installerCommand, args, progress);
    c_.postToMain([this, installed, progress, done] {
      // A failed run sends the progress call once more, ahead of done, which is called without a
      // check and so must not be empty.
      if (!installed) c_.page.evaluate(progress);
      done(installed);
    });
  });
}

void Packages::uninstall(const std::vector<PackageSource>& sources, const std::string& failure,
                         std::function<void(int)> done) {
  // An empty list would otherwise skip the loop with status 0 and count as success. Here, and for
  // a bad name below, done runs before uninstall returns.
  if (sources.empty()) {
    logLine("uninstall: the component has no install package");
    uninstallEnded(-1, failure, done);
    return;
  }
  // All names are resolved before the first removal, so one bad address among three leaves all
  // three untouched.
  std::vector<std::pair<PackageSource, std::filesystem::path>> work;
  for (const PackageSource& source : sources) {
    auto name = packageNameOf(source.address);
    if (!name) {
      logLine("uninstall: no package name in " + shownInLog(source.address, kLongestLoggedText));
      uninstallEnded(-1, failure, done);
      return;
    }
    work.emplace_back(source, keptPath(*name));
  }
  c_.runInBackground([this, work, failure, done] {
    int status = 0;
    for (const auto& [source, kept] : work) {
      // The Debian package to remove is named by the verified package itself, never by the page.
      Fetched outcome = fetch(source.address, kept, source.md5);
      // The first failure ends the loop without undoing earlier removals: if the second of three
      // fails, the first is gone, the third is not tried and the status is -1.
      if (outcome != Fetched::kept && outcome != Fetched::downloaded) {
        status = -1;
        break;
      }
      if (!c_.auther.executeCommandSynced(c_.installerCommand,
                                          {"-uninstall", "-pkg", kept.string(), "-target", "/", "-md5", source.md5},
                                          "")) {
        status = -1;
        break;
      }
    }
    c_.postToMain([this, status, failure, done] { uninstallEnded(status, failure, done); });
  });
}

void Packages::uninstallEnded(int status, const std::string& failure, const std::function<void(int)>& done) {
  c_.page.evaluate("Software_Page()");
  if (status != 0) evaluateIfAny(failure);
  if (done) done(status == 0 ? 0 : -1);
}

}  // namespace orvessa
