// Connecting a Fat token over the card's answers and over the shared block another process left behind
// (input as fuzz/support/shared_block.h splits it; the size word counts 16-byte units above 1 KB). Flags
// beyond the block's own: 4 its header words are those this library writes, 8 it holds the table's header
// copy and offsets, 16 a reload after the connect keeps the PIN cache. Connect, the reload and the update
// after a format must end with a result code, and the table the token layer keeps must lie inside its mapping.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fuzz/fat/table_header.h"
#include "fuzz/support/answer_stream.h"
#include "fuzz/support/shared_block.h"
#include "token/driver/drv_api.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_context.h"
#include "token/fat/fat_platform_seam.h"

namespace {

namespace shm = qe::fat::shm;
using fuzz_support::Put32;

constexpr u32 kSlot = 4;
const u32 kStatus[] = {0, 0, 0, 0, 0, DRV_CARD_SW | 0x6A82, DRV_CARD_SW | 0x6983, DRV_CARD_SW | 0x6A80,
                       DRV_ERR_DEVICE_GONE};

u32 Product(BlkFatProductCfgTag *out) {
  out->productCode = 0x0004000E;
  out->pinCacheLocation = 2;
  out->userPinMin = 6, out->userPinMax = 16, out->adminPinMin = 6, out->adminPinMax = 16;
  return 0;
}

void LeaveBlock(fuzz_support::SharedBlockBench &bench, const fuzz_support::ConnectInput &in) {
  static const std::vector<u8> header = fuzz_support::FatTableHeader();
  BlkFatLayoutTag l;
  if (qe::fat::LayoutFromHeader(header.data(), &l) != 0) __builtin_trap();
  u32 size = 1024 + in.sizeWord * 16;
  if ((in.flags & 8) != 0 && size < l.total) size = l.total;
  u8 *block = bench.Leave(size, in, shm::kLastAccess);
  if (size < shm::kAreasStart) return;
  if (in.flags & 4)
    Put32(block + shm::kTotalSize, size), Put32(block + shm::kTokenType, 1), Put32(block + shm::kSlot, kSlot);
  if (in.flags & 8) {
    Put32(block + shm::kFlags, shm::kFlagTable);
    std::memcpy(block + shm::kHeaderCopy, header.data(), header.size());
    const u32 offsets[] = {shm::kHeaderCopy, l.bitmap1, l.bitmap2, l.chain, l.region1, l.region2, l.cert, l.end, l.b1, l.b2};
    for (u32 i = 0; i < 10; ++i) Put32(block + shm::kOffHeader + 4 * i, offsets[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_support::SharedBlockBench bench;
  fuzz_support::ConnectInput in;
  if (!fuzz_support::SplitConnectInput(data, size, &in)) return 0;
  if (in.flags & 1) LeaveBlock(bench, in);
  qe::fat::SetProductConfigSource(Product);
  fuzz_support::AnswerStream answers(in.answers, in.answersLen, kStatus, sizeof kStatus / sizeof kStatus[0],
                                     DRV_ERR_DEVICE_GONE);
  fuzz_support::CurrentAnswers() = &answers;
  qe::fat::SetApduExchangeForTesting(fuzz_support::StreamExchange);
  if (fatConnect(kSlot) == 0) {
    BlkFatInfoTag *ctx = nullptr;
    if (fatGetInfo(kSlot, &ctx) != 0 || ctx->block == nullptr) __builtin_trap();
    if (ctx->hasTable && ctx->layout.total > ctx->blockSize) __builtin_trap();
    FatUpdateInfoAfterFormat(kSlot);
    fatReloadTable(ctx, in.flags & 16);
    if (ctx->hasTable && ctx->layout.total > ctx->blockSize) __builtin_trap();
    fatSetEvent(ctx, 0x10);
  }
  fatDisconnect(kSlot);
  bench.Drop();
  qe::fat::SetApduExchangeForTesting(nullptr);
  fuzz_support::CurrentAnswers() = nullptr;
  qe::fat::SetProductConfigSource(nullptr);
  for (u32 id : {DRV_PARAM_FAT_CONTEXT, DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
  return 0;
}
