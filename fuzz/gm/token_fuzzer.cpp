// The GM token layer over a shared block another process could have written and over the card's answers:
// the input's first bytes become the block's token information, application records and container records,
// the rest the card's answers, one per command. Opening an application, listing, finding and reading
// containers (their certificates and public keys read again where a record is unread), files and objects (by
// the sizes the card and the records claim) must end with a result code whatever the block and the card claim.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fuzz/support/answer_stream.h"
#include "token/common/cos_exchange.h"
#include "token/driver/drv_api.h"
#include "token/funclist/container_info.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_context.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_files.h"
#include "token/gm/gm_keys.h"
#include "token/gm/gm_objects.h"
#include "token/gm/gm_token_info.h"

namespace {

namespace shm = qe::gm::shm;
using fuzz_support::AnswerStream;
using fuzz_support::CurrentAnswers;

constexpr u32 kSlot = 6;
// Parts of the block the input fills: token information, application records, container records.
struct Part {
  u32 offset, size;
};
constexpr Part kParts[] = {
    {shm::kTokenInfo, shm::kApps - shm::kTokenInfo}, {shm::kApps, 2048}, {shm::kContainers, 4096}};
const u32 kStatus[] = {0, 0, 0, 0, 0, DRV_CARD_SW | 0x6A88, DRV_CARD_SW | 0x6A82, DRV_CARD_SW | 0x6A86,
                       DRV_ERR_DEVICE_GONE};

// One object read as the back end reads it: its size, then the object into a room of exactly that size (at
// most the fuzzer's room). A read that answers success must not claim more than the room.
void ReadObject(u32 app, u32 id) {
  static u8 room[8192];
  u32 size = 0;
  if (GMObjectRead(kSlot, app, id, nullptr, &size) != 0) return;
  u32 len = size < sizeof room ? size : sizeof room;
  const u32 given = len;
  if (GMObjectRead(kSlot, app, id, room, &len) == 0 && len > given) __builtin_trap();
}

void Operations() {
  static u8 out[8192];
  char names[1024];
  u32 len = sizeof names, app = 0, cnt = 0, handle = 0;
  GMAppEnum(kSlot, names, &len);
  if (GMAppOpen(kSlot, "APP", &app) != 0) app = 0;
  static u8 info[512];
  GMAppGetInfo(kSlot, app, info);
  u32 indices[16], count = 16;
  if (GMCntList(kSlot, app, indices, &count) != 0) count = 0;
  len = sizeof names;
  GMCntListName(kSlot, app, names, &len);
  // The containers by the indices the family hands out: the listed ones and the one found by name.
  std::vector<u32> targets(indices, indices + (count < 4 ? count : 4));
  if (GMCntFind(kSlot, app, "container", &cnt) == 0) targets.push_back(cnt);
  for (u32 c : targets) {
    BlkCntInfoTag cntInfo;
    GMCntGetInfo(kSlot, app, c, &cntInfo);
    for (u32 spec = 1; spec <= 2; ++spec) {
      u32 outLen = sizeof out;
      GMCntReadCert(kSlot, app, c, spec, out, &outLen);
      BlkAsymKeyTag key;
      GMCntReadPubKey(kSlot, app, c, spec, &key);
      // The container's objects, read by the sizes its record claims, within the room given.
      u32 objectIds[3] = {};
      if (GMObjectGetKeyPairId(kSlot, app, c, spec, &objectIds[0], &objectIds[1], &objectIds[2]) == 0)
        for (u32 id : objectIds) ReadObject(app, id);
    }
  }
  if (GMFileFindEx(kSlot, app, "file", &handle) == 0) {
    len = sizeof names;
    GMFileGetName(kSlot, app, handle, names, &len);
    GMFileRead(kSlot, app, handle, out, 0, sizeof out);
    GMFileRead(kSlot, app, handle, out, 0xFFFFFF00u, 0x200);  // an offset the length would wrap past
  }
  u32 ids[64], idCount = 64;
  if (GMObjectList(kSlot, app, 0, ids, &idCount) == 0)
    for (u32 i = 0; i < idCount && i < 4; ++i) ReadObject(app, ids[i]);
  GMAppClose(kSlot, app);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::vector<u8> block(shm::kBlockSize);
  std::memset(block.data(), 0, block.size());
  size_t used = 0;
  for (const Part &p : kParts) {
    const size_t n = size - used < p.size ? size - used : p.size;
    std::memcpy(block.data() + p.offset, data + used, n);
    used += n;
  }
  // The header as this library writes it: GM, this slot, token information present.
  block[shm::kTokenType] = 2, block[shm::kSlot] = kSlot, block[shm::kInfoFlags] = shm::kInfoValid;

  if (DrvSet(kSlot, DRV_PARAM_GM_CONTEXT, nullptr, sizeof(BlkGMTokenMngInfoTag)) != 0) return 0;
  BlkGMDevInfoTag device{};
  device.maxCommandData = 2048;
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, &device, sizeof device);
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (gmGetInfo(kSlot, &ctx) == 0 && gmReInitListForMngInfo(ctx) == 0) {
    ctx->slot = kSlot;
    ctx->block = block.data(), ctx->blockSize = shm::kBlockSize, ctx->secondArea = block.data() + shm::kSecondArea;
    AnswerStream answers(data + used, size - used, kStatus, sizeof kStatus / sizeof kStatus[0], DRV_ERR_DEVICE_GONE);
    CurrentAnswers() = &answers;
    qe::cos::SetApduExchangeForTesting(fuzz_support::StreamExchange);
    Operations();
    gmDisconnect(ctx, 1);
    qe::cos::SetApduExchangeForTesting(nullptr);
    CurrentAnswers() = nullptr;
  }
  for (u32 id : {DRV_PARAM_GM_CONTEXT, DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
  return 0;
}
