// Finder for tag-length-value items: [tag u32 little-endian][length u32 little-endian][value], back to back.
#pragma once

#include "karnelo/Bin/LGN30/lgnbuffer.h"

namespace LGN {

struct TLVITEM {
  Tokra::u32 tag;
  Tokra::u32 length;
  const unsigned char* value;  // inside the finder's copy of the parsed bytes
};

class CTLVFinderT {
 public:
  CTLVFinderT() = default;
  // Parses the bytes; raises 0x8007000D when they are not a well-formed item list.
  explicit CTLVFinderT(const CByteBuffer& bytes);
  CTLVFinderT(const unsigned char* data, int length);

  // Replaces the items; false for an empty or malformed buffer (then no items).
  bool TryParse(const unsigned char* data, int length);

  int GetCount() const { return m_items.GetLength(); }
  const TLVITEM& GetAt(int i) const { return m_items[i]; }
  const TLVITEM* Find(Tokra::u32 tag) const;

 private:
  CByteBuffer m_bytes;
  CSimpleBufferT<TLVITEM> m_items;
};

}  // namespace LGN
