// Streams through the card: session-key ciphers, card hashing and SM2 decryption by phases. Every answer
// lands inside the caller's output room; a card answer past it is an error, never an overrun.
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"

using namespace qe::fat;

namespace {

u32 MaxCommand(u32 slot, u32 *max) {
  BlkCosCacheTag *cache = nullptr;
  if (u32 rc = CosGetGlobalInfo(slot, &cache); rc != 0) return rc;
  *max = cache->maxCommand;
  // A limit of 0 is refused because the loops below cut their input into pieces of at most this
  // size and would never advance.
  return *max == 0 ? COS_ERR_ANSWER : 0u;
}

// Sends and appends the answer at out + *total within capacity.
u32 Append(u32 slot, bool wrapped, const ApduBuilder &a, u8 *out, u32 capacity, u32 *total) {
  u8 none[1];
  const u32 room = out != nullptr && capacity > *total ? capacity - *total : 0;
  u32 got = 0;
  u32 rc = wrapped ? SendWrapped(slot, a.Data(), a.Size(), out != nullptr ? out + *total : none, room, &got)
                   : SendPlain(slot, a.Data(), a.Size(), out != nullptr ? out + *total : none, room, &got);
  // Whatever length was reported, total grows by no more than the room, so out + total stays
  // inside the caller's buffer for the next piece.
  if (got > room) got = room;
  *total += got;
  // The buffer here is the caller's, so the error says so. The total then counts what was taken
  // in, not the size that would have been needed.
  return rc == QE_ERR_BUFFER_TOO_SMALL ? COS_ERR_BUFFER : rc;
}

// Empty input still sends one command with a zero length. On return outLen holds the bytes
// collected so far, also when a later piece failed.
u32 SymmStream(u32 slot, u8 p1, u8 handle, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return QE_ERR_INVALID_PARAM;
  const u32 capacity = out != nullptr ? *outLen : 0;
  u32 total = 0, max = 0, rc = 0;
  if (inLen == 0) {
    ApduBuilder a{0x80, 0xCC, p1, handle, 0x00};
    rc = Append(slot, false, a, out, capacity, &total);
  } else if ((rc = MaxCommand(slot, &max)) == 0) {
    for (u32 done = 0; done < inLen && rc == 0;) {
      // With a limit of 1024, an input of 2500 bytes goes out as 1024, 1024 and 452.
      const u32 chunk = std::min(inLen - done, max);
      ApduBuilder a{0x80, 0xCC, p1, handle};
      a.ExtLength(chunk).Bytes(in + done, chunk);
      rc = Append(slot, false, a, out, capacity, &total);
      done += chunk;
    }
  }
  *outLen = total;
  return rc;
}

// An update without input sends nothing and succeeds with length 0, while a final without input
// must still send its command to fetch the digest.
u32 HashStream(u32 slot, u8 alg, const u8 *in, u32 len, u8 *out, u32 *outLen, bool final) {
  if (in == nullptr && len != 0) return QE_ERR_INVALID_PARAM;
  const u32 capacity = out != nullptr && outLen != nullptr ? *outLen : 0;
  u32 total = 0, max = 0, rc = 0;
  if (len == 0) {
    if (final) {
      ApduBuilder a{0x80, 0xCC, 0x08, alg, 0x00};
      rc = Append(slot, false, a, out, capacity, &total);
    }
  } else if ((rc = MaxCommand(slot, &max)) == 0) {
    for (u32 done = 0; done < len && rc == 0;) {
      const u32 chunk = std::min(len - done, max);
      // Only the piece that ends the input of a final call gets P1 08. With a limit of 1000, a
      // final over 2500 bytes sends 07, 07, then 08 with the last 500; an update sends 07
      // throughout.
      const bool last = final && done + chunk == len;
      ApduBuilder a{0x80, 0xCC, static_cast<u8>(last ? 0x08 : 0x07), alg};
      a.ExtLength(chunk).Bytes(in + done, chunk);
      total = 0;  // the digest is the final command's answer
      rc = Append(slot, false, a, out, capacity, &total);
      done += chunk;
    }
  }
  if (outLen != nullptr) *outLen = total;
  return rc;
}

}  // namespace

QE_API u32 CosSymmInit(u32 slot, u8 handle, u8 keyIndex, const u8 *key, u32 keyLen, u8 alg, const u8 *iv, u32 ivLen) {
  // Algorithm byte, key or key index, and IV share a one-byte length. The sums are made in 64 bits
  // so that huge lengths cannot wrap past the check.
  if ((key == nullptr && keyLen != 0) || (iv == nullptr && ivLen != 0) || u64{keyLen} + ivLen + 1 > 255 ||
      (key == nullptr && u64{ivLen} + 2 > 255))
    return QE_ERR_INVALID_PARAM;
  // A non-null key is sent itself with P1 01, and keyIndex is ignored; otherwise the one-byte
  // index goes out with P1 04. With a 16-byte IV the length is 33 for a 16-byte key and 18 for an
  // index.
  const bool withKey = key != nullptr;
  const u32 lc = 1 + (withKey ? keyLen : 1) + ivLen;
  ApduBuilder a{0x80, 0xCC, static_cast<u8>(withKey ? 0x01 : 0x04), handle, static_cast<u8>(lc), alg};
  if (withKey)
    a.Bytes(key, keyLen);
  else
    a.Byte(keyIndex);
  a.Bytes(iv, ivLen);
  u8 answer[16];
  u32 got = 0;
  // Key bytes never cross the bus in the clear: a command that carries them goes through the protected path.
  u32 rc = withKey ? SendWrapped(slot, a.Data(), a.Size(), answer, sizeof answer, &got)
                   : SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got);
  QeMemSafeClear(a.Raw().data(), a.Size());
  return rc;
}

QE_API u32 CosSymmUpdate(u32 slot, u8 handle, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return SymmStream(slot, 0x02, handle, in, inLen, out, outLen);
}

QE_API u32 CosSymmFinal(u32 slot, u8 handle, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return SymmStream(slot, 0x03, handle, in, inLen, out, outLen);
}

QE_API u32 CosHashInit(u32 slot, u8 alg, const u8 *data, u32 len) {
  if ((data == nullptr && len != 0) || len > 255) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0xCC, 0x06, alg, static_cast<u8>(len)};
  a.Bytes(data, len);
  u8 answer[16];
  u32 got = 0;
  return SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got);
}

QE_API u32 CosHashUpdate(u32 slot, u8 alg, const u8 *in, u32 len, u8 *out, u32 *outLen) {
  return HashStream(slot, alg, in, len, out, outLen, false);
}

QE_API u32 CosHashFinal(u32 slot, u8 alg, const u8 *in, u32 len, u8 *out, u32 *outLen) {
  return HashStream(slot, alg, in, len, out, outLen, true);
}

// Each phase has its own input shape: 0 takes whole 64-byte blocks, 1 blocks plus 32 bytes, 2 at
// least 32 bytes, and 3 at most three full commands. outLen is zeroed once the room has been read,
// so the early error returns after that report no output.
QE_API u32 Sm2Dec(u32 slot, u16 keyId, u32 phase, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return QE_ERR_INVALID_PARAM;
  const u32 capacity = out != nullptr ? *outLen : 0;
  *outLen = 0;
  if (phase > 3) return COS_ERR_RANGE;
  u32 max = 0;
  if (u32 rc = MaxCommand(slot, &max); rc != 0) return rc;
  // Pieces are whole 64-byte blocks, so a block is never split between commands: a limit of 1000
  // gives 960.
  const u32 m = max / 64 * 64;
  if (m == 0) return COS_ERR_ANSWER;
  const bool broken = (phase == 0 && inLen % 64 != 0) || (phase == 1 && inLen != 0 && (inLen + 32) % 64 != 0) ||
                      (phase == 2 && inLen < 32) || (phase == 3 && inLen > 3 * m);
  if (broken) return COS_ERR_ANSWER;
  if (inLen == 0) return 0;
  u32 total = 0, rc = 0;
  for (u32 done = 0; done < inLen && rc == 0;) {
    const u32 chunk = std::min(inLen - done, m);
    // The key id follows the input only in the last command of phases 1 and 3, and adds two bytes
    // to its length.
    const bool withKey = (phase == 1 || phase == 3) && done + chunk == inLen;
    const u32 lc = chunk + (withKey ? 2 : 0);
    ApduBuilder a{0x80, 0x34, static_cast<u8>(phase), 0x00};
    // The length form depends on the data with the key id: 254 input bytes alone fit a one-byte
    // length, but with the id they make 256 and need the extended form.
    if (chunk >= 256 || lc > 255)
      a.ExtLength(lc);
    else
      a.Byte(static_cast<u8>(lc));
    a.Bytes(in + done, chunk);
    if (withKey) a.Be16(keyId);
    rc = Append(slot, true, a, out, capacity, &total);
    done += chunk;
  }
  *outLen = total;
  return rc;
}

namespace {

// Phase-0 chunks of t bytes over in[from, to).
u32 PhaseZeroChunks(u32 slot, u16 keyId, u32 t, const u8 *in, u32 from, u32 to, u8 *out, u32 capacity, u32 *total) {
  for (u32 at = from; at < to;) {
    const u32 chunk = std::min(to - at, t);
    // len carries the remaining room in and the bytes produced out, so total also counts the
    // output of a piece that failed.
    u32 len = out != nullptr && capacity > *total ? capacity - *total : 0;
    u32 rc = Sm2Dec(slot, keyId, 0, in + at, chunk, out != nullptr ? out + *total : nullptr, &len);
    *total += len;
    if (rc != 0) return rc;
    at += chunk;
  }
  return 0;
}

// Held 32 bytes and the first 32 input bytes as one phase-0 command.
u32 HeldAndFirst(u32 slot, u16 keyId, BlkCosSm2DecStateTag *state, const u8 *in, u8 *out, u32 capacity, u32 *total) {
  // The 32 bytes held back by the previous call and the first 32 of this one make up a full
  // 64-byte block, as phase 0 demands. The caller must have at least 32 input bytes; both uses
  // below check for more.
  u8 joined[64];
  std::memcpy(joined, state->held, 32);
  std::memcpy(joined + 32, in, 32);
  u32 len = out != nullptr && capacity > *total ? capacity - *total : 0;
  u32 rc = Sm2Dec(slot, keyId, 0, joined, 64, out != nullptr ? out + *total : nullptr, &len);
  *total += len;
  return rc;
}

}  // namespace

// Decrypts a message over several calls, with state linking them. Each non-final call keeps back
// its last 32 input bytes, because only the final call knows where the message ends and phase 2
// needs at least 32 bytes. A message given whole in a single final call goes through phase 3 and
// leaves state alone.
QE_API u32 CosSm2Dec(u32 slot, u16 keyId, u32 final, BlkCosSm2DecStateTag *state, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen) {
  if (state == nullptr || outLen == nullptr || (in == nullptr && inLen != 0)) return QE_ERR_INVALID_PARAM;
  u32 max = 0;
  if (u32 rc = MaxCommand(slot, &max); rc != 0) return rc;
  // Below a limit of 256 this is 0. A limit of 1000 gives 768, less than the 960 that Sm2Dec would
  // take, so each piece of t bytes fits one command.
  const u32 t = max > 192 ? (max - 192) / 64 * 64 : 0;
  if (t == 0) return COS_ERR_ANSWER;  // a chunk of nothing would never move
  if (!state->started && inLen <= 96) return COS_ERR_ANSWER;
  if (state->started && !final && inLen < 64) return COS_ERR_ANSWER;
  // The first 96 bytes of a message are not counted as output, so a first call with 256 bytes asks
  // for room for 160. A size query or a short buffer returns before state changes or a decryption
  // command is sent.
  const u32 needed = state->started ? inLen : inLen - 96;
  if (out == nullptr) return *outLen = needed, 0u;
  if (*outLen < needed) return *outLen = needed, COS_ERR_BUFFER;
  const u32 capacity = *outLen;
  u32 total = 0, rc = 0;
  if (final && !state->started) {
    u32 len = capacity;
    rc = Sm2Dec(slot, keyId, 3, in, inLen, out, &len);
    total = len;
  } else if (final) {
    // Cleared before anything is sent, so a failed final also ends the message and the next call
    // starts a new one.
    state->started = 0;
    // Up to 64 bytes are joined with the held 32 and go out as a single phase-2 input of at most
    // 96.
    if (inLen < 65) {
      std::vector<u8> joined(state->held, state->held + 32);
      joined.insert(joined.end(), in, in + inLen);
      u32 len = capacity;
      rc = Sm2Dec(slot, keyId, 2, joined.data(), static_cast<u32>(joined.size()), out, &len);
      total = len;
    } else {
      rc = HeldAndFirst(slot, keyId, state, in, out, capacity, &total);
      u32 at = 32;
      // The strict comparison leaves the last piece for phase 2. With t of 768 and 1632 bytes of
      // input, at moves from 32 to 800 to 1568, and the last 64 bytes remain.
      while (rc == 0 && inLen - at > t) {
        rc = PhaseZeroChunks(slot, keyId, t, in, at, at + t, out, capacity, &total);
        at += t;
      }
      if (rc == 0) {
        u32 len = capacity - total;
        rc = Sm2Dec(slot, keyId, 2, in + at, inLen - at, out + total, &len);
        total += len;
      }
    }
  } else {
    u32 from = 32;
    if (!state->started) {
      u32 len = std::min<u32>(capacity, 32);
      rc = Sm2Dec(slot, keyId, 1, in, 96, out, &len);
      total = len;
      state->started = 1;
      from = 96;
    } else {
      rc = HeldAndFirst(slot, keyId, state, in, out, capacity, &total);
    }
    // A first call with 256 bytes sends 0 to 95 in phase 1 and 96 to 223 here, and holds 224 to
    // 255. The range must be a multiple of 64 or Sm2Dec refuses it.
    if (rc == 0) rc = PhaseZeroChunks(slot, keyId, t, in, from, inLen - 32, out, capacity, &total);
    if (rc == 0) std::memcpy(state->held, in + inLen - 32, 32);
  }
  *outLen = total;
  return rc;
}
