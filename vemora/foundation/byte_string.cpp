/*
 * Keeps bytes in an owned heap block with an explicit length, growing on demand and wiping a block
 * before releasing or reusing it. Growth goes through growFor or resize into realloc, which swaps
 * in a larger zeroed block, so pointers from data() do not survive a call that grows the string.
 * Operations that take another ByteString copy it first where it could be the string itself. Most
 * edits keep a zero byte behind the content, but an attached block has capacity equal to length
 * and no room for one, so text reads go through cText. Searches report a miss as kNotFound, which
 * sub and remove in turn accept as "up to the end".
 */
#include "vemora/foundation/byte_string.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vemora/foundation/byte_buffer.h"
#include "vemora/foundation/wipe.h"

namespace vemora {
namespace {

// Lengths are 32 bits wide; a sum that would wrap throws here instead of leading to a block that
// is too small.
u32 checkedAdd(u32 a, u32 b) {
  if (b > 0xFFFFFFFFu - a) throw std::length_error("ByteString length");
  return a + b;
}

// Tab, line feed, vertical tab, form feed, carriage return and space, whatever the locale.
bool isWhiteSpace(u8 b) { return (b >= 9 && b <= 13) || b == 32; }

int hexValue(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The content up to its first zero byte, never reading past the length (an attached buffer has no
// terminator).
std::string_view cText(const u8 *data, u32 length) {
  const void *zero = std::memchr(data, 0, length);
  u32 n = zero ? static_cast<u32>(static_cast<const u8 *>(zero) - data) : length;
  return std::string_view(reinterpret_cast<const char *>(data), n);
}

// Formats twice: the first pass only measures, the second writes into a block with one extra byte
// for the terminator. Exactly n bytes are appended, so a %c given 0 still adds one zero byte. An
// empty result or a formatting error adds nothing.
template <typename T>
void appendPrintf(ByteString &out, const std::string &directive, T value) {
  int n = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (n <= 0) return;
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::snprintf(text.data(), text.size(), directive.c_str(), value);
  out.append(reinterpret_cast<const u8 *>(text.data()), static_cast<u32>(n));
}

}  // namespace

ByteString::ByteString() { adoptZeroed(kDefaultCapacity); }

ByteString::ByteString(const ByteString &other) {
  // Taking over the capacity and not just the length means that a copy of an attached string is
  // also full to the last byte, with no zero behind it.
  adoptZeroed(other.capacity_);
  std::memcpy(buffer_, other.buffer_, other.length_);
  length_ = other.length_;
}

// Null or empty input still allocates the default block, so buffer_ is not null afterwards and 64
// bytes fit before the first growth.
ByteString::ByteString(const u8 *data, u32 n) {
  if (!data || n == 0) {
    adoptZeroed(kDefaultCapacity);
    return;
  }
  adoptZeroed(checkedAdd(n, 1));
  std::memcpy(buffer_, data, n);
  length_ = n;
}

ByteString::ByteString(const char *text)
    : ByteString(reinterpret_cast<const u8 *>(text), text ? static_cast<u32>(std::strlen(text)) : 0) {}

ByteString::ByteString(u8 fill, u32 n) {
  if (n == 0) {
    adoptZeroed(kDefaultCapacity);
    return;
  }
  adoptZeroed(checkedAdd(n, 1));
  std::memset(buffer_, fill, n);
  length_ = n;
}

ByteString::~ByteString() { wipeAndFree(); }

// Does not release an earlier block: call it only from a constructor or after wipeAndFree.
void ByteString::adoptZeroed(u32 capacity) {
  buffer_ = new u8[capacity]();
  capacity_ = capacity;
  length_ = 0;
}

void ByteString::wipeAndFree() {
  if (buffer_) {
    wipeMemory(buffer_, capacity_);
    delete[] buffer_;
  }
  buffer_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

// Here n is the content length to allow for, and the block gets one byte more. A smaller n cuts
// the content to n bytes; 0 is refused and changes nothing. The new block is allocated before the
// old one is touched, so a failed allocation leaves the string as it was.
int ByteString::realloc(u32 n) {
  if (n == 0) return 0;
  u32 capacity = checkedAdd(n, 1);
  u8 *fresh = new u8[capacity]();
  u32 kept = length_ < n ? length_ : n;
  std::memcpy(fresh, buffer_, kept);
  wipeMemory(buffer_, capacity_);
  delete[] buffer_;
  buffer_ = fresh;
  capacity_ = capacity;
  length_ = kept;
  return 1;
}

void ByteString::growFor(u32 n) {
  // In an attached block the capacity equals the length, and capacity_ - 1 - length_ would wrap to
  // a huge number; such a block counts as having no room.
  u32 room = capacity_ > length_ ? capacity_ - 1 - length_ : 0;
  if (room >= n) return;
  // With capacity 65 and length 60, adding 10 bytes finds room for only 4; 70 are needed, so
  // realloc(140) makes a block of 141.
  u32 needed = checkedAdd(length_, n);
  // Doubling keeps byte-by-byte building linear; near the top of the range grow only to what is needed.
  realloc(needed <= 0x7FFFFFFEu ? 2 * needed : needed);
}

int ByteString::append(const u8 *data, u32 n) {
  if (!data || n == 0) return 0;
  if (data >= buffer_ && data < buffer_ + capacity_) {
    ByteString copy(data, n);  // the source lives in our own buffer, which growing may move
    return append(copy.buffer_, n);
  }
  growFor(n);
  std::memcpy(buffer_ + length_, data, n);
  length_ += n;
  // Zeroes the whole rest of the block, which also puts the terminator behind the content.
  std::memset(buffer_ + length_, 0, capacity_ - length_);
  return 1;
}

int ByteString::append(const char *text) {
  if (!text) return 0;
  return append(reinterpret_cast<const u8 *>(text), static_cast<u32>(std::strlen(text)));
}

int ByteString::append(const ByteString &other) { return append(other.buffer_, other.length_); }

int ByteString::append(u8 b) { return append(&b, 1); }

int ByteString::insert(u32 pos, u8 b) { return insert(pos, ByteString(&b, 1)); }

int ByteString::insert(u32 pos, const char *text) { return insert(pos, ByteString(text)); }

// An empty v or a position past the end returns 0 and changes nothing; a position exactly at the
// end appends.
int ByteString::insert(u32 pos, const ByteString &v) {
  if (v.length_ == 0 || pos > length_) return 0;
  if (pos == length_) return append(v);
  // v may be this very string, whose buffer is about to be moved and shifted.
  ByteString piece(v);
  growFor(piece.length_);
  std::memmove(buffer_ + pos + piece.length_, buffer_ + pos, length_ - pos);
  std::memcpy(buffer_ + pos, piece.buffer_, piece.length_);
  length_ += piece.length_;
  if (capacity_ > length_) buffer_[length_] = 0;
  return 1;
}

u8 ByteString::at(u32 i) const {
  if (i >= length_) throw 1;
  return buffer_[i];
}

int ByteString::setAt(u32 i, u8 b) {
  if (i >= length_) return 0;
  buffer_[i] = b;
  return 1;
}

// The value is written as unsigned, so -1 in base 16 gives "ffffffff". A base outside 2 to 16
// leaves the string empty.
ByteString &ByteString::setNumber(int v, u32 base) {
  clear();
  if (base < 2 || base > 16) return *this;
  static const char digits[] = "0123456789abcdef";
  u32 x = static_cast<u32>(v);
  // Base 2 is the longest case, with 32 digits for 32 bits.
  u8 text[32];
  u32 n = 0;
  // Digits come out lowest first and are appended backwards: 26 in base 16 stores "a", then "1",
  // and ends up as "1a". The test at the bottom lets 0 produce one digit.
  do {
    text[n++] = static_cast<u8>(digits[x % base]);
    x /= base;
  } while (x != 0);
  while (n > 0) append(text[--n]);
  return *this;
}

// Copying into a std::string supplies the terminator that atoi needs and an attached buffer lacks.
int ByteString::toInt() const { return std::atoi(std::string(cText(buffer_, length_)).c_str()); }

double ByteString::toDouble() const { return std::atof(std::string(cText(buffer_, length_)).c_str()); }

ByteString &ByteString::setDouble(double x, u8 digits) {
  clear();
  char directive[16];
  // The doubled percent sign survives this pass: with digits 2 the directive becomes "%.2f".
  std::snprintf(directive, sizeof directive, "%%.%df", digits);
  appendPrintf(*this, directive, x);
  return *this;
}

ByteString ByteString::toHex() const {
  static const char digits[] = "0123456789abcdef";
  ByteString out;
  // Reserves two digits for each byte up front, because the loop writes straight into the buffer.
  // The block starts out zeroed, so the terminator is already there.
  out.growFor(checkedAdd(length_, length_));
  for (u32 i = 0; i < length_; ++i) {
    out.buffer_[2 * i] = static_cast<u8>(digits[buffer_[i] >> 4]);
    out.buffer_[2 * i + 1] = static_cast<u8>(digits[buffer_[i] & 0x0F]);
  }
  out.length_ = 2 * length_;
  return out;
}

// An odd length or a single non-hex character gives an empty result, the same as empty input, so
// callers that must tell them apart have to check the input's length.
ByteString ByteString::fromHex() const {
  ByteString out;
  if (length_ % 2 != 0) return out;
  for (u32 i = 0; i < length_; i += 2) {
    int high = hexValue(buffer_[i]);
    int low = hexValue(buffer_[i + 1]);
    if (high < 0 || low < 0) return ByteString();
    out.append(static_cast<u8>(high << 4 | low));
  }
  return out;
}

u32 ByteString::indexOf(u8 b, u32 from) const {
  for (u32 i = from; i < length_; ++i)
    if (buffer_[i] == b) return i;
  return kNotFound;
}

u32 ByteString::indexOf(const ByteString &p, u32 from) const {
  if (length_ == 0 || p.length_ == 0) return kNotFound;
  // The first test keeps length_ - from from wrapping in the second.
  if (from > length_ || p.length_ > length_ - from) return kNotFound;
  for (u32 q = from; q <= length_ - p.length_; ++q)
    if (std::memcmp(buffer_ + q, p.buffer_, p.length_) == 0) return q;
  return kNotFound;
}

u32 ByteString::lastIndexOf(u8 b) const {
  // i stays one above the examined index, so the unsigned counter can stop at 0 without wrapping.
  for (u32 i = length_; i > 0; --i)
    if (buffer_[i - 1] == b) return i - 1;
  return kNotFound;
}

u32 ByteString::lastIndexOf(const ByteString &p) const {
  std::string_view haystack = cText(buffer_, length_);
  std::string_view needle = cText(p.buffer_, p.length_);
  if (haystack.empty() || needle.empty() || needle.size() > haystack.size()) return kNotFound;
  size_t at = haystack.rfind(needle);
  return at == std::string_view::npos ? kNotFound : static_cast<u32>(at);
}

// Ownership passes to the string, which later releases the block with delete[]. The previous
// content is wiped and freed first. A null buf or zero n returns 0 and leaves the string
// unchanged.
int ByteString::attach(u8 *buf, u32 n) {
  if (!buf || n == 0) return 0;
  wipeAndFree();
  buffer_ = buf;
  length_ = n;
  capacity_ = n;
  return 1;
}

void ByteString::clear() {
  wipeMemory(buffer_, capacity_);
  length_ = 0;
}

// Ensures room only: the length does not change, and a smaller n does not shrink the block.
int ByteString::resize(u32 n) {
  if (capacity_ - 1 < n) return realloc(n);
  return 1;
}

ByteString ByteString::toUpper() const {
  ByteString out(*this);
  for (u32 i = 0; i < out.length_; ++i)
    if (out.buffer_[i] >= 'a' && out.buffer_[i] <= 'z') out.buffer_[i] = static_cast<u8>(out.buffer_[i] - 32);
  return out;
}

ByteString ByteString::toLower() const {
  ByteString out(*this);
  for (u32 i = 0; i < out.length_; ++i)
    if (out.buffer_[i] >= 'A' && out.buffer_[i] <= 'Z') out.buffer_[i] = static_cast<u8>(out.buffer_[i] + 32);
  return out;
}

int ByteString::remove(u32 pos, u32 n) {
  if (pos > length_) return 0;
  // At the end there is nothing to remove, so only the "up to the end" form counts as success.
  if (pos == length_) return n == kNotFound ? 1 : 0;
  if (n == kNotFound || n >= length_ - pos) {
    wipeMemory(buffer_ + pos, length_ - pos);
    length_ = pos;
    return 1;
  }
  // Removing 2 bytes at position 1 of "abcdef" moves "def" forward to give "adefef"; the wipe then
  // clears the last two bytes and leaves "adef".
  std::memmove(buffer_ + pos, buffer_ + pos + n, length_ - pos - n);
  wipeMemory(buffer_ + length_ - n, n);
  length_ -= n;
  return 1;
}

// A zero n returns the string unchanged, so this overload cannot be used to insert; an
// out-of-range span is ignored as well.
ByteString &ByteString::replace(u32 pos, u32 n, const ByteString &v) {
  if (n == 0 || pos > length_ || n > length_ - pos) return *this;
  ByteString piece(v);
  u32 oldLength = length_;
  u32 newLength = checkedAdd(length_ - n, piece.length_);
  resize(newLength);
  // Replacing 3 bytes at position 1 of "abcdef" by "XY" moves the 2-byte tail "ef" from 4 to 3,
  // giving "aXYef"; the one byte left over is wiped. Moving the tail must come before copying the
  // piece, which could otherwise overwrite it.
  std::memmove(buffer_ + pos + piece.length_, buffer_ + pos + n, oldLength - pos - n);
  std::memcpy(buffer_ + pos, piece.buffer_, piece.length_);
  length_ = newLength;
  if (oldLength > newLength) wipeMemory(buffer_ + newLength, oldLength - newLength);
  if (capacity_ > length_) buffer_[length_] = 0;
  return *this;
}

ByteString &ByteString::replace(const ByteString &from, const ByteString &to) {
  u32 n = count(from);
  if (n == 0) return *this;
  // Either argument may be this string, and clear() is about to wipe it, so all three are copied
  // first.
  ByteString source(*this), pattern(from), replacement(to);
  clear();
  // Computed in 64 bits because many long replacements can exceed 32. Replacing "-" by " - " in
  // "a-b-c" needs 5 - 2 * 1 + 2 * 3 = 9 bytes.
  u64 room = static_cast<u64>(source.length_) - static_cast<u64>(n) * pattern.length_ +
             static_cast<u64>(n) * replacement.length_;
  if (room > 0xFFFFFFFEu) throw std::length_error("ByteString length");
  resize(static_cast<u32>(room));
  u32 e = 0;
  for (u32 m = source.indexOf(pattern, 0); m != kNotFound; m = source.indexOf(pattern, e)) {
    append(source.buffer_ + e, m - e);
    append(replacement);
    // The search resumes behind the match in the source, so replaced text is not searched again.
    e = m + pattern.length_;
  }
  append(source.buffer_ + e, source.length_ - e);
  return *this;
}

ByteString ByteString::sub(u32 pos, u32 n) const {
  if (pos >= length_) return ByteString();
  if (n == kNotFound) n = length_ - pos;
  // A span that runs past the end gives an empty string, not a shortened one. Hence left(10) of a
  // 4-byte string is empty, while right(10) returns all of it.
  if (n > length_ - pos) return ByteString();
  return ByteString(buffer_ + pos, n);
}

ByteString ByteString::left(u32 n) const { return sub(0, n); }

ByteString ByteString::right(u32 n) const {
  if (n >= length_) return *this;
  return sub(length_ - n, n);
}

// An empty prefix does not match. A prefix longer than the content makes left return an empty
// string, which compares unequal.
bool ByteString::startsWith(const ByteString &p) const { return p.length_ != 0 && left(p.length_) == p; }

bool ByteString::endsWith(const ByteString &p) const { return p.length_ != 0 && right(p.length_) == p; }

ByteString &ByteString::reverse() {
  // j is one past the right-hand byte, so an empty string does not make it wrap.
  for (u32 i = 0, j = length_; i + 1 < j; ++i, --j) std::swap(buffer_[i], buffer_[j - 1]);
  return *this;
}

u32 ByteString::count(char c) const {
  u32 n = 0;
  for (u32 i = 0; i < length_; ++i)
    if (buffer_[i] == static_cast<u8>(c)) ++n;
  return n;
}

// Counts matches that do not overlap, as replace consumes them: "aa" occurs once in "aaa".
u32 ByteString::count(const ByteString &p) const {
  if (p.length_ == 0 || p.length_ > length_) return 0;
  u32 n = 0;
  for (u32 m = indexOf(p, 0); m != kNotFound; m = indexOf(p, m + p.length_)) ++n;
  return n;
}

// Trimming the right end first leaves fewer bytes for trimLeft to move.
ByteString &ByteString::trim() { return trimRight().trimLeft(); }

ByteString &ByteString::trimLeft() {
  u32 k = 0;
  while (k < length_ && isWhiteSpace(buffer_[k])) ++k;
  if (k > 0) remove(0, k);
  return *this;
}

ByteString &ByteString::trimRight() {
  u32 end = length_;
  while (end > 0 && isWhiteSpace(buffer_[end - 1])) --end;
  if (end < length_) remove(end, kNotFound);
  return *this;
}

ByteString &ByteString::format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  format_(fmt, args);
  va_end(args);
  return *this;
}

// printf-style conversions c d f i o p s u x X with the '0' flag, width, precision and 'l'; anything else is
// kept as written. Widths and precisions above four digits are kept as written too, so that a format text
// cannot ask for gigabytes.
ByteString &ByteString::format_(const char *fmt, va_list args) {
  // The result is built apart and assigned at the end, so a %s argument may point into this
  // string's own buffer.
  ByteString out;
  if (fmt) {
    va_list ap;
    va_copy(ap, args);
    const char *p = fmt;
    while (*p) {
      if (*p != '%') {
        out.append(static_cast<u8>(*p++));
        continue;
      }
      // Remembers where the directive began so that it can be copied out unchanged if it is not
      // supported.
      const char *start = p++;
      if (*p == '\0') {
        out.append(static_cast<u8>('%'));
        break;
      }
      if (*p == '%') {
        out.append(static_cast<u8>('%'));
        ++p;
        continue;
      }
      std::string directive = "%";
      size_t widthDigits = 0, precisionDigits = 0;
      while (*p == '0') directive += *p++;
      while (std::isdigit(static_cast<unsigned char>(*p))) directive += *p++, ++widthDigits;
      if (*p == '.') {
        directive += *p++;
        while (std::isdigit(static_cast<unsigned char>(*p))) directive += *p++, ++precisionDigits;
      }
      bool isLong = false;
      if (*p == 'l') ++p, isLong = true;
      // The format ended in the middle of a directive; what there is of it is kept, so "abc%5"
      // gives "abc%5".
      if (*p == '\0') {
        out.append(start);
        break;
      }
      char conversion = *p++;
      bool sane = widthDigits <= 4 && precisionDigits <= 4;
      // An oversized width or precision is sent to the default case, whatever its conversion
      // letter.
      switch (sane ? conversion : '\0') {
        case 'c':
          appendPrintf(out, directive + 'c', va_arg(ap, int));
          break;
        case 'd':
        case 'i':
          if (isLong) appendPrintf(out, directive + 'l' + conversion, va_arg(ap, long));
          else appendPrintf(out, directive + conversion, va_arg(ap, int));
          break;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
          if (isLong) appendPrintf(out, directive + 'l' + conversion, va_arg(ap, unsigned long));
          else appendPrintf(out, directive + conversion, va_arg(ap, unsigned));
          break;
        case 'f':
          appendPrintf(out, directive + 'f', va_arg(ap, double));
          break;
        case 'p':
          appendPrintf(out, directive + 'p', va_arg(ap, void *));
          break;
        case 's': {
          const char *text = va_arg(ap, const char *);
          appendPrintf(out, directive + 's', text ? text : "(null)");
          break;
        }
        default:
          out.append(reinterpret_cast<const u8 *>(start), static_cast<u32>(p - start));
          break;
      }
    }
    va_end(ap);
  }
  *this = out;
  return *this;
}

ByteString &ByteString::operator=(const ByteString &other) {
  if (this == &other) return *this;
  // The separate zero test is needed because capacity_ - 1 wraps to the largest value when there
  // is no block.
  if (capacity_ - 1 < other.length_ || capacity_ == 0) {
    wipeAndFree();
    adoptZeroed(other.capacity_);
  } else {
    wipeMemory(buffer_, capacity_);
  }
  std::memcpy(buffer_, other.buffer_, other.length_);
  length_ = other.length_;
  return *this;
}

ByteString &ByteString::operator=(const char *text) {
  clear();
  append(text);
  return *this;
}

ByteString &ByteString::operator=(const ByteBuffer &buffer) { return *this = buffer.toByteString(); }

ByteString ByteString::operator+(const ByteString &other) const {
  ByteString out(*this);
  out.append(other);
  return out;
}

ByteString ByteString::operator+(const char *text) const {
  ByteString out(*this);
  out.append(text);
  return out;
}

ByteString operator+(const char *text, const ByteString &s) {
  ByteString out(text);
  out.append(s);
  return out;
}

ByteString &ByteString::operator+=(const ByteString &other) {
  append(other);
  return *this;
}

ByteString &ByteString::operator+=(const char *text) {
  append(text);
  return *this;
}

bool ByteString::operator==(const ByteString &other) const {
  if (this == &other || (length_ == 0 && other.length_ == 0)) return true;
  return length_ == other.length_ && std::memcmp(buffer_, other.buffer_, length_) == 0;
}

// Null compares equal to an empty string. Content with a zero byte inside equals no text, since
// strlen stops before such a byte.
bool ByteString::operator==(const char *text) const {
  size_t n = text ? std::strlen(text) : 0;
  return n == length_ && (n == 0 || std::memcmp(buffer_, text, n) == 0);
}

// Does not agree with operator== on binary content: two strings that differ only behind a zero
// byte are unequal, yet neither is less. An ordered container would treat them as one key.
bool ByteString::operator<(const ByteString &other) const {
  return cText(buffer_, length_).compare(cText(other.buffer_, other.length_)) < 0;
}

u32 ByteString::replaceInStr_(u8 *buf, u32 bufLen, u32 bufCapacity, u32 pos, u32 n, const u8 *src,
                              u32 srcLen) {
  if (!buf || pos > bufLen || n > bufLen - pos) return 0;
  if (!src) srcLen = 0;
  u64 newLength = static_cast<u64>(bufLen) - n + srcLen;
  // With capacity 8 and 5 content bytes, replacing 1 byte by 3 gives 7 plus the zero and just
  // fits; replacing it by 4 is refused.
  if (newLength + 1 > bufCapacity) return 0;
  std::memmove(buf + pos + srcLen, buf + pos + n, bufLen - pos - n);
  if (srcLen) std::memcpy(buf + pos, src, srcLen);
  buf[newLength] = 0;
  // This is also 0 when the edit removes the whole content, so 0 alone does not prove a refusal.
  return static_cast<u32>(newLength);
}

}  // namespace vemora
