// The binary property list ("bplist00"): a header, the objects, a table of their offsets and a 32-byte trailer
// that tells the sizes of offsets and object references, the number of objects, the top object and where the
// offset table starts. Only what a tool's version needs is read: the top-level dictionary and string objects
// (ASCII or UTF-16 big-endian). Every offset, count and reference is checked against the bytes first.
#include <cstdint>

#include "platform/keytool/key_tool.h"
#include "platform/text/utf8.h"

namespace talv::keytool {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerBytes = 32;
// A bundle's Info.plist holds a few dozen keys; a dictionary's entries past this many are not looked at.
constexpr size_t kMaxDictionaryEntries = 1u << 16;

class BinaryPlist {
 public:
  explicit BinaryPlist(std::string_view bytes) : bytes_(bytes) {}

  bool ReadTrailer() {
    if (bytes_.size() < kMagic.size() + kTrailerBytes || bytes_.substr(0, kMagic.size()) != kMagic) return false;
    const size_t trailer = bytes_.size() - kTrailerBytes;
    offsetSize_ = Byte(trailer + 6);
    refSize_ = Byte(trailer + 7);
    uint64_t count = 0, top = 0, table = 0;
    if (!Number(trailer + 8, 8, count) || !Number(trailer + 16, 8, top) || !Number(trailer + 24, 8, table)) return false;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    // The offset table lies between the objects and the trailer and holds one offset per object.
    if (table < kMagic.size() || table > trailer || count == 0 || count > (trailer - table) / offsetSize_) {
      return false;
    }
    objects_ = count;
    table_ = table;
    top_ = top;
    return top < count;
  }

  // The string value of `key` in the top-level dictionary.
  std::optional<std::string> StringOf(std::string_view key) const {
    size_t at = 0, count = 0;
    if (!ObjectHeader(top_, 0xD, at, count)) return std::nullopt;
    // A dictionary holds `count` key references, then `count` value references.
    if (count > (table_ - at) / refSize_ / 2) return std::nullopt;
    for (size_t i = 0; i < count && i < kMaxDictionaryEntries; ++i) {
      uint64_t keyRef = 0, valueRef = 0;
      if (!Number(at + i * refSize_, refSize_, keyRef) || !Number(at + (count + i) * refSize_, refSize_, valueRef)) {
        return std::nullopt;
      }
      if (StringEquals(keyRef, key)) return String(valueRef);
    }
    return std::nullopt;
  }

 private:
  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(bytes_[at]); }

  // A big-endian unsigned number of `size` bytes at `at`, inside the bytes.
  bool Number(size_t at, size_t size, uint64_t &out) const {
    if (at > bytes_.size() || size > bytes_.size() - at) return false;
    out = 0;
    for (size_t i = 0; i < size; ++i) out = (out << 8) | Byte(at + i);
    return true;
  }

  // Where object `ref` starts; objects lie between the header and the offset table.
  bool OffsetOf(uint64_t ref, size_t &out) const {
    uint64_t offset = 0;
    if (ref >= objects_ || !Number(table_ + ref * offsetSize_, offsetSize_, offset)) return false;
    if (offset < kMagic.size() || offset >= table_) return false;
    out = offset;
    return true;
  }

  // The object `ref` of type `type` (high nibble of its marker): `at` is where its content starts, `count` its
  // length (a nibble, or 0xF and an integer object that follows).
  bool ObjectHeader(uint64_t ref, uint8_t type, size_t &at, size_t &count) const {
    size_t offset = 0;
    if (!OffsetOf(ref, offset)) return false;
    const uint8_t marker = Byte(offset);
    if ((marker >> 4) != type) return false;
    at = offset + 1;
    count = marker & 0x0F;
    if (count != 0x0F) return true;
    if (at >= table_) return false;
    const uint8_t lengthMarker = Byte(at);
    const size_t lengthBytes = size_t{1} << (lengthMarker & 0x0F);
    uint64_t length = 0;
    if ((lengthMarker >> 4) != 0x1 || lengthBytes > 8 || !Number(at + 1, lengthBytes, length)) return false;
    at += 1 + lengthBytes;
    if (at > table_ || length > table_ - at) return false;  // not even one byte per element would fit
    count = static_cast<size_t>(length);
    return true;
  }

  // A string object as UTF-8: ASCII (0x5) or UTF-16 big-endian (0x6). Anything else is no string.
  std::optional<std::string> String(uint64_t ref) const {
    size_t offset = 0, at = 0, count = 0;
    if (!OffsetOf(ref, offset)) return std::nullopt;
    if ((Byte(offset) >> 4) == 0x5) {
      if (!ObjectHeader(ref, 0x5, at, count) || count > table_ - at) return std::nullopt;
      std::string text(bytes_.substr(at, count));
      for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      }
      return text;
    }
    if (!ObjectHeader(ref, 0x6, at, count) || count > (table_ - at) / 2) return std::nullopt;
    return Utf8FromUtf16(at, count);
  }

  // The string object `ref` is `text`, compared where it lies: its length first, so that a long string that
  // many keys share costs nothing per key.
  bool StringEquals(uint64_t ref, std::string_view text) const {
    size_t offset = 0, at = 0, count = 0;
    if (!OffsetOf(ref, offset)) return false;
    if ((Byte(offset) >> 4) == 0x5) {
      if (!ObjectHeader(ref, 0x5, at, count) || count != text.size() || count > table_ - at) return false;
      for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;  // an ASCII string holds no other byte
      }
      return bytes_.substr(at, count) == text;
    }
    // One UTF-16 unit gives one to three bytes of UTF-8 (a surrogate pair four for its two units).
    if (!ObjectHeader(ref, 0x6, at, count) || count > text.size() || text.size() > 3 * count ||
        count > (table_ - at) / 2) {
      return false;
    }
    return Utf8FromUtf16(at, count) == std::optional<std::string>(text);
  }

  std::optional<std::string> Utf8FromUtf16(size_t at, size_t units) const {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
      uint32_t c = (uint32_t{Byte(at + 2 * i)} << 8) | Byte(at + 2 * i + 1);
      if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;  // a low surrogate without its high one
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (++i == units) return std::nullopt;
        const uint32_t low = (uint32_t{Byte(at + 2 * i)} << 8) | Byte(at + 2 * i + 1);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      }
      text::EncodeUtf8(c, [&](uint8_t byte) { out += static_cast<char>(byte); });
    }
    return out;
  }

  std::string_view bytes_;
  size_t offsetSize_ = 0, refSize_ = 0;
  uint64_t objects_ = 0, top_ = 0;
  size_t table_ = 0;
};

}  // namespace

bool IsBinaryPlist(std::string_view bytes) { return bytes.substr(0, kMagic.size()) == kMagic; }

std::optional<std::string> PlistStringFromBinary(std::string_view bytes, std::string_view key) {
  if (bytes.size() > kMaxPlistBytes) return std::nullopt;
  BinaryPlist plist(bytes);
  if (!plist.ReadTrailer()) return std::nullopt;
  return plist.StringOf(key);
}

}  // namespace talv::keytool
