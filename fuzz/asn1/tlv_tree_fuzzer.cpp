// TLV trees read back from shared memory or device records: parse with the standard codec, edit, write.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/asn1/qe_tlv.h"
#include "common/runtime/qe_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  // The codec is created on the first run only and shared by all later ones, so no run may free
  // it.
  static BlkTlvCodecTag *codec = [] {
    BlkTlvCodecTag *c = nullptr;
    QeTlvInit(nullptr, nullptr, nullptr, &c);
    return c;
  }();
  BlkTlvNodeTag *root = nullptr;
  if (QeTlvTreeDeflat(codec, data, static_cast<u32>(size), &root) != QE_OK || root == nullptr) return 0;
  u32 len = 0;
  QeTlvTreeFlat(codec, root, nullptr, &len);
  std::vector<u8> out(len);
  // The size query has just set len, so writing into a buffer of that size has no excuse to fail.
  if (QeTlvTreeFlat(codec, root, out.data(), &len) != QE_OK) __builtin_trap();
  BlkTlvNodeTag *again = nullptr;
  if (QeTlvTreeDeflat(codec, out.data(), len, &again) != QE_OK || QeTlvTreeCompare(root, again) != 1) __builtin_trap();
  QeTlvTreeFree(&again);
  // Editing waits until the round trip has been compared, because the deletion changes root; the
  // size query after it walks the edited tree.
  if (root->child != nullptr) QeTlvTreeDelChild(codec, root, root->child->tag);
  QeTlvTreeFlat(codec, root, nullptr, &len);
  QeTlvTreeFree(&root);
  return 0;
}
