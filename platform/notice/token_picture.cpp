/*
 * Makes a GTK drawing area that paints itself at each draw signal, calling GTK and cairo through
 * pointers found in the program's own GTK 3. NewTokenPicture gathers the pointers, answering null
 * when one is missing, and hands the area a heap Picture with their copy and the position. Draw
 * reads that Picture at each repaint, and FreePicture deletes it when the signal connection ends.
 */
#include "platform/notice/token_picture.h"

#include <dlfcn.h>

#include <cmath>
#include <optional>

namespace talv::notice {
namespace {

struct Cairo {
  void *(*drawingAreaNew)() = nullptr;
  void (*setSizeRequest)(void *, int, int) = nullptr;
  unsigned long (*connect)(void *, const char *, void (*)(), void *, void *, int) = nullptr;
  void (*setSourceRgb)(void *, double, double, double) = nullptr;
  void (*paint)(void *) = nullptr;
  void (*newSubPath)(void *) = nullptr;
  void (*arc)(void *, double, double, double, double, double) = nullptr;
  void (*closePath)(void *) = nullptr;
  void (*rectangle)(void *, double, double, double, double) = nullptr;
  void (*fill)(void *) = nullptr;
  void (*setFontSize)(void *, double) = nullptr;
  void (*moveTo)(void *, double, double) = nullptr;
  void (*showText)(void *, const char *) = nullptr;

  // RTLD_NOLOAD gives a handle only when GTK 3 is already in the process, so this never loads it.
  // dlsym on that handle also searches GTK's dependencies, which is how the cairo and GObject
  // names are found. One missing name discards the whole table.
  static std::optional<Cairo> find() {
    void *gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (gtk == nullptr) return std::nullopt;
    Cairo c;
    bool complete = true;
    auto look = [&](const char *name, auto &out) {
      out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(dlsym(gtk, name));
      if (out == nullptr) complete = false;
    };
    look("gtk_drawing_area_new", c.drawingAreaNew);
    look("gtk_widget_set_size_request", c.setSizeRequest);
    look("g_signal_connect_data", c.connect);
    look("cairo_set_source_rgb", c.setSourceRgb);
    look("cairo_paint", c.paint);
    look("cairo_new_sub_path", c.newSubPath);
    look("cairo_arc", c.arc);
    look("cairo_close_path", c.closePath);
    look("cairo_rectangle", c.rectangle);
    look("cairo_fill", c.fill);
    look("cairo_set_font_size", c.setFontSize);
    look("cairo_move_to", c.moveTo);
    look("cairo_show_text", c.showText);
    dlclose(gtk);  // GTK stays: the program holds it
    if (!complete) return std::nullopt;
    return c;
  }
};

// What one drawing area paints; lives as long as the area (freed with it through the signal's destroy notify).
struct Picture {
  Cairo cairo;
  int x, y;
};

// Only builds the path; the caller fills it. Cairo's angles grow clockwise on screen and each arc
// is joined to the previous one by a straight line, so the corners in this order draw the sides
// too.
void RoundedBox(const Cairo &c, void *cr, double x, double y, double w, double h, double r) {
  c.newSubPath(cr);
  c.arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  c.arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  c.arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  c.arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  c.closePath(cr);
}

void Key(const Cairo &c, void *cr, double x, double y, const char *text, double r, double g, double b) {
  c.setSourceRgb(cr, r, g, b);
  c.newSubPath(cr);
  c.arc(cr, x, y, 14, 0, 2 * M_PI);
  c.fill(cr);
  c.setSourceRgb(cr, 1, 1, 1);
  c.setFontSize(cr, 12);
  // Rough centring by label length: two characters start 9 left of the centre, one starts 4 left.
  // Reading text[1] needs a label that is not empty.
  c.moveTo(cr, x - (text[1] != '\0' ? 9 : 4), y + 4);
  c.showText(cr, text);
}

int Draw(void *, void *cr, void *data) {
  const Picture &p = *static_cast<Picture *>(data);
  const Cairo &c = p.cairo;
  c.setSourceRgb(cr, 1, 1, 1);
  c.paint(cr);
  const double x = p.x, y = p.y;
  c.setSourceRgb(cr, 0.75, 0.75, 0.78);  // the USB plug
  c.rectangle(cr, x, y + 35, 14, 30);
  c.fill(cr);
  c.setSourceRgb(cr, 0.23, 0.25, 0.29);  // the body
  RoundedBox(c, cr, x + 12, y + 15, 186, 70, 16);
  c.fill(cr);
  c.setSourceRgb(cr, 0.80, 0.86, 0.80);  // the screen
  c.rectangle(cr, x + 36, y + 32, 74, 36);
  c.fill(cr);
  Key(c, cr, x + 138, y + 50, "OK", 0.18, 0.55, 0.27);
  Key(c, cr, x + 174, y + 50, "C", 0.78, 0.16, 0.16);
  return 0;  // FALSE: the children above are drawn as usual
}

void FreePicture(void *data, void *) { delete static_cast<Picture *>(data); }

}  // namespace

void *NewTokenPicture(int width, int height, int x, int y) {
  std::optional<Cairo> cairo = Cairo::find();
  if (!cairo) return nullptr;
  void *area = cairo->drawingAreaNew();
  if (area == nullptr) return nullptr;
  cairo->setSizeRequest(area, width, height);
  auto *picture = new Picture{*cairo, x, y};
  // From here the connection owns the Picture: destroying the area drops the connection, which
  // calls FreePicture.
  cairo->connect(area, "draw", reinterpret_cast<void (*)()>(&Draw), picture,
                 reinterpret_cast<void *>(&FreePicture), 0);
  return area;
}

}  // namespace talv::notice
