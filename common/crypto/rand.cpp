// The pool generator: a 1023-byte pool stirred with MD5, a running digest and a 128-bit counter.
#include <openssl/md5.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/crypto/qe_rand.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace qecrypto {
namespace {

// Serves random bytes from one process-wide state. Seeding hashes input into the pool, and each
// draw hashes pool bytes into output while changing the pool behind it. The first draw polls the
// seed source and stirs the pool, so no setup call is needed, and it fails if too little entropy
// has been counted. RAND_bytes and RAND_seed do the locking around the unlocked helpers, and the
// exported functions build on them, some mixing in fresh data before they draw.
constexpr u32 kPoolSize = 1023;
// Counted in bytes: a single successful 32-byte poll reaches it exactly.
constexpr u32 kEntropyNeeded = 32;

// index is where the next operation starts in the pool and poolInUse how much of it has been
// filled. counter[0] counts draws and counter[1] counts the 16-byte blocks mixed in.
struct qe_rand_state_st {
  u64 poolInUse;
  u64 index;
  u8 pool[kPoolSize + 16];
  u8 md[16];
  u64 counter[2];
  u32 entropy;
  u32 stirred;
  u32 initialised;
};

qe_rand_state_st g_state;
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the loop. On
// failure buf may be partly filled.
bool SystemSeed(u8 *buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}
// Called with g_lock held for writing, so a source must not call back into the generator.
RandSeedSource g_seedSource = SystemSeed;

// Drawing changes the pool too, so RAND_bytes needs this exclusive lock just as seeding does.
struct WriteLock {
  WriteLock() { pthread_rwlock_wrlock(&g_lock); }
  ~WriteLock() { pthread_rwlock_unlock(&g_lock); }
};

// A fixed byte order keeps the hashed input the same on every machine.
void CounterBytes(const u64 counter[2], u8 out[16]) {
  StoreLe64(out, counter[0]);
  StoreLe64(out + 8, counter[1]);
}

// Each 16-byte step hashes the previous digest, the pool bytes at idx, the input and the counter,
// then XORs the digest into those pool bytes. The caller holds the write lock.
void md_rand_add(qe_rand_state_st *s, const void *buf, int num, double add) {
  if (num <= 0) return;
  const u8 *in = static_cast<const u8 *>(buf);
  // The start values are copied first because the shared index and counter move to their end
  // values before the loop runs.
  u64 idx = s->index;
  u64 counter[2] = {s->counter[0], s->counter[1]};
  u8 md[16];
  std::memcpy(md, s->md, 16);
  s->index += u64(num);
  if (s->index >= kPoolSize) {
    s->index %= kPoolSize;
    s->poolInUse = kPoolSize;
  } else if (s->poolInUse < s->index) {
    s->poolInUse = s->index;
  }
  // Rounded up to match the loop: 20 bytes take two steps, (20 + 15) / 16 = 2.
  s->counter[1] += (u64(num) + 15) / 16;
  for (int i = 0; i < num; i += 16) {
    int j = num - i < 16 ? num - i : 16;
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, md, 16);
    u64 k = idx + u64(j);
    // The pool is a ring. With idx 1020 and j 16, k is 1036, so 3 bytes come from the end and 13
    // from the start.
    if (k > kPoolSize) {
      MD5_Update(&ctx, s->pool + idx, kPoolSize - idx);
      MD5_Update(&ctx, s->pool, k - kPoolSize);
    } else {
      MD5_Update(&ctx, s->pool + idx, u64(j));
    }
    MD5_Update(&ctx, in + i, u64(j));
    u8 cb[16];
    CounterBytes(counter, cb);
    MD5_Update(&ctx, cb, 16);
    MD5_Final(md, &ctx);
    WipeObject(ctx);
    counter[1]++;
    for (int b = 0; b < j; ++b) {
      s->pool[idx] ^= md[b];
      if (++idx >= kPoolSize) idx = 0;
    }
  }
  for (int b = 0; b < 16; ++b) s->md[b] ^= md[b];
  Wipe(md, sizeof(md));
  // Counting stops once the threshold is reached, and a negative estimate counts as zero.
  if (s->entropy < kEntropyNeeded) s->entropy += u32(add > 0 ? add : 0);
}

// A failing seed source adds nothing, so the generator stays uninitialised and every request fails.
int md_rand_poll(qe_rand_state_st *s) {
  u8 seed[32];
  if (!g_seedSource(seed, sizeof(seed))) {
    Wipe(seed, sizeof(seed));
    return 0;
  }
  md_rand_add(s, seed, sizeof(seed), sizeof(seed));
  Wipe(seed, sizeof(seed));
  return 1;
}

// The process id, asked of the kernel once per process: a fork handler forgets it in the child, so the
// child's draws mix its own id. Without the handler every call asks again.
std::atomic<u32> g_pid{0};
void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }
u32 ProcessId() {
  static const bool kForkHandler = pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
  u32 pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = u32(getpid());
  if (kForkHandler) g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// Returns 1 on success and 0 when unseeded; a num of zero or less succeeds without writing. The
// caller holds the write lock.
int rand_bytes(qe_rand_state_st *s, u8 *buf, int num) {
  u32 pid = ProcessId();
  u8 timeBytes[8];
  StoreLe64(timeBytes, u64(::time(nullptr)));
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  u8 tod[16] = {};
  StoreLe64(tod, u64(tv.tv_sec));
  StoreLe32(tod + 8, u32(tv.tv_usec));
  if (num <= 0) return 1;
  if (!s->initialised) {
    md_rand_poll(s);
    s->initialised = s->entropy >= kEntropyNeeded;
    if (!s->initialised) {
      s->entropy = s->entropy > u32(num) ? s->entropy - u32(num) : 0;
      // Nothing is handed out from a pool that was never seeded.
      return 0;
    }
  }
  if (!s->stirred) {
    u8 dots[16];
    std::memset(dots, '.', sizeof(dots));
    // 64 times 16 is 1024 bytes, one more than the pool, so every pool byte is changed and
    // poolInUse reaches 1023. The fixed text counts as no entropy.
    for (int i = 0; i < 64; ++i) md_rand_add(s, dots, sizeof(dots), 0);
    s->stirred = s->initialised;
  }
  u64 idx = s->index, n = s->poolInUse;
  u64 counter[2] = {s->counter[0], s->counter[1]};
  u8 md[16];
  std::memcpy(md, s->md, 16);
  // Each round uses 8 pool bytes even when fewer are wanted: 20 bytes take three rounds and move
  // index by 24.
  s->index += (u64(num) + 7) / 8 * 8;
  if (s->index > n) s->index %= n;
  s->counter[0]++;
  bool first = true;
  u8 cb[16];
  CounterBytes(counter, cb);
  while (num > 0) {
    int j = num < 8 ? num : 8;
    MD5_CTX ctx;
    MD5_Init(&ctx);
    // Process id and time enter the first round only; the chained digest carries them into the
    // later ones.
    if (first) {
      u8 p[4];
      StoreLe32(p, pid);
      MD5_Update(&ctx, p, 4);
      MD5_Update(&ctx, timeBytes, 8);
      MD5_Update(&ctx, tod, 16);
      first = false;
    }
    MD5_Update(&ctx, md, 16);
    MD5_Update(&ctx, cb, 16);
    u64 k = idx + 8;
    if (k > n) {
      MD5_Update(&ctx, s->pool + idx, n - idx);
      MD5_Update(&ctx, s->pool, k - n);
    } else {
      MD5_Update(&ctx, s->pool + idx, 8);
    }
    MD5_Final(md, &ctx);
    WipeObject(ctx);
    // The digest is split: the first 8 bytes go back into the pool and only the last 8 are handed
    // out, so output does not show what was fed back.
    for (int b = 0; b < 8; ++b) {
      s->pool[idx] ^= md[b];
      if (++idx >= n) idx = 0;
    }
    std::memcpy(buf, md + 8, j);
    buf += j;
    num -= j;
  }
  // Folds the last round into the running digest, so the next draw starts from a different value.
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, cb, 16);
  MD5_Update(&ctx, md, 16);
  MD5_Update(&ctx, s->md, 16);
  MD5_Final(s->md, &ctx);
  WipeObject(ctx);
  Wipe(md, sizeof(md));
  return 1;
}

// Milliseconds cut to 32 bits wrap after about 49.7 days, which is harmless for seed material.
u32 TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return u32(u64(ts.tv_sec) * 1000 + u64(ts.tv_nsec) / 1000000);
}

// Large requests are served in pieces the int-sized entry points accept.
bool DrawAll(u8 *out, u64 len) {
  while (len > 0) {
    int piece = len > INT_MAX ? INT_MAX : int(len);
    // Stops at the first failure with earlier pieces already in out, so callers wipe the whole
    // buffer.
    if (RAND_priv_bytes(out, piece) != 1) return false;
    out += piece;
    len -= u64(piece);
  }
  return true;
}

// Layout: tick, process id and thread id at 4 bytes each, 4 zero bytes, then 32 bytes of generator
// output. It fails if that draw fails.
bool Reseed() {
  u8 seed[48] = {};
  StoreBe32(seed, TickCount());
  StoreBe32(seed + 4, u32(getpid()));
  StoreBe32(seed + 8, u32(syscall(SYS_gettid)));
  bool ok = RAND_bytes(seed + 16, 32) == 1;
  if (ok) RAND_seed(seed, sizeof(seed));
  Wipe(seed, sizeof(seed));
  return ok;
}

}  // namespace

void RAND_seed(const void *buf, int num) {
  WriteLock lock;
  md_rand_add(&g_state, buf, num, num);
}

// randomness is the caller's entropy estimate in bytes, whereas RAND_seed counts the full length.
void RAND_add(const void *buf, int num, int randomness) {
  WriteLock lock;
  md_rand_add(&g_state, buf, num, randomness);
}

int RAND_bytes(u8 *buf, int num) {
  WriteLock lock;
  return rand_bytes(&g_state, buf, num);
}
int RAND_priv_bytes(u8 *buf, int num) { return RAND_bytes(buf, num); }
int RAND_pseudo_bytes(u8 *buf, int num) { return RAND_bytes(buf, num); }

// Does not poll, so it can report 0 before the first draw even though that draw would succeed.
int RAND_status() {
  pthread_rwlock_rdlock(&g_lock);
  int ok = g_state.entropy >= kEntropyNeeded ? 1 : 0;
  pthread_rwlock_unlock(&g_lock);
  return ok;
}

bool RandomBytes(u8 *out, size_t len) {
  if (out == nullptr) return false;
  if (len == 0) return true;
  if (!DrawAll(out, len)) {
    Wipe(out, len);
    return false;
  }
  return true;
}

// Null restores SystemSeed. An initialised generator does not poll again, so a new source matters
// only before that point.
void RandSetSeedSourceForTesting(RandSeedSource source) {
  WriteLock lock;
  g_seedSource = source != nullptr ? source : SystemSeed;
}

void RandResetForTesting() {
  WriteLock lock;
  WipeObject(g_state);
}

// Internal draws count as well: a short tinyRandBytesEx adds two, one for the reseed and one for
// the output.
u64 RandOutputRequests() {
  pthread_rwlock_rdlock(&g_lock);
  u64 n = g_state.counter[0];
  pthread_rwlock_unlock(&g_lock);
  return n;
}

namespace {
__attribute__((destructor)) void cleanup_rand_state() { WipeObject(g_state); }
}  // namespace

}  // namespace qecrypto

using namespace qecrypto;

QE_API u32 tinyRandSeed(const u8 *buf, u32 len) {
  if (buf == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  while (len > 0) {
    int piece = len > u32(INT_MAX) ? INT_MAX : int(len);
    RAND_seed(buf, piece);
    buf += piece;
    len -= u32(piece);
  }
  return QE_OK;
}

QE_API u32 tinyRandBytes(u8 *out, u32 len) {
  if (out == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  std::memset(out, 0, len);
  if (!DrawAll(out, len)) {
    Wipe(out, len);
    return QE_ERR_RANDOM;
  }
  return QE_OK;
}

QE_API u32 tinyRandBytesEx(u8 *out, u32 len) {
  if (out == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  std::memset(out, 0, len);
  if (!Reseed() || !DrawAll(out, len)) {
    Wipe(out, len);
    return QE_ERR_RANDOM;
  }
  return QE_OK;
}

// Null or zero length is a success here, while tinyRandBytesEx reports an invalid parameter.
QE_API u32 QeGetRand(u8 *out, u32 len) {
  if (out == nullptr || len == 0) return QE_OK;
  return tinyRandBytesEx(out, len);
}

namespace {
// A working generator gives a zero byte 1 time in 256; this many zeros in a row means it is broken.
constexpr int kRedrawLimit = 64;
}  // namespace

QE_API u32 QeGetRandNoZero(u8 *out, u32 len) {
  if (out == nullptr || len == 0) return QE_OK;
  u32 rc = tinyRandBytesEx(out, len);
  for (u32 i = 0; rc == QE_OK && i < len; ++i) {
    // Only the zero byte is redrawn, which leaves the values 1 to 255 equally likely. The inner
    // break leaves rc set, and that ends the outer loop.
    for (int tries = 0; out[i] == 0; ++tries) {
      if (tries == kRedrawLimit) {
        rc = QE_ERR_RANDOM;
        break;
      }
      rc = tinyRandBytes(out + i, 1);
      if (rc != QE_OK) break;
    }
  }
  if (rc != QE_OK) Wipe(out, len);
  return rc;
}

// Writes the numbers 1 to n in random order. Only the low byte of count is used, so n is at most
// 255 and each number fits in a byte.
QE_API u32 QeGetRandCount(u8 *out, u32 count) {
  u32 n = count & 0xFF;
  if (out == nullptr || n == 0) return QE_OK;
  u8 seed[16];
  u32 rc = tinyRandBytesEx(seed, sizeof(seed));
  if (rc == QE_OK) rc = tinyRandSeed(seed, sizeof(seed));
  Wipe(seed, sizeof(seed));
  if (rc != QE_OK) return rc;
  for (u32 i = 0; i < n; ++i) out[i] = u8(i + 1);
  // Fisher-Yates with rejection sampling, so every permutation is equally likely.
  for (u32 m = n; m >= 1; --m) {
    // The largest multiple of m up to 256. For m = 10 it is 250, and draws of 250 to 255 are
    // rejected because they would favour the remainders 0 to 5.
    u32 limit = 256 - 256 % m;
    u8 r = 0;
    int tries = 0;
    do {
      if (tries++ == kRedrawLimit) return QE_ERR_RANDOM;
      rc = tinyRandBytes(&r, 1);
      if (rc != QE_OK) return rc;
    } while (r >= limit);
    u32 pick = r % m;
    if (pick != m - 1) {
      u8 t = out[m - 1];
      out[m - 1] = out[pick];
      out[pick] = t;
    }
  }
  return QE_OK;
}
