#include "app/core/packages.h"

#include <cctype>

#include "app/core/diagnostics.h"
#include "app/core/file_digest.h"
#include "app/core/js_text.h"
#include "platform/desktop/atomic_file.h"
#include "platform/desktop/spawn.h"

namespace orvessa {
namespace {

std::string progressCall(const std::string& type) { return "js_fix_call('" + escapeJsString(type) + "')"; }

}  // namespace

int PkexecRunner::run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& onChunk) {
  std::vector<std::string> command;
  if (!privilegeCommand_.empty()) command.push_back(privilegeCommand_);
  command.insert(command.end(), argv.begin(), argv.end());
  return talv::desktop::spawnWithOutput(command, kInstallerChunk, onChunk);
}

std::optional<std::string> packageNameOf(const std::string& address) {
  std::string name = address.substr(address.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

const char* uninstallPackageOf(std::string_view type) {
  static constexpr std::pair<const char*, const char*> kPackages[] = {
      {"safe", "uninstall_safe.pkg"}, {"sign", "uninstall_sign.pkg"}, {"0", "uninstall_bk.pkg"},
      {"1", "uninstall_sl.pkg"},      {"2", "uninstall_vemo.pkg"},    {"3", "uninstall_krn.pkg"},
      {"4", "uninstall_qtv.pkg"}};
  for (const auto& [t, package] : kPackages) {
    if (type == t) return package;
  }
  return nullptr;
}

bool sameMd5IgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void Packages::evaluateIfAny(const std::string& script) {
  if (!script.empty()) c_.page.evaluate(script);
}

void Packages::update(const std::string& address, const std::string& type, const std::string& md5,
                      const std::string& completion) {
  auto name = packageNameOf(address);
  if (!name) {
    // An address without a file name would name the Resources folder itself: it fails like a failed download.
    logLine("package update: no package name in " + address);
    evaluateIfAny(completion);
    return;
  }
  std::filesystem::path kept = c_.resources / *name;
  if (findFile(kept) && sameMd5IgnoringCase(fileMd5WithPath(kept), md5)) {
    installChecked(kept, type, completion);
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(kept, ignored);
  c_.runInBackground([this, address, kept, type, md5, completion] {
    HttpsResponse response = c_.client.get(address);
    c_.postToMain([this, response, kept, type, md5, completion] { downloaded(response, kept, type, md5, completion); });
  });
}

void Packages::downloaded(const HttpsResponse& response, const std::filesystem::path& kept, const std::string& type,
                          const std::string& md5, const std::string& completion) {
  if (!response.transferred) {
    logLine("package download failed: " + response.error);
    evaluateIfAny(completion);
    return;
  }
  // An error page arrives like a package; the MD5 test below refuses it.
  c_.page.evaluate("js_download_item('" + escapeJsString(type) + "')");
  bool written = talv::desktop::writeFileAtomically(kept, response.body);
  if (!written || !findFile(kept) || !sameMd5IgnoringCase(fileMd5WithPath(kept), md5)) {
    logLine("package refused: " + kept.filename().string() + (written ? " does not match the list" : " not written"));
    evaluateIfAny(completion);
    return;
  }
  installChecked(kept, type, completion);
}

void Packages::installChecked(const std::filesystem::path& kept, const std::string& type,
                              const std::string& completion) {
  if (!install(kept, type)) {
    evaluateIfAny(completion);
  } else if (!completion.empty()) {
    c_.page.evaluate("js_reinstall_complete(\"\")");
  }
}

bool Packages::install(const std::filesystem::path& package, const std::string& type) {
  std::string progress = progressCall(type);
  int status = c_.runner.run({c_.installerCommand, "-pkg", package.string(), "-allowUntrusted", "-target", "LocalSystem"},
                             [&](std::string_view chunk) {
                               logLine(chunk);
                               c_.page.evaluate(progress);
                             });
  if (status != 0) {
    // Not started, refused by the customer, or the installer failed.
    logLine("installer ended with " + std::to_string(status));
    c_.page.evaluate(progress);
    return false;
  }
  return true;
}

int Packages::uninstall(const std::string& packageName, const std::string& failure) {
  std::filesystem::path package = c_.resources / packageName;
  // A type without uninstall package names no file: the uninstall fails without running anything.
  int status = packageName.empty()
                   ? -1
                   : c_.runner.run({c_.installerCommand, "-pkg", package.string(), "-target", "/"}, [](std::string_view) {});
  c_.page.evaluate("Software_Page()");
  if (status != 0) {
    evaluateIfAny(failure);
    return -1;
  }
  return 0;
}

}  // namespace orvessa
