// Binary property lists ("bplist00") built object by object, for the key tools' tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/keytool/key_tool.h"

namespace talv::keytool::testing {

// Big-endian number of `size` bytes.
inline std::string Be(uint64_t value, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

struct Layout {
  size_t offsetSize = 1;
  size_t refSize = 1;
  uint64_t top = 0;
};

// A list of the objects (each its encoded bytes) in order, with its offset table and trailer.
inline std::string List(const std::vector<std::string> &objects, Layout layout = {}) {
  std::string out = "bplist00";
  std::string table;
  for (const std::string &object : objects) {
    table += Be(out.size(), layout.offsetSize);
    out += object;
  }
  const size_t tableAt = out.size();
  out += table;
  out += std::string(6, '\0') + static_cast<char>(layout.offsetSize) + static_cast<char>(layout.refSize);
  out += Be(objects.size(), 8) + Be(layout.top, 8) + Be(tableAt, 8);
  return out;
}

// An object marker of type `type` for `count` elements: the count in the low nibble, or 0xF and an integer
// object of 1, 2 or 4 bytes.
inline std::string Marker(uint8_t type, size_t count) {
  if (count < 15) return std::string(1, static_cast<char>((type << 4) | count));
  std::string out(1, static_cast<char>((type << 4) | 0x0F));
  if (count <= 0xFF) return out + "\x10" + Be(count, 1);
  if (count <= 0xFFFF) return out + "\x11" + Be(count, 2);
  return out + "\x12" + Be(count, 4);
}

inline std::string Ascii(const std::string &text) { return Marker(0x5, text.size()) + text; }

inline std::string Utf16(const std::vector<uint16_t> &units) {
  std::string out = Marker(0x6, units.size());
  for (uint16_t unit : units) out += Be(unit, 2);
  return out;
}

// A list of about 1 MB whose top-level dictionary has 250,000 entries, every key and value the one string of
// 500,000 bytes that follows it (ASCII, or UTF-16 of 250,000 units): nothing in it is the version key.
inline std::string SharedKeyList(bool utf16) {
  constexpr size_t kEntries = 250'000;
  std::string dictionary = Marker(0xD, kEntries) + std::string(2 * kEntries, '\x01');
  std::string text = utf16 ? Utf16(std::vector<uint16_t>(kEntries, 0x7248)) : Ascii(std::string(2 * kEntries, 'k'));
  return List({dictionary, text}, {4, 1, 0});
}

}  // namespace talv::keytool::testing
