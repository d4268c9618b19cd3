// Outside BER (certificates, PFX files, envelopes): parse into a tree, write it back, read every string.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/asn1/qe_ber.h"
#include "common/runtime/qe_result.h"

namespace {

// Siblings are walked by the loop and children by recursion, so stack depth follows the nesting of
// the input, not the number of nodes.
void Visit(const BlkBerNodeTag *node) {
  for (; node != nullptr; node = node->next) {
    u32 size = 0;
    // The null buffer makes this a size query; the second call then gets a buffer of just that
    // size.
    if (QeBerCopySTRING(node, 2, nullptr, &size) == QE_OK) {
      std::vector<u8> text(size);
      QeBerCopySTRING(node, 2, text.data(), &size);
    }
    u32 value;
    QeBerGetInteger(node, &value);
    Visit(node->child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  BlkBerNodeTag *root = nullptr;
  if (QeBerTreeDeflat(data, static_cast<u32>(size), &root) != QE_OK) return 0;
  u32 len = 0;
  if (QeBerTreeFlat(root, nullptr, &len) == QE_OK) {
    std::vector<u8> out(len);
    if (QeBerTreeFlat(root, out.data(), &len) == QE_OK) {
      BlkBerNodeTag *again = nullptr;
      // Bytes the library wrote itself must parse again into an equal tree (compare result 1);
      // anything else traps.
      if (QeBerTreeDeflat(out.data(), len, &again) != QE_OK || QeBerTreeCompare(root, again) != 1) __builtin_trap();
      QeBerTreeFree(again);
    }
  }
  Visit(root);
  QeBerTreeFree(root);
  return 0;
}
