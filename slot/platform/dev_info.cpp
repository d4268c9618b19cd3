// Fat hook 19: the device information shown with a confirmation on the token's behalf, as a list of
// elements {u16 tag, u16 length, value} in the machine's byte order: media id (1), label (2), the user PIN's
// tries left (3), the token's feature word (8), and whether the user PIN must still be changed (7).
#include <cstring>

#include "common/asn1/qe_tlv.h"
#include "common/runtime/qe_result.h"
#include "slot/lib/slot_record.h"
#include "slot/platform/cust_fun_slot.h"
#include "token/common/token_records.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_token.h"

namespace {

constexpr u32 kHeaderSize = 4;
constexpr u32 kPinMustChange = 0x00080000;

// Header reader for the TLV codec; it returns the header's size, or 0 when the data holds no
// acceptable element. Elements are flat, so none is reported as constructed.
u32 ReadHeader(const u8 *data, u32 avail, u32 *tag, u32 *valueLen, EnBool *constructed) {
  if (avail < kHeaderSize + 1) return 0;
  u16 t, n;
  std::memcpy(&t, data, 2);
  std::memcpy(&n, data + 2, 2);
  // The check above leaves avail at 5 or more, so the subtraction cannot wrap; with 10 bytes
  // available a length of 6 fits and 7 is refused.
  if (n > avail - kHeaderSize) return 0;
  *tag = t;
  *valueLen = n;
  *constructed = QE_FALSE;
  return kHeaderSize;
}

// Serves as the codec's writer for both header halves. With a null out it only reports the two
// bytes needed.
u32 WriteU16(u32 value, u8 *out) {
  const u16 v = static_cast<u16>(value);
  if (out != nullptr) std::memcpy(out, &v, 2);
  return 2;
}

bool ShowsDeviceInfo(u32 kind) { return kind == 1 || kind == 2 || (kind >= 4 && kind <= 8); }

// Reduces the flag bit to 0 or 1, so the element carries a plain yes or no instead of the bit's
// own value.
u32 PinMustChange(u32 slot, u32 *value) {
  BlkTokenInfoTag info;
  if (u32 rc = qe::slot::ReadTokenInfo(slot, &info); rc != 0) return rc;
  *value = (info.flags & kPinMustChange) != 0 ? 1 : 0;
  return 0;
}

// The elements in their order; each value is read from the token.
class DeviceInfoList {
 public:
  // Frees the nodes before the codec they were created with. The codec is still null if Start was
  // never called.
  ~DeviceInfoList() {
    QeTlvTreeFree(&first_);
    if (codec_ != nullptr) QeTlvDeinit(codec_);
  }
  // Must succeed before Add or Flat, which both hand codec_ on.
  u32 Start() { return QeTlvInit(ReadHeader, WriteU16, WriteU16, &codec_); }
  u32 Add(u32 tag, const void *value, u32 len) {
    BlkTlvNodeTag *node = nullptr;
    if (u32 rc = QeTlvNewOneNode2(codec_, tag, len, static_cast<const u8 *>(value), &node); rc != 0) return rc;
    if (first_ == nullptr) {
      first_ = node;
      return 0;
    }
    // The first node anchors the list and later ones are linked to it as siblings. A node that
    // could not be linked is out of the destructor's reach, so it is freed here.
    if (u32 rc = QeTlvTreeAddSibling(codec_, first_, node); rc != 0) {
      QeTlvTreeFree(&node);
      return rc;
    }
    return 0;
  }
  u32 Flat(u8 *out, u32 *len) { return QeTlvTreeFlat(codec_, first_, out, len); }

 private:
  BlkTlvCodecTag *codec_ = nullptr;
  BlkTlvNodeTag *first_ = nullptr;
};

// The order of the Add calls sets the order of the elements: 1, 2, 3, 8, 7. The first failure ends
// the build.
u32 Build(u32 slot, DeviceInfoList &list) {
  if (u32 rc = list.Start(); rc != 0) return rc;
  u8 mediaId[32];
  u32 mediaLen = sizeof mediaId;
  if (u32 rc = PlatformCosGetMediaId(slot, mediaId, &mediaLen); rc != 0) return rc;
  // The length is capped at the buffer, so a reported length above 32 cannot make Add read past
  // mediaId.
  if (u32 rc = list.Add(1, mediaId, mediaLen < sizeof mediaId ? mediaLen : sizeof mediaId); rc != 0) return rc;
  char label[64];
  u32 labelLen = sizeof label;
  if (u32 rc = PlatformGetTokenName(slot, label, &labelLen); rc != 0) return rc;
  if (u32 rc = list.Add(2, label, labelLen < sizeof label ? labelLen : sizeof label); rc != 0) return rc;
  u32 maximum = 0, left = 0, state = 0;
  if (u32 rc = PlatformGetPinInfo(slot, 1, &maximum, &left, &state); rc != 0) return rc;
  if (u32 rc = list.Add(3, &left, 4); rc != 0) return rc;
  BlkTokenFeatureTag feature{};
  if (u32 rc = PlatformGetTokenFeature(slot, &feature); rc != 0) return rc;
  if (u32 rc = list.Add(8, &feature.featureWord, 4); rc != 0) return rc;
  u32 mustChange = 0;
  if (u32 rc = PinMustChange(slot, &mustChange); rc != 0) return rc;
  return list.Add(7, &mustChange, 4);
}

}  // namespace

QE_API u32 FatCustSetUiDevInfo(u32 slot, u32, u32 kind, u8 *out, u16 *len) {
  if (len == nullptr) return QE_ERR_INVALID_PARAM;
  if (!ShowsDeviceInfo(kind)) {
    *len = 0;
    return 0;
  }
  DeviceInfoList list;
  if (u32 rc = Build(slot, list); rc != 0) return rc;
  u32 size = 0;
  // The first pass has no output and yields only the size, which is all a caller with a null out
  // receives.
  if (u32 rc = list.Flat(nullptr, &size); rc != 0) return rc;
  if (out != nullptr) {
    // *len still holds the caller's room here and stays unchanged on this error; it is overwritten
    // only after the list has been written.
    if (size > *len) return QE_ERR_NO_MEMORY;
    if (u32 rc = list.Flat(out, &size); rc != 0) return rc;
  }
  *len = static_cast<u16>(size);
  return 0;
}
