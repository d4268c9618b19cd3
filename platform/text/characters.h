#pragma once
// Classes of characters that outside text is checked for before a terminal, a log or a file name shows it.
#include <cstdint>

namespace talv::text {

// A character that a terminal acts on or that changes how a line reads: C0 and C1 controls and DEL, the marks,
// embeddings, overrides and isolates that reorder bidirectional text (so that "gpj.exe" cannot show as
// "exe.jpg"), and the line and paragraph separators.
inline bool IsControlOrReordering(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A character that takes no room (zero-width spaces and joiners, word joiners, invisible operators, the byte
// order mark) or that reorders text: a name holding one can look like another name, or like none.
inline bool IsInvisible(uint32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF;
}

// A blank other than the ASCII space: the no-break spaces, the typographic spaces, the ideographic space.
inline bool IsUnicodeBlank(uint32_t c) {
  return c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace talv::text
