// The stopwatch counts in microseconds of the tick clock (tick milliseconds x 1000).
#include <cstdlib>
#include <cstring>

#include "common/runtime/clock.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_time.h"

namespace {

// QeTimingStart writes these bytes and Valid looks for them, so a handle without them gets
// kBadTime, and QeTimingDestroy does not free it.
constexpr u8 kTimingTag[4] = {'E', 'M', 'I', 'T'};
constexpr u32 kBadTime = 0xFFFFFFFFu;

u64 NowUs() { return qe::CurrentClock().TickMilliseconds() * 1000u; }

bool Valid(const BlkTimingTag *t) { return t != nullptr && std::memcmp(t->tag, kTimingTag, 4) == 0; }

// Rounds up, so 1 us and 1000 us both give 1 ms and 1001 us gives 2. The cap one below kBadTime
// keeps a very long time apart from a failure.
u32 RoundUpMs(u64 us) {
  u64 ms = (us + 999) / 1000;
  return ms >= kBadTime ? kBadTime - 1 : static_cast<u32>(ms);
}

}  // namespace

QE_API BlkTimingTag *QeTimingStart() {
  auto *t = static_cast<BlkTimingTag *>(std::calloc(1, sizeof(BlkTimingTag)));
  if (t == nullptr) return nullptr;
  std::memcpy(t->tag, kTimingTag, 4);
  t->startUs = NowUs();
  return t;
}

QE_API u32 QeTiming(BlkTimingTag *t) {
  if (!Valid(t)) return kBadTime;
  u64 now = NowUs();
  // calloc left lastLapUs at 0, which stands for "no lap yet": the first lap runs from the start.
  u64 since = t->lastLapUs != 0 ? t->lastLapUs : t->startUs;
  if (now < since) return kBadTime;
  t->lastLapUs = now;
  return RoundUpMs(now - since);
}

QE_API u32 QeTimingEnd(BlkTimingTag **t, u32 *lapUs) {
  if (t == nullptr || !Valid(*t)) return kBadTime;
  u64 now = NowUs();
  u64 lapFrom = (*t)->lastLapUs != 0 ? (*t)->lastLapUs : (*t)->startUs;
  // On this failure the stopwatch is not freed and still belongs to the caller.
  if (now < (*t)->startUs || now < lapFrom) return kBadTime;
  if (lapUs != nullptr) {
    // In microseconds a u32 is full after about 71.6 minutes; longer laps are held at 0xFFFFFFFF
    // instead of wrapping.
    u64 lap = now - lapFrom;
    *lapUs = lap >= kBadTime ? kBadTime : static_cast<u32>(lap);
  }
  u32 total = RoundUpMs(now - (*t)->startUs);
  QeTimingDestroy(t);
  return total;
}

QE_API void QeTimingDestroy(BlkTimingTag **t) {
  if (t == nullptr) return;
  if (Valid(*t)) {
    QeMemSafeClear(*t, sizeof(BlkTimingTag));
    std::free(*t);
  }
  *t = nullptr;
}
