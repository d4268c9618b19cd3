/*
 * Splits a byte buffer into tag-length-value items and looks them up by tag. TryParse copies the
 * input first, and the items point into that copy, so they do not depend on the caller's buffer
 * but end with the next TryParse.
 */
#include "karnelo/Bin/LGN30/lgntlv.h"

namespace LGN {

namespace {
Tokra::u32 ReadU32Le(const unsigned char* p) {
  // The top byte is widened before the shift, since 0x80 << 24 does not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<Tokra::u32>(p[3]) << 24);
}
}  // namespace

CTLVFinderT::CTLVFinderT(const CByteBuffer& bytes) {
  if (!TryParse(bytes.GetData(), bytes.GetLength())) ThrowLgnException(Tokra::LGN_E_INVALID_DATA);
}

CTLVFinderT::CTLVFinderT(const unsigned char* data, int length) {
  if (!TryParse(data, length)) ThrowLgnException(Tokra::LGN_E_INVALID_DATA);
}

bool CTLVFinderT::TryParse(const unsigned char* data, int length) {
  m_items.Empty();
  m_bytes.Empty();
  if (data == nullptr || length <= 0) return false;
  m_bytes.SetCBuffer(data, length);
  const unsigned char* base = m_bytes.GetData();
  const size_t total = static_cast<size_t>(length);
  size_t p = 0;
  while (p < total) {
    if (total - p < 8) break;
    const Tokra::u32 tag = ReadU32Le(base + p);
    const Tokra::u32 len = ReadU32Le(base + p + 4);
    // Written as a subtraction so that a huge length cannot wrap. A break leaves p short of total,
    // which rejects the whole buffer below.
    if (len > total - (p + 8)) break;
    TLVITEM item{tag, len, base + p + 8};
    m_items.Append(&item, 1);
    p += 8 + static_cast<size_t>(len);
  }
  if (p != total) {
    m_items.Empty();
    m_bytes.Empty();
    return false;
  }
  return true;
}

// With duplicate tags the first item wins.
const TLVITEM* CTLVFinderT::Find(Tokra::u32 tag) const {
  for (int i = 0; i < m_items.GetLength(); ++i) {
    if (m_items[i].tag == tag) return &m_items[i];
  }
  return nullptr;
}

}  // namespace LGN
