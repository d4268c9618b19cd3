#include "app/core/component_operations.h"

#include "app/core/diagnostics.h"
#include "app/core/js_text.h"

namespace orvessa {
namespace {

// The components that have an uninstall step.
bool isUninstallableType(const std::string& type) {
  return type == "safe" || type == "sign" || (type.size() == 1 && type[0] >= '0' && type[0] <= '4');
}

}  // namespace

void ListComponentOperations::checkComponent(Page& page, const std::string& type) {
  auto state = orvessa::checkComponent(list(), type, c_.keys.keytype(), c_.state.lastKeytype, c_.isRunning);
  if (state) page.evaluate("set_sys(" + jsQuoted(type) + "," + jsQuoted(*state) + ")");
}

void ListComponentOperations::checkSoftwarePage(Page& page, const std::string& keyType) {
  std::string keyComponent = keyType;
  int found = c_.keys.detect();
  // Without a key, the key tool of the key last seen is checked (a Qeltovan key has no tool of its own).
  if (found == -1 && c_.state.lastKeytype >= 0 && c_.state.lastKeytype <= 3) {
    keyComponent = std::to_string(c_.state.lastKeytype);
  }
  for (const std::string& type : {std::string("safe"), std::string("sign"), keyComponent}) {
    auto state = orvessa::checkComponent(list(), type, c_.keys.keytype(), c_.state.lastKeytype, c_.isRunning);
    if (state) page.evaluate("set_Software_Page(" + jsQuoted(type) + "," + jsQuoted(*state) + ")");
  }
}

void ListComponentOperations::checkKeyToolIntegrity(Page& page) {
  int keytype = c_.keys.keytype();
  if (keytype == -1) {
    page.evaluate("js_set_crt('-1')");
    return;
  }
  page.evaluate("js_set_crt('" + std::to_string(checkItemMd5(list(), std::to_string(keytype))) + "')");
}

std::vector<PackageSource> ListComponentOperations::installPackagesOf(const std::string& type) const {
  std::vector<PackageSource> sources;
  for (const ListItem& item : list().items) {
    if (item.type != type) continue;
    for (const ListFileEntry& installer : item.installers) sources.push_back({installer.local, installer.md5});
  }
  return sources;
}

int ListComponentOperations::updateType(const std::string& type, const std::string& completion) {
  std::vector<PackageSource> sources = installPackagesOf(type);
  for (const PackageSource& source : sources) c_.packages.update(source.address, type, source.md5, completion);
  return static_cast<int>(sources.size());
}

void ListComponentOperations::fixItem(Page&, const std::string& type) { updateType(type, ""); }

void ListComponentOperations::reinstallItem(Page& page, const std::string& type) {
  std::vector<PackageSource> sources = installPackagesOf(type);
  if (sources.empty()) {
    // Nothing to remove or install. A component's uninstall step still ends with "Software_Page()", so the page
    // reloads its view as after any uninstall; a type that is no component has no uninstall step.
    if (isUninstallableType(type)) page.evaluate("Software_Page()");
    page.evaluate("js_reinstall_complete(" + jsQuoted(type) + ")");
    return;
  }
  auto installAll = [this, type] { updateType(type, "js_reinstall_complete(\"install\")"); };
  // A type that is no component has no uninstall step: its packages are installed at once.
  if (!isUninstallableType(type)) {
    installAll();
    return;
  }
  // The installs start once the uninstall has ended well; a failed uninstall has told the page already.
  c_.packages.uninstall(sources, "js_reinstall_complete(\"none\")", [installAll](int status) {
    if (status == 0) installAll();
  });
}

void ListComponentOperations::changeSoftware(Page& page, const std::string& type, const std::string& value) {
  if (value == "0") {
    c_.packages.uninstall(installPackagesOf(type), "");
  } else if (value == "4") {
    launchTool(type);
    page.evaluate("js_fix_call(" + jsQuoted(type) + ")");
  } else {
    updateType(type, "");
  }
}

bool ListComponentOperations::launchTool(const std::string& type) {
  const ComponentTool* tool = componentTool(type);
  bool started = tool && c_.launch(tool->path);
  if (!started) {
    logLine("launch failed: the program of component " + shownInLog(type, kLongestLoggedText) +
            " could not be started");
  }
  return started;
}

void ListComponentOperations::runKeyTool(Page& page, const std::string& type) {
  page.evaluate("js_fix_call(" + jsQuoted(type) + "," + jsQuoted(launchTool(type) ? "0" : "4") + ")");
}

void ListComponentOperations::updateSelf(Page& page) {
  checkSelfUpdate(page, list(), c_.executable, c_.selfUpdate);
}

}  // namespace orvessa
