// Secure messaging with a token: a session agreed in a key exchange that the token proves with a key
// certified by the vendor's factory key, then every command enciphered under the session key and wrapped in
// 80 33 53 4D, every answer unwrapped and checked.
//
// Known weakness of the tokens' protocol, kept because the tokens speak it: modes 2 to 4 encipher in ECB and
// carry no MAC, so answers are not bound to their commands; modes 5 and 6 add a time stamp and a 4-byte MAC.
#pragma once

#include "token/driver/apdu_exchange.h"
#include "token/driver/drv_api.h"

// The exported send function type: resp must have room for the whole answer (no size query).
typedef u32 (*PFN_ParamSendApdu)(BlkParamSendTag *ctx, const u8 *apdu, u32 len, u8 *resp, u32 *respLen);

constexpr u32 SM_ERR_AGREEMENT = 0xE061FFFF;  // key agreement failed
constexpr u32 SM_ERR_UNWRAP = 0xE061FFFE;     // answer length, time stamp or MAC refused

QE_API u32 SecureMessagePrepare(u32 mode, PFN_ParamSendApdu send, BlkParamSendTag *ctx, BlkSmContextTag *sm);
QE_API u32 ApduSmPrepareV3_SM2(u32 timeFlag, BlkParamSendTag *ctx, PFN_ParamSendApdu send, BlkSmContextTag *sm);
QE_API u32 ApduSmPrepareV3_RSA(u32 timeFlag, BlkParamSendTag *ctx, PFN_ParamSendApdu send, BlkSmContextTag *sm);
// *outLen in: capacity, out: length.
QE_API u32 SecureMessagePackageApdu(u32 mode, BlkSmContextTag *sm, const u8 *apdu, u32 len, u8 *out, u32 *outLen);
// out (when given) must have room for 4,096 bytes; out and outLen may be null.
QE_API u32 SecureMessageUnpackageResponse(u32 mode, BlkSmContextTag *sm, const u8 *answer, u32 len, u8 *out,
                                          u32 *outLen);
// The offset after a 00 01 FF.. 00 block of 128 or 256 bytes with at least 8 FF bytes, or 0.
QE_API u32 CheckRsaPkcs01Padding(const u8 *block, u32 len);
// algorithm 0: the 128-byte RSA modulus, 1: the 64-byte SM2 point X || Y, of key version 0..2 (size query).
QE_API u32 GetFactoryPubKeyV3(u32 algorithm, u32 keyVersion, u8 *out, u32 *len);

namespace qe::drv {

// The wrapped-command and answer buffers of one exchange.
constexpr u32 kSmBufferRoom = 4112;
// The most an answer's enciphered part may hold.
constexpr u32 kSmMaxEnciphered = 4096;

// Runs the key agreement of mode 2..6 through `send` and fills sm.
u32 SmPrepare(u32 mode, SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm);
u32 SmPrepareRsa(u32 timeFlag, SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm);
u32 SmPrepareSm2(u32 timeFlag, SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm);
u32 SmPrepareLegacy(SendFunction send, BlkParamSendTag *ctx, BlkSmContextTag *sm);
// Wraps one command; *outLen in: capacity, out: length.
u32 SmPackage(u32 mode, BlkSmContextTag *sm, const u8 *apdu, u32 len, u8 *out, u32 *outLen);
// Unwraps one answer into at most outCapacity bytes of data; the card's status word becomes the result.
u32 SmUnpackage(u32 mode, BlkSmContextTag *sm, const u8 *answer, u32 len, u8 *out, u32 outCapacity, u32 *outLen);

// Sends an agreement request. Success only for an answer of exactly `expected` bytes (6FF2 is passed
// through, every other failure is SM_ERR_AGREEMENT); *keyVersion is the factory key version its prefix names
// (modes with the time flag), else 0.
u32 SmAgreementExchange(SendFunction send, BlkParamSendTag *ctx, const u8 *request, u32 len, u32 timeFlag,
                        u32 expected, u8 *answer, u32 room, u32 *keyVersion);

// Completes a successful agreement: session id and key (kept wrapped under a fresh random key), algorithm,
// block size, time stamp cleared, negotiated flag.
u32 SmStoreSession(BlkSmContextTag *sm, u32 algorithm, const u8 sessionId[4], const u8 key[16]);

// Factory public keys come from a settings file: $TALV_FACTORY_KEYS, else $XDG_CONFIG_HOME/talv/factory_keys
// (~/.config when unset). Lines "sm2.<version> <X||Y hex>", "rsa.<version> <modulus hex>" and, for the
// legacy agreement, "rsa2048 <modulus hex>"; '#' starts a comment. The product ships no values of its own.
u32 FactoryKey(const char *name, u8 *out, u32 expectedLen);

}  // namespace qe::drv
