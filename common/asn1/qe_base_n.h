// Base64 (standard and URL-safe alphabets), Base58 (encoder only) and Base32 text encodings.
#pragma once

#include "common/runtime/qe_types.h"

// Largest input QeBase58Encode accepts: its work grows with the square of the length.
constexpr u32 kBase58MaxInput = 64 * 1024;

// Encoders answer the characters written (without the NUL), 0 on failure. outSize must hold the padded text
// and its NUL, also for unpadded URL-safe output.
QE_API u32 QeBase64Encode(const u8 *data, u32 len, char *out, u32 outSize);
QE_API u32 QeBase64UrlEncode(const u8 *data, u32 len, u32 pad, char *out, u32 outSize);
// Decoders answer the bytes written, 0 on failure. out must have room for ((len + 3) / 4) * 3 bytes.
QE_API u32 QeBase64Decode(const char *text, u32 len, u8 *out);
QE_API u32 QeBase64UrlDecode(const char *text, u32 len, u8 *out);
QE_API u32 QeBase58Encode(const u8 *data, u32 len, char *out, u32 *outLen);
QE_API u32 QeBase32Encode(const u8 *data, u32 len, char *out, u32 *outLen);
QE_API u32 QeBase32Decode(const char *text, u8 *out, u32 *outLen);
