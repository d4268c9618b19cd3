#pragma once
// Installing the bank's packages: a kept, verified copy in the Resources folder, downloaded when needed, checked
// against the list's MD5 and installed with administrator rights; uninstall packages from the Resources folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/https_client.h"
#include "app/core/services.h"

namespace orvessa {

// Runs a command with administrator rights and hands its output over in pieces as it arrives.
class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // The exit status; -1 when the command could not be started or was killed.
  virtual int run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& onChunk) = 0;
};

// pkexec (or another program named by the setting) in front of the argument vector; no shell is involved.
class PkexecRunner : public PrivilegedRunner {
 public:
  explicit PkexecRunner(std::string privilegeCommand) : privilegeCommand_(std::move(privilegeCommand)) {}
  int run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& onChunk) override;

 private:
  std::string privilegeCommand_;
};

// Hands a task to the main thread, where every page call and every install runs.
using MainThreadPoster = std::function<void(std::function<void()>)>;

struct PackageContext {
  Page& page;
  std::filesystem::path resources;
  HttpsClient& client;
  PrivilegedRunner& runner;
  std::string installerCommand;   // takes -pkg <file> -target <target> and installs the package
  DetachedRunner runInBackground; // downloads
  MainThreadPoster postToMain;
};

// Installer output reaches the page as one progress call per piece of at most this many bytes.
inline constexpr size_t kInstallerChunk = 1024;

class Packages {
 public:
  explicit Packages(PackageContext context) : c_(std::move(context)) {}

  // UpdateFile: installs the package at `address` of component `type` once its MD5 matches `md5`. On failure the
  // completion text is evaluated, on success "js_reinstall_complete("")"; an empty completion text sends neither.
  void update(const std::string& address, const std::string& type, const std::string& md5,
              const std::string& completion);
  // InstallFile: runs the installer with administrator rights; one progress call per piece of its output.
  bool install(const std::filesystem::path& package, const std::string& type);
  // Runs the uninstall package of the Resources folder; 0 when it ran, -1 when it failed (also for an empty
  // name). "Software_Page()" follows either way, then the failure text when it failed.
  int uninstall(const std::string& packageName, const std::string& failure);

 private:
  void downloaded(const HttpsResponse& response, const std::filesystem::path& kept, const std::string& type,
                  const std::string& md5, const std::string& completion);
  void installChecked(const std::filesystem::path& kept, const std::string& type, const std::string& completion);
  void evaluateIfAny(const std::string& script);

  PackageContext c_;
};

// The package's file name: the address's last "/" segment. Nothing when that names no file ("", ".", "..").
std::optional<std::string> packageNameOf(const std::string& address);

// The uninstall package of a component type, or nothing for another type.
const char* uninstallPackageOf(std::string_view type);

bool sameMd5IgnoringCase(std::string_view a, std::string_view b);

}  // namespace orvessa
