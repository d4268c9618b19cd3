#pragma once
// Opens an address with the desktop's default application for its scheme (xdg-open), as an argument vector.
#include <string>
#include <string_view>

namespace talv::desktop {

// True for an absolute URL: a scheme (a letter, then letters, digits, '+', '-', '.'), ':' and a rest without
// spaces or control characters.
bool isOpenableUrl(std::string_view url);

class UrlOpener {
 public:
  explicit UrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  // Starts the opener for a valid URL; an empty or invalid address opens nothing and answers false.
  bool open(const std::string& url) const;
  // Hands a file (an absolute path) to the desktop, which opens it with the default application for its type.
  bool openFile(const std::string& path) const;

 private:
  std::string program_;
};

}  // namespace talv::desktop
