// The Fat token layer over a shared block another process could have written and over the card's answers:
// the input's first bytes become the block's caches (information file, container records, cache flags) and
// its record area (key-pair flags), the rest the card's answers, one per command. Listing, finding and
// reading containers, their certificates, public keys and key usage, and listing objects must end with a
// result code whatever the block and the card claim.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fuzz/fat/table_header.h"
#include "fuzz/support/answer_stream.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_context.h"
#include "token/fat/fat_token_files.h"
#include "token/funclist/container_info.h"

namespace {

namespace shm = qe::fat::shm;
using fuzz_support::AnswerStream;
using fuzz_support::CurrentAnswers;

constexpr u32 kSlot = 3;
constexpr size_t kCacheBytes = shm::kLoadedBlocks - shm::kCacheFlags, kRecordBytes = 256;
const u32 kStatus[] = {0, 0, 0, 0, 0, DRV_CARD_SW | 0x6A82, DRV_CARD_SW | 0x6983, DRV_CARD_SW | 0x6A80,
                       DRV_ERR_DEVICE_GONE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<u8> header = fuzz_support::FatTableHeader();
  BlkFatLayoutTag layout;
  if (qe::fat::LayoutFromHeader(header.data(), &layout) != 0) __builtin_trap();
  std::vector<u8> block(layout.total, 0);
  const size_t cache = size < kCacheBytes ? size : kCacheBytes;
  std::memcpy(block.data() + shm::kCacheFlags, data, cache);
  const size_t records = size - cache < kRecordBytes ? size - cache : kRecordBytes;
  std::memcpy(block.data() + shm::kRecordArea, data + cache, records);
  std::memcpy(block.data() + shm::kHeaderCopy, header.data(), header.size());
  block[shm::kFlags] = shm::kFlagTable;

  if (DrvSet(kSlot, DRV_PARAM_FAT_CONTEXT, nullptr, kFatContextSize) != 0) return 0;
  BlkCosCacheTag cos{};
  cos.flags = 1;
  cos.maxAnswer = cos.maxCommand = 1024;
  cos.version = 0x0205;
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, &cos, sizeof cos);
  BlkFatInfoTag *ctx = nullptr;
  if (fatGetInfo(kSlot, &ctx) == 0) {
    ctx->slot = kSlot, ctx->version = 0x0205;
    ctx->block = block.data(), ctx->blockSize = layout.total;
    ctx->hasTable = 1, ctx->layout = layout;
    AnswerStream answers(data + cache + records, size - cache - records, kStatus, sizeof kStatus / sizeof kStatus[0],
                         DRV_ERR_DEVICE_GONE);
    CurrentAnswers() = &answers;
    qe::fat::SetApduExchangeForTesting(fuzz_support::StreamExchange);
    u32 indices[16], count = 16, cnt = 0;
    FatCntList(kSlot, 0, indices, &count);
    char names[1024];
    u32 namesLen = sizeof names;
    FatCntListName(kSlot, 0, names, &namesLen);
    FatCntFind(kSlot, 0, "container", &cnt);
    static u8 out[8192];
    for (u32 c = 1; c <= 8; ++c) {
      BlkCntInfoTag info;
      FatCntGetInfo(kSlot, 0, c, &info);
      for (u32 spec = 1; spec <= 2; ++spec) {
        u32 len = sizeof out, usage = 0;
        FatCntReadCert(kSlot, 0, c, spec, out, &len);
        BlkAsymKeyTag key;
        FatCntReadPubKey(kSlot, 0, c, spec, &key);
        FatCntReadKeyUsage(kSlot, 0, c, spec, &usage);
      }
    }
    u32 ids[64], idCount = 64;
    FatObjectList(kSlot, 0, 0, ids, &idCount);
    qe::fat::SetApduExchangeForTesting(nullptr);
    CurrentAnswers() = nullptr;
    ctx->block = nullptr, ctx->blockSize = 0;
  }
  for (u32 id : {DRV_PARAM_FAT_CONTEXT, DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
  return 0;
}
