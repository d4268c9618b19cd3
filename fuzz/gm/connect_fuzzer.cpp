// Connecting a GM token over the card's answers and over the shared block another process left behind
// (input as fuzz/support/shared_block.h splits it). Flags beyond the block's own: 4 its header words are
// those this library writes, 8 it is shorter than this library's blocks (16 bytes and the size word in
// 4-byte units). Connect and disconnect must end with a result code; a connected token's block has this
// library's size and type and belongs to the slot.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "fuzz/support/answer_stream.h"
#include "fuzz/support/shared_block.h"
#include "token/common/cos_exchange.h"
#include "token/driver/drv_api.h"
#include "token/gm/gm_context.h"
#include "token/gm/gm_platform.h"
#include "token/gm/gm_token_info.h"
#include "token/shared/product_config.h"

namespace {

namespace shm = qe::gm::shm;

constexpr u32 kSlot = 7;
const u32 kStatus[] = {0, 0, 0, 0, 0, DRV_CARD_SW | 0x6A88, DRV_CARD_SW | 0x6A82, DRV_CARD_SW | 0x6A86,
                       DRV_ERR_DEVICE_GONE};

void LeaveBlock(fuzz_support::SharedBlockBench &bench, const fuzz_support::ConnectInput &in) {
  const u32 size = (in.flags & 8) != 0 ? 16 + in.sizeWord * 4 : shm::kBlockSize;
  u8 *block = bench.Leave(size, in, shm::kLastAccess);
  if ((in.flags & 4) == 0 || size < shm::kTokenInfo) return;
  const std::pair<u32, u32> words[] = {
      {shm::kSize, shm::kBlockSize}, {shm::kTokenType, 2}, {shm::kSlot, kSlot}, {shm::kSecondAreaOffset, shm::kSecondArea}};
  for (auto [at, value] : words) fuzz_support::Put32(block + at, value);
}

bool Owned(BlkGMTokenMngInfoTag *ctx) {
  u32 type, slot;
  std::memcpy(&type, ctx->block + shm::kTokenType, 4);
  std::memcpy(&slot, ctx->block + shm::kSlot, 4);
  return ctx->blockSize >= shm::kBlockSize && type == 2 && slot == kSlot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_support::SharedBlockBench bench;
  static BlkPlatParamTag product = [] {
    BlkPlatParamTag p{};
    p.productCode = 0x00040010;
    return p;
  }();
  fuzz_support::ConnectInput in;
  if (!fuzz_support::SplitConnectInput(data, size, &in)) return 0;
  if (in.flags & 1) LeaveBlock(bench, in);
  qe::gm::SetProductConfigForTesting(&product);
  fuzz_support::AnswerStream answers(in.answers, in.answersLen, kStatus, sizeof kStatus / sizeof kStatus[0],
                                     DRV_ERR_DEVICE_GONE);
  fuzz_support::CurrentAnswers() = &answers;
  qe::cos::SetApduExchangeForTesting(fuzz_support::StreamExchange);
  BlkGMTokenMngInfoTag *ctx = nullptr;
  if (gmConnect(kSlot) == 0) {
    if (gmGetInfo(kSlot, &ctx) != 0 || ctx->block == nullptr || !Owned(ctx)) __builtin_trap();
    gmSetEvent(ctx, 0x18);
  }
  if (gmGetInfo(kSlot, &ctx) == 0) gmDisconnect(ctx, 1);
  bench.Drop();
  qe::cos::SetApduExchangeForTesting(nullptr);
  fuzz_support::CurrentAnswers() = nullptr;
  qe::gm::SetProductConfigForTesting(nullptr);
  for (u32 id : {DRV_PARAM_GM_CONTEXT, DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
  return 0;
}
