/*
 * Holds bytes in one heap block whose size is fixed at construction, with one byte more than the
 * usable length so that a zero can follow the content. Appends and assignments check the room
 * first and leave the content as it was when the new bytes do not fit. Since length_ stays at or
 * below capacity_ - 1, the room calculation cannot wrap.
 */
#include "vemora/foundation/byte_buffer.h"

#include <cstring>
#include <stdexcept>

#include "vemora/foundation/wipe.h"

namespace vemora {

ByteBuffer::ByteBuffer() : ByteBuffer(0) {}

ByteBuffer::ByteBuffer(u32 n) {
  if (n == 0xFFFFFFFFu) throw std::length_error("ByteBuffer capacity");
  // A request for 16 allocates 17 and allows 16 content bytes; a request for 0 gives 5120 and
  // allows 5119.
  capacity_ = n == 0 ? kDefaultCapacity : n + 1;
  buffer_ = new u8[capacity_]();
}

ByteBuffer::ByteBuffer(const ByteBuffer &other) : length_(other.length_), capacity_(other.capacity_) {
  buffer_ = new u8[capacity_]();
  std::memcpy(buffer_, other.buffer_, length_);
}

ByteBuffer::~ByteBuffer() {
  wipeMemory(buffer_, capacity_);
  delete[] buffer_;
  buffer_ = nullptr;
  length_ = capacity_ = 0;
}

int ByteBuffer::append(const u8 *data, u32 n) {
  if (!data || n == 0 || n > capacity_ - 1 - length_) return 0;
  // The source may overlap this buffer, hence memmove.
  std::memmove(buffer_ + length_, data, n);
  length_ += n;
  std::memset(buffer_ + length_, 0, capacity_ - length_);
  return 1;
}

int ByteBuffer::append(const ByteString &s) { return append(s.data(), s.length()); }

void ByteBuffer::clear() {
  wipeMemory(buffer_, capacity_);
  length_ = 0;
}

bool ByteBuffer::assign(const ByteBuffer &other) {
  if (this == &other) return true;
  if (other.length_ > capacity_ - 1) return false;
  wipeMemory(buffer_, capacity_);
  std::memcpy(buffer_, other.buffer_, other.length_);
  length_ = other.length_;
  return true;
}

bool ByteBuffer::assign(const ByteString &s) {
  if (s.length() > maxLength()) return false;
  clear();
  // Returns 0 for an empty s, which is still a successful assignment, so the result is not passed
  // on.
  append(s);
  return true;
}

ByteBuffer &ByteBuffer::operator=(const ByteBuffer &other) {
  assign(other);
  return *this;
}

ByteBuffer &ByteBuffer::operator=(const ByteString &s) {
  assign(s);
  return *this;
}

u8 ByteBuffer::operator[](u32 i) const {
  if (i >= length_) throw 1;
  return buffer_[i];
}

ByteString ByteBuffer::toByteString() const { return ByteString(buffer_, length_); }

}  // namespace vemora
