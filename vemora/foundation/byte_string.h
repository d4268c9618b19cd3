// The library's general carrier of bytes and texts: binary-safe (explicit length), with a zero byte kept
// after the content where the capacity allows, and wiped whenever memory that held content is given up,
// because keys, PINs and channel key shares pass through it.
#pragma once

#include <cstdarg>

#include "vemora/vm_types.h"

namespace vemora {

class ByteBuffer;

class ByteString {
 public:
  static constexpr u32 kNotFound = 0xFFFFFFFF;
  static constexpr u32 kDefaultCapacity = 65;

  ByteString();
  ByteString(const ByteString &other);
  ByteString(const u8 *data, u32 n);
  explicit ByteString(const char *text);
  ByteString(u8 fill, u32 n);
  virtual ~ByteString();

  int append(const u8 *data, u32 n);
  int append(const char *text);
  int append(const ByteString &other);
  int append(u8 b);
  int insert(u32 pos, u8 b);
  int insert(u32 pos, const ByteString &v);
  int insert(u32 pos, const char *text);

  // Throws an int with value 1 for an index that is not below the length.
  u8 at(u32 i) const;
  u8 operator[](u32 i) const { return at(i); }
  int setAt(u32 i, u8 b);

  ByteString &setNumber(int v, u32 base);
  int toInt() const;
  ByteString &setDouble(double x, u8 digits);
  double toDouble() const;
  ByteString toHex() const;
  ByteString fromHex() const;

  u32 indexOf(u8 b, u32 from = 0) const;
  u32 indexOf(const ByteString &p, u32 from = 0) const;
  u32 lastIndexOf(u8 b) const;
  // Searches the content read as a NUL-terminated string (up to its first zero byte): a text operation, not
  // meant for binary content.
  u32 lastIndexOf(const ByteString &p) const;

  // Adopts buf (allocated with new[]) as the buffer: length = capacity = n, so no terminator follows.
  int attach(u8 *buf, u32 n);
  void clear();
  int resize(u32 n);
  int realloc(u32 n);
  ByteString toUpper() const;
  ByteString toLower() const;
  bool isEmpty() const { return length_ == 0; }
  int remove(u32 pos, u32 n);
  ByteString &replace(u32 pos, u32 n, const ByteString &v);
  ByteString &replace(const ByteString &from, const ByteString &to);
  ByteString sub(u32 pos, u32 n) const;
  ByteString left(u32 n) const;
  ByteString right(u32 n) const;
  bool startsWith(const ByteString &p) const;
  bool endsWith(const ByteString &p) const;
  ByteString &reverse();
  u32 maxLength() const { return capacity_ - 1; }
  u32 occurrences(char c) const { return count(c); }
  u32 count(char c) const;
  u32 count(const ByteString &p) const;
  u8 *data() { return buffer_; }
  const u8 *data() const { return buffer_; }
  u32 length() const { return length_; }
  u32 capacity() const { return capacity_; }
  ByteString &format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  ByteString &format_(const char *fmt, va_list args);
  ByteString &trim();
  ByteString &trimLeft();
  ByteString &trimRight();
  void print() const {}

  ByteString &operator=(const ByteString &other);
  ByteString &operator=(const char *text);
  ByteString &operator=(const ByteBuffer &buffer);
  ByteString operator+(const ByteString &other) const;
  ByteString operator+(const char *text) const;
  ByteString &operator+=(const ByteString &other);
  ByteString &operator+=(const char *text);
  bool operator==(const ByteString &other) const;
  bool operator!=(const ByteString &other) const { return !(*this == other); }
  bool operator==(const char *text) const;
  bool operator!=(const char *text) const { return !(*this == text); }
  // strcmp order of the two contents read as NUL-terminated strings: a text comparison.
  bool operator<(const ByteString &other) const;

  // Replaces the n bytes at pos of a caller's buffer (content bufLen bytes, room bufCapacity bytes) by src,
  // or removes them for a null src, and writes a zero byte at the new end. Gives the new length, or 0 for a
  // null buf, a range past the content, or a result (with its zero byte) that does not fit bufCapacity.
  static u32 replaceInStr_(u8 *buf, u32 bufLen, u32 bufCapacity, u32 pos, u32 n, const u8 *src, u32 srcLen);

 private:
  // Makes room for n more bytes behind the content (growth rule of append).
  void growFor(u32 n);
  void adoptZeroed(u32 capacity);
  void wipeAndFree();

  u32 length_ = 0;
  u32 capacity_ = 0;
  u8 *buffer_ = nullptr;
};

ByteString operator+(const char *text, const ByteString &s);

}  // namespace vemora
