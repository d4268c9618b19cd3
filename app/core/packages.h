#pragma once
// Installing the bank's packages: a kept, verified copy in the Resources folder's packages folder, downloaded
// when needed, checked against the list's MD5 before it is written and installed with administrator rights.
// An uninstall hands the installer the same kept, verified install packages of the component; the installer
// removes the Debian packages that they name.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/auther.h"
#include "app/core/https_client.h"
#include "app/core/services.h"

namespace orvessa {

struct PackageContext {
  Page& page;
  std::filesystem::path resources;  // holds the uninstall packages; downloads go to its folder "packages"
  HttpsClient& client;
  Auther& auther;  // runs the installer with administrator rights
  // Takes -pkg <file> -target <target> -md5 <digest> [-uninstall], checks the file's owner and digest itself
  // and installs it, or removes the Debian package it names.
  std::string installerCommand;
  DetachedRunner runInBackground;  // downloads, digests and installer runs
  MainThreadPoster postToMain;     // page calls and results
};

// One install package of a component as the list names it.
struct PackageSource {
  std::string address;
  std::string md5;
};

// The folder of the Resources folder where downloaded packages are kept: a package never lands over a resource.
inline constexpr const char* kPackagesFolder = "packages";

class Packages {
 public:
  explicit Packages(PackageContext context) : c_(std::move(context)) {}

  // UpdateFile: installs the package at `address` of component `type` once its MD5 matches `md5`. On failure the
  // completion text is evaluated, on success "js_reinstall_complete("")"; an empty completion text sends neither.
  // The kept copy is checked, the download made, checked in memory and written, and the installer run, all in
  // the background; the page calls come through the main thread.
  void update(const std::string& address, const std::string& type, const std::string& md5,
              const std::string& completion);
  // InstallFile: runs the installer through the Auther in the background; one progress call per piece of its
  // output, then `done` with true when it succeeded, on the main thread.
  void install(const std::filesystem::path& package, const std::string& type, const std::string& md5,
               std::function<void(bool)> done);
  // Removes what the component's install packages installed: each is taken from its kept copy when the digest
  // matches (else downloaded and checked like an update), and the installer removes the Debian package it
  // names, one after another in the background. "Software_Page()" follows either way, then the failure text when
  // one failed; then `done` with 0 when all were removed, -1 when one failed (also when there is none).
  void uninstall(const std::vector<PackageSource>& sources, const std::string& failure,
                 std::function<void(int)> done = {});

  std::filesystem::path keptPath(const std::string& name) const { return c_.resources / kPackagesFolder / name; }

 private:
  enum class Fetched { kept, downloaded, failed, refused };
  // Background: reuses the kept copy when its digest matches, else downloads, checks and writes it.
  Fetched fetch(const std::string& address, const std::filesystem::path& kept, const std::string& md5);
  void fetched(Fetched outcome, const std::filesystem::path& kept, const std::string& type, const std::string& md5,
               const std::string& completion);
  void uninstallEnded(int status, const std::string& failure, const std::function<void(int)>& done);
  void evaluateIfAny(const std::string& script);

  PackageContext c_;
};

// The package's file name: the address's last "/" segment. Nothing when that names no file ("", ".", "..").
std::optional<std::string> packageNameOf(const std::string& address);

}  // namespace orvessa
