// One PKCS#11 object of the provider as a set of attributes: class defaults, the byte form the on-card
// object store keeps ([type u32][length u32][value] records), the attributes that form leaves out, the
// vendor attributes that tie keys to the token, and storing on and removing from the token.
#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <vector>

#include "karnelo/Bin/LGN30/lgnhelper.h"
#include "karnelo/Bin/krn_types.h"

namespace Tokra {

inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKRA_KEY_NUMBER = 0x80000002;
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKRA_LINK_SET = 0x80000003;
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKRA_LINK_DIGEST = 0x80000004;
inline constexpr u32 LINK_DIGEST_MAX = 256;
inline constexpr CK_ULONG OBJECT_CLASS_NONE = 255;

// One record of the byte form, parsed in place: the value points into the record, except the class, whose
// 32-bit number is widened into the record's own 8-byte cell.
class CP11ObjectAttribute {
 public:
  CK_ATTRIBUTE attribute{};
  u8 cell[8] = {};
  // Parses the record at *cursor and advances; false (remaining set to all ones for a header cut short) when
  // the record does not fit the remaining bytes.
  bool Create(const u8** cursor, u64* remaining);
  // Writes one record (null out: only its length).
  static void GetBytes(const CK_ATTRIBUTE& attribute, u8* out, u32* length);
};

class CP11ObjectNode : public LGN::CSmartObject {
 public:
  CK_SLOT_ID slot = 0;
  u64 tokenIndex = 0;  // 1 to 46 when stored on the token
  u64 session = 0;
  u32 loadedTypes = 0;

  void CreateFromTLV(CK_SLOT_ID slotId, u64 index, const u8* bytes, u32 length);
  void CreateFromAttr(CK_SLOT_ID slotId, u64 sessionValue, const CK_ATTRIBUTE* templ, CK_ULONG count);
  void SetAttribute(const CK_ATTRIBUTE* templ, CK_ULONG count, bool replace);
  void SetDefalutAttribute();
  void SetDefalutCertAttribute();
  // PKCS#11 filling: a missing type gets length -1 (0xE0110059), a value that does not fit its buffer its
  // real length (0xE0110055); every entry is processed; the first code is returned.
  CK_RV GetAttribute(CK_ATTRIBUTE* templ, CK_ULONG count) const;
  // The value length; the value is copied when buffer is given (too small raises 0xE0110055). Missing:
  // raises 0xE0110059 when mustExist, else answers all ones.
  u64 GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, u64 capacity, bool mustExist) const;
  // The value, empty when missing (raises 0xE0110059 when mustExist).
  std::vector<u8> GetValue(CK_ATTRIBUTE_TYPE type, bool mustExist = false) const;
  bool Has(CK_ATTRIBUTE_TYPE type) const { return m_values.count(type) != 0; }
  u8 GetValue_Byte(CK_ATTRIBUTE_TYPE type, u8 fallback) const;
  // The 8-byte value; the fallback when missing or not 8 bytes long.
  CK_ULONG GetValue_ULong(CK_ATTRIBUTE_TYPE type, u8 fallback) const;
  void SetValue(CK_ATTRIBUTE_TYPE type, const void* data, u64 length, bool replace);
  void RemoveAttribute(const CK_ATTRIBUTE* templ, CK_ULONG count);
  bool Find(const CK_ATTRIBUTE* templ, CK_ULONG count) const;
  CK_ULONG GetClass() const;
  bool IsToken() const { return GetValue_Byte(CKA_TOKEN, 0) != 0; }
  bool IsPrivate() const { return GetValue_Byte(CKA_PRIVATE, 0) != 0; }
  u64 GetSize() const;
  std::vector<u8> GetBytesFilter() const;
  // Stores the object in the slot's object store (private objects in region 1), recording its key-pair slot.
  void WriteToToken();
  // Removes it (a private key's token key first, after the button).
  u32 DeleteFromToken();
  // Types present, ascending.
  std::vector<CK_ATTRIBUTE_TYPE> Types() const;
  // Traces every attribute (type, length and a hex dump of the value) in the token trace at level 5; the
  // values of secret attributes are withheld. Answers true.
  bool DebugTemplate() const;

 private:
  std::map<CK_ATTRIBUTE_TYPE, std::vector<u8>> m_values;
};

using ObjectPtr = LGN::CSmartPtr<CP11ObjectNode>;

// A new object with one reference held by the pointer.
ObjectPtr NewObject();

}  // namespace Tokra
