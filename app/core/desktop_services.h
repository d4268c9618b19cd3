#pragma once
// The bridge's services on the Linux desktop: os-release, XDG autostart, xdg-open.
#include <filesystem>
#include <functional>
#include <string>

#include "app/core/services.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/url_opener.h"

namespace orvessa {

class DesktopProbes : public SystemProbes {
 public:
  explicit DesktopProbes(std::function<std::string()> browserVersion) : browserVersion_(std::move(browserVersion)) {}
  std::string osVersion() override;
  std::string browserVersion() override { return browserVersion_ ? browserVersion_() : std::string(); }

 private:
  std::function<std::string()> browserVersion_;
};

// getInfoFromNative: calls `completion` once with the system's version text (major.minor.patch, as the page's
// getmacos answer gives it). The first argument is not used.
void getInfoFromNative(const std::string& unused, const std::function<void(const std::string&)>& completion,
                       SystemProbes& probes);

class DesktopLoginItem : public LoginItem {
 public:
  DesktopLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable)
      : autostart_(std::move(autostartFolder), std::move(executable)) {}
  // Failures are silent: the page is not told either way.
  void add() override { autostart_.add(); }
  void remove() override { autostart_.remove(); }

 private:
  talv::desktop::Autostart autostart_;
};

class DesktopUrlOpening : public UrlOpening {
 public:
  explicit DesktopUrlOpening(std::string program) : opener_(std::move(program)) {}
  void open(const std::string& url) override;

 private:
  talv::desktop::UrlOpener opener_;
};

}  // namespace orvessa
