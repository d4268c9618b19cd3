/*
 * Translates SKF handles and algorithm ids into what the slot layer and the cipher code use. One
 * template serves both node types: it looks the node up, copies the one field asked for and ends
 * through SkfEnd, which also turns the code into the function's result.
 */
#include "slot/eps/eps_handles.h"

#include "common/crypto/qe_symm.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_handles.h"
#include "slot/skf/skf_result.h"

namespace qe::eps {

namespace {

template <class Node>
u32 Parse(const char *name, void *handle, u32 Node::*field, u32 *slotHandle) {
  u32 lockWord = 0;
  std::shared_ptr<Node> node;
  u32 rc = qe::skf::SkfHandleGetInfoEx<Node>(qe::skf::SkfHandleValue(handle), true, &node, &lockWord);
  // A failed lookup leaves *slotHandle unwritten, so callers must test the result first.
  if (rc == 0) *slotHandle = (*node).*field;
  // The SKF lock goes again here: the commands run under the slot layer's own transactions.
  return qe::skf::SkfEnd(name, rc, &lockWord);
}

}  // namespace

u32 ResolveSlotHandle(void *handle, bool container, u32 *slotHandle) {
  if (container) return Parse("HCntParse", handle, &qe::skf::BlkSkfCntNodeTag::slotCnt, slotHandle);
  return Parse("HAppParse", handle, &qe::skf::BlkSkfAppNodeTag::slotApp, slotHandle);
}

u32 BlockSize(u32 algId, u32 *block) {
  u32 qeAlg = 0, keyLen = 0;
  if (u32 rc = qe::skf::SkfAlg2QeAlg(algId, &qeAlg, nullptr); rc != 0) return rc;
  return QeSymmGetInfo(qeAlg, block, &keyLen);
}

}  // namespace qe::eps
