#include "vemora/ui/pin_window_layout.h"

#include <string_view>

namespace vemora {
namespace {

constexpr std::string_view kBullet = "•";
// Pango sizes are in 1024ths of a point.
constexpr int kNoticeSize = 12800;   // 12.5 pt
constexpr int kBulletSize = 13824;   // 13.5 pt

}  // namespace

WindowFrame centredOver(const WindowFrame &position, double width, double height) {
  return {position.x + (position.width - width) * 0.5, position.y + (position.height - height) * 0.5, width, height};
}

std::string noticeMarkup(const std::string &notice) {
  std::string out = "<span size=\"" + std::to_string(kNoticeSize) + "\" foreground=\"black\">";
  for (size_t i = 0; i < notice.size(); ++i) {
    if (notice.compare(i, kBullet.size(), kBullet) == 0) {
      out += "<span weight=\"bold\" size=\"" + std::to_string(kBulletSize) + "\">•</span>";
      i += kBullet.size() - 1;
      continue;
    }
    switch (notice[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': break;  // "\r\n" line ends: the line feed alone breaks the line
      default: out += notice[i];
    }
  }
  return out + "</span>";
}

}  // namespace vemora
