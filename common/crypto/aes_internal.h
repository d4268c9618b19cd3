// The two AES round engines behind aes.cpp: the processor's AES instructions, and a constant-time portable
// form for processors without them. Both run over the library's round-key schedule (AesKeyTag: big-endian
// words, the decryption schedule reversed with InvMixColumns applied to the inner round keys).
#pragma once

#include "common/crypto/qe_symm.h"

namespace qecrypto::aes {

// Round keys as the 16-byte strings the rounds add, rounds + 1 of them.
struct RoundKeyBytes {
  u8 bytes[15][16];
  u32 rounds;
};
void ToBytes(const AesKeyTag *k, RoundKeyBytes *out);

// One engine: whole 16-byte blocks in ECB or CBC; chain (16 bytes) is the IV and is left unchanged; in may
// equal out. SubWord and InvMixColumn serve the key schedule.
struct Engine {
  void (*encrypt)(const RoundKeyBytes &k, bool cbc, const u8 *chain, const u8 *in, u32 len, u8 *out);
  void (*decrypt)(const RoundKeyBytes &k, bool cbc, const u8 *chain, const u8 *in, u32 len, u8 *out);
  u32 (*subWord)(u32 w);
  u32 (*invMixColumn)(u32 w);
};

bool ProcessorHasAesInstructions();
const Engine &InstructionEngine();  // only where ProcessorHasAesInstructions()
const Engine &PortableEngine();

// The engine in use: the instructions where the processor has them. Tests can force the portable one.
const Engine &ActiveEngine();
void ForcePortableEngineForTesting(bool force);

}  // namespace qecrypto::aes
