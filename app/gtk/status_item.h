#pragma once
// The status item: the "tuopan" image in the desktop's status area; its menu brings the window to the front.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>

namespace orvessa::gtk {

class StatusItem {
 public:
  // `imageFolder` holds tuopan.svg; a missing image leaves the item without a picture.
  StatusItem(const std::filesystem::path& imageFolder, std::function<void()> bringToFront, std::function<void()> quit);
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;
  ~StatusItem();

 private:
  std::function<void()> bringToFront_;
  std::function<void()> quit_;
  GtkWidget* menu_ = nullptr;
  GObject* indicator_ = nullptr;
};

}  // namespace orvessa::gtk
