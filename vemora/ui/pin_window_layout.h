// What the PIN-change window shows and where, apart from drawing it: the notice as Pango markup (the whole
// text at 12.5 points, every bullet "•" bold at 13.5 points) and the window's origin over a rectangle.
#pragma once

#include <string>

#include "vemora/ui/vemora_ui.h"

namespace vemora {

// The origin that centres a window of this size over position (same axes as position).
WindowFrame centredOver(const WindowFrame &position, double width, double height);
// The notice as Pango markup, its text escaped.
std::string noticeMarkup(const std::string &notice);

}  // namespace vemora
