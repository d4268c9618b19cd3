// The outside module's slots, token information, slot events and PKCS#7 packaging, and what the client asks of
// the key library's own provider about a device.
#include <cstring>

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
  // The vendor's list goes on right after the standard one.
  P11VendorFunctions vendor{};
  std::memcpy(&vendor, reinterpret_cast<const u8*>(m_list) + sizeof(CK_FUNCTION_LIST), sizeof vendor);
  if (vendor.package == nullptr || vendor.convert == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  u8* in = const_cast<u8*>(data);
  CK_ULONG packedLength = 0;
  if (CK_RV rv = vendor.package(m_session, in, length, nullptr, &packedLength); rv != CKR_OK)
    return static_cast<u32>(rv);
  std::vector<u8> packed(packedLength);
  if (CK_RV rv = vendor.package(m_session, in, length, packed.data(), &packedLength); rv != CKR_OK)
    return static_cast<u32>(rv);
  if (packedLength > packed.size()) return CKR_GENERAL_ERROR;  // a module that overran the room it was given
  CK_ULONG converted = *outLength;
  const CK_RV rv = vendor.convert(packed.data(), packedLength, out, &converted);
  if (converted > UINT32_MAX) return CKR_GENERAL_ERROR;
  *outLength = static_cast<u32>(converted);
  return static_cast<u32>(rv);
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
