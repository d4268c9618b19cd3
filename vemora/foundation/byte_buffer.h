// A byte buffer of fixed capacity chosen when it is made: it never grows, refuses appends that do not fit,
// and wipes its memory when cleared or destroyed. Results of the hash, random and cipher wrappers go into
// one that the caller has sized.
#pragma once

#include "vemora/foundation/byte_string.h"
#include "vemora/vm_types.h"

namespace vemora {

class ByteBuffer {
 public:
  static constexpr u32 kDefaultCapacity = 5120;

  ByteBuffer();
  explicit ByteBuffer(u32 n);
  ByteBuffer(const ByteBuffer &other);
  virtual ~ByteBuffer();

  int append(const u8 *data, u32 n);
  int append(const ByteString &s);
  u8 *data() { return buffer_; }
  const u8 *data() const { return buffer_; }
  u32 length() const { return length_; }
  u32 maxLength() const { return capacity_ - 1; }

  void clear();
  bool isEmpty() const { return length_ == 0; }
  // Copy the other's content when it fits; false (and nothing changed) when it does not. The assignment
  // operators do the same and drop a copy that does not fit, so callers that care use these.
  bool assign(const ByteBuffer &other);
  bool assign(const ByteString &s);
  ByteBuffer &operator=(const ByteBuffer &other);
  ByteBuffer &operator=(const ByteString &s);
  // Throws an int with value 1 for an index that is not below the length.
  u8 operator[](u32 i) const;
  ByteString toByteString() const;

 private:
  u32 length_ = 0;
  u32 capacity_ = 0;
  u8 *buffer_ = nullptr;
};

}  // namespace vemora
