#pragma once
// The page's component messages over the kept list: checks, repairs, reinstalls, uninstalls, starting the
// components' programs and the self-update.
#include <filesystem>
#include <functional>
#include <string>

#include "app/core/bridge.h"
#include "app/core/component_check.h"
#include "app/core/component_list.h"
#include "app/core/key_operations.h"
#include "app/core/packages.h"
#include "app/core/self_update.h"

namespace orvessa {

// Starts a program by path; false when it could not be started.
using ProgramLauncher = std::function<bool(const std::string& path)>;

struct ComponentContext {
  const ComponentList& list;
  KeyOperations& keys;
  AppState& state;
  Packages& packages;
  SelfUpdateContext& selfUpdate;
  ProcessProbe isRunning;
  ProgramLauncher launch;
  std::filesystem::path executable;
};

class ListComponentOperations : public ComponentOperations {
 public:
  explicit ListComponentOperations(ComponentContext context) : c_(std::move(context)) {}

  void reinstallItem(Page& page, const std::string& type) override;
  void changeSoftware(Page& page, const std::string& type, const std::string& value) override;
  void checkSoftwarePage(Page& page, const std::string& keyType) override;
  void updateSelf(Page& page) override;
  void fixItem(Page& page, const std::string& type) override;
  void runKeyTool(Page& page, const std::string& type) override;
  void checkKeyToolIntegrity(Page& page) override;
  void checkComponent(Page& page, const std::string& type) override;

 private:
  ComponentListDocument list() const { return readComponentList(c_.list.keptCopyPath()); }
  // Starts an update of every installer of the type; answers how many were started.
  int updateType(const std::string& type, const std::string& completion);
  // The install packages that the list names for a component type.
  std::vector<PackageSource> installPackagesOf(const std::string& type) const;
  bool launchTool(const std::string& type);

  ComponentContext c_;
};

}  // namespace orvessa
