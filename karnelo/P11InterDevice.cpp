// The outside module's slots, token information, slot events and PKCS#7 packaging, and what the client asks of
// the key library's own provider about a device.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "karnelo/P11Inter.h"
#include "karnelo/P11Token.h"

namespace Tokra {

u32 CP11Inter::GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(m_list->C_GetTokenInfo(slot, info));
}

u32 CP11Inter::WaitforSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return static_cast<u32>(m_list->C_WaitForSlotEvent(flags, slot, nullptr));
}

u32 CP11Inter::PackageP7(const u8* data, u32 length, u8* out, u32* outLength) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (outLength == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  if (m_vendor.package == nullptr || m_vendor.convert == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  u8* in = const_cast<u8*>(data);
  CK_ULONG answered = 0;
  const CK_RV sized = m_vendor.package(m_session, in, length, nullptr, &answered);
  u32 size = 0;
  if (CK_RV rv = P11HandOut(sized, true, 0, answered, &size); rv != CKR_OK) return static_cast<u32>(rv);
  // The packing wraps the data in signatures and certificates: a size beyond that is not believed.
  const u64 believable = u64{length} + P11_PACKAGE_SLACK;
  try {
    // A packing that grew since its size was asked is packed once more into the size it names now; one that
    // grows again is not chased further.
    std::vector<u8> packed;
    for (int attempt = 0;; ++attempt) {
      if (size > believable) return CKR_GENERAL_ERROR;
      packed.assign(std::max<u32>(size, 1), 0);  // never a null buffer, which would ask for the size again
      CK_ULONG made = size;
      const CK_RV packing = m_vendor.package(m_session, in, length, packed.data(), &made);
      u32 needed = 0;
      const CK_RV rv = P11HandOut(packing, false, size, made, &needed);
      if (rv == CKR_OK) {
        size = needed;
        break;
      }
      if (rv != CKR_BUFFER_TOO_SMALL) return static_cast<u32>(rv);
      if (attempt > 0) return CKR_GENERAL_ERROR;
      size = needed;
    }
    const bool query = out == nullptr;
    const CK_ULONG room = query ? 0 : *outLength;
    CK_ULONG converted = room;
    const CK_RV rv = m_vendor.convert(packed.data(), size, out, &converted);
    return static_cast<u32>(P11HandOut(rv, query, room, converted, outLength));
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
}

u32 CP11Inter::GetDeviceInfo(CK_SLOT_ID slot, S_DEV_CONFIG* config) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  return P11_TOKEN_GetTokenInfo(slot, nullptr, config);
}

u32 CP11Inter::GetEncodeType(CK_SLOT_ID slot, u32* value) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  if (value == nullptr) return CKR_ARGUMENTS_BAD;
  u8 type = 0;  // the parameter is one byte
  const u32 rv = P11_TOKEN_ManTokenParam(slot, P11_ENCODE_TYPE_PARAM, &type);
  if (rv == 0) *value = type;
  return rv;
}

u32 CP11Inter::HipVerifyPin(CK_SLOT_ID slot) {
  if (m_list == nullptr) return CKR_GENERAL_ERROR;
  S_DEV_CONFIG config{};
  if (u32 rv = P11_TOKEN_GetTokenInfo(slot, nullptr, &config); rv != 0) return rv;
  if (!config.ModelIs("4725")) return P11_HIP_NOT_SUPPORTED;
  return P11_TOKEN_ManTokenParam(slot, P11_HIP_VERIFY_PARAM, nullptr);
}

}  // namespace Tokra
