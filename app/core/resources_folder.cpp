/*
 * Works out where the program's own files lie and copies them into the user's folder. The
 * installed paths are derived from the executable, and the resources and the installer command
 * follow the same build tree test, so both come from the same place. Seeding decides file by file,
 * so a start with nothing changed copies nothing.
 */
#include "app/core/resources_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/core/diagnostics.h"

namespace orvessa {
namespace fs = std::filesystem;

namespace {

bool isCustomerFile(const fs::path& name) { return name == "Zozuv.db" || name == "item_mac.xml"; }

bool inBuildTree(const fs::path& executable) {
  std::error_code error;
  // An empty path is ruled out first, since its parent joined with the name would be looked up in
  // the working directory.
  return !executable.empty() && fs::is_directory(executable.parent_path() / "orvessa-resources", error);
}

// The installed program is <prefix>/bin/orvessa; without a known path, the default prefix.
fs::path installPrefix(const fs::path& executable) {
  // Two steps up: /opt/x/bin/orvessa gives /opt/x.
  return executable.empty() ? fs::path("/usr/local") : executable.parent_path().parent_path();
}

bool sameContent(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const auto sizeOfA = fs::file_size(a, error);
  if (error) return false;
  const auto sizeOfB = fs::file_size(b, error);
  if (error || sizeOfA != sizeOfB) return false;
  std::ifstream inA(a, std::ios::binary), inB(b, std::ios::binary);
  // This form of std::equal has no end for the second range; the equal sizes checked above keep it
  // from reading past the end of b.
  return std::equal(std::istreambuf_iterator<char>(inA), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(inB));
}

}  // namespace

fs::path chooseResourcesFolder(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("ORVESSA_RESOURCES"); env && *env) return env;
  // A relative XDG_DATA_HOME is passed over, as is an empty ORVESSA_RESOURCES above.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return fs::path(data) / "orvessa";
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "") / ".local" / "share" / "orvessa";
}

fs::path installedResourcesFolder(const fs::path& executable) {
  if (inBuildTree(executable)) return executable.parent_path() / "orvessa-resources";
  return installPrefix(executable) / "share" / "orvessa";
}

fs::path installedInstallerCommand(const fs::path& executable) {
  if (inBuildTree(executable)) return executable.parent_path() / "orvessa-installer";
  return installPrefix(executable) / "libexec" / "orvessa" / "orvessa-installer";
}

bool seedResourcesFolder(const fs::path& folder, const fs::path& installed) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder, error);
    if (error) {
      logLine("resources: cannot create " + folder.string());
      return false;
    }
    chmod(folder.c_str(), S_IRWXU);
  }
  bool ok = true;
  // A folder that cannot be opened or read on sets error and ends the loop, which the check after
  // it tells from a normal end. One failed copy only clears ok, and the remaining files are still
  // tried.
  for (fs::directory_iterator it(installed, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file()) continue;
    fs::path name = it->path().filename();
    fs::path target = folder / name;
    bool present = fs::exists(target);
    if (present && (isCustomerFile(name) || sameContent(it->path(), target))) continue;
    std::error_code copyError;
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, copyError);
    if (copyError) {
      logLine("resources: cannot copy " + name.string());
      ok = false;
    } else {
      // copy_file carries over the source's mode, which may be read-only for an installed file;
      // the user's copy has to stay writable.
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, copyError);
    }
  }
  if (error) {
    logLine("resources: cannot read " + installed.string());
    return false;
  }
  return ok;
}

}  // namespace orvessa
