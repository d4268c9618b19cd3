// The picture of the token in a notice window: a drawing area that paints the window white and, at a given
// point, a 200 x 100 drawing of the token with its screen and its OK and C keys. Drawn with the cairo of the
// host program's GTK, looked up at run time like the rest of HostGtk.
#pragma once

namespace talv::notice {

inline constexpr int kPictureWidth = 200, kPictureHeight = 100;

// The drawing area (width x height, picture at x, y); null when the host's GTK offers no drawing.
void *NewTokenPicture(int width, int height, int x, int y);

}  // namespace talv::notice
