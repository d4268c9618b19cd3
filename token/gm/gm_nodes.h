// Items of the three per-process lists of the GM context: open files, session keys and multi-part SM2
// encryptions, with the compare callbacks the lists are made with. Each item is a plain record that the
// list copies in on add.
#pragma once

#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_types.h"

#pragma pack(push, 1)
// A file of an application known to this process, found by name or by its handle.
struct BlkGMFileNodeTag {
  u32 handle;        // (application index << 20) | random 16-bit value
  char name[33];
  char appName[33];
  u32 size;
  u32 readRights;
  u32 writeRights;
};
#pragma pack(pop)
static_assert(sizeof(BlkGMFileNodeTag) == 82);

// A session key the card holds for a container, with the cipher stream that runs on it.
struct BlkGMSKeyNodeTag {
  u32 keyId;         // the card's key id
  u32 cnt;           // container index
  u32 app;           // application index
  u32 mac;           // 1: the stream computes a MAC
  u32 encrypt;       // 1 encrypt, 0 decrypt
  u32 alg;           // symmetric algorithm id
  u32 padding;       // 1 PKCS#5
  u32 pendingLen;    // bytes held back for the next piece or the final step
  u8 pending[128];
  u32 running;       // 1 between an operation's init and its final step
  u32 reserved;
};
static_assert(sizeof(BlkGMSKeyNodeTag) == 168);

// The state of one multi-part SM2 encryption to one key of a container.
struct BlkGMSm2CtxNodeTag {
  u32 app;
  u32 cnt;
  u32 keySpec;
  BlkSm2EncStateTag state;
  u8 reserved[288 - 12 - sizeof(BlkSm2EncStateTag)];
};
static_assert(sizeof(BlkGMSm2CtxNodeTag) == 288);

// Copy-in callbacks of the three lists: a copy of the item in a new allocation of the record's size (null
// when out of memory or without an item), all made by GMTokenNewNode. GMTokenFreeNode frees a stored item
// and answers 0, after wiping it whole: session-key nodes hold stream bytes not yet sent and SM2 contexts the
// point of an unfinished encryption.
QE_API void *GMTokenNewNode(void *item, u32 size);
QE_API void *GMFileNewNode(void *item);
QE_API void *GMSymmKeyNewNode(void *item);
QE_API void *GMSm2CtxNewNode(void *item);
QE_API u32 GMTokenFreeNode(void *stored);

// Compare callbacks (0 = match). A file matches by application name and then by name, or by handle when the
// stored name is empty or the key's is longer than a name can be. A session key matches by key id, container
// and application; an SM2 context by application, container and key spec (each key of a container has its
// own state, so encryptions to the two keys cannot mix).
QE_API int GMFileCmpNode(void *stored, void *key);
QE_API int GMSymmKeyCmpNode(void *stored, void *key);
QE_API int GMSymmKeyNodeCmpAppAndCntIndex(void *stored, void *key);
QE_API int GMSm2CtxCmpNode(void *stored, void *key);
// Compare callbacks of an application's clean-up: a file of the key's application name, a session key or an
// SM2 context of the key's application index.
QE_API int GMFileDeleteNodeCmpAppName(void *stored, void *key);
QE_API int GMSymmKeyDeleteNodeCmpAppIndex(void *stored, void *key);
QE_API int GMSm2CtxDeleteNodeCmpAppIndex(void *stored, void *key);

namespace qe::gm {
// Zero-fills every byte of a node made by GMTokenNewNode (nothing for null).
void WipeNode(void *stored);
}  // namespace qe::gm
