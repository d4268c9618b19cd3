// Default attribute lists: what the back end presents for a key, certificate or file that the token holds
// without a stored attribute object, built from what the token knows (key value, certificate, container
// name, key usage of the container's certificate). CKA_ID comes from hook 1. All follow one size rule: a
// null out asks for the length (0); a room below the length answers 0x150 and leaves *length alone;
// otherwise the list and its length are written.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;

// Key usage codes of a container's key: 1 signature and encryption, 2 encryption only, 3 signature only.
enum : u32 { kUsageBoth = 1, kUsageEncryptOnly = 2, kUsageSignOnly = 3 };

QE_API u32 GetDefaultRsaPubKeyAttrTemplate(u32 usage, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                                           u32 keyType, u8 *out, u32 *length);
QE_API u32 GetDefaultSm2PubKeyAttrTemplate(u32 usage, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                                           u32 keyType, u8 *out, u32 *length);
QE_API u32 GetDefaultRsaPriKeyAttrTemplate(u32 usage, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                                           u32 keyType, u8 *out, u32 *length);
QE_API u32 GetDefaultSm2PriKeyAttrTemplate(u32 usage, u8 keySpec, const char *label, const BlkAsymKeyTag *key,
                                           u32 keyType, u8 *out, u32 *length);
QE_API u32 GetDefaultCertAttrTemplate(u8 keySpec, const char *label, const u8 *cert, u32 certLength, u32 certType,
                                      u8 *out, u32 *length);
QE_API u32 GetDefaultFileObjAttrTemplate(const char *name, const u8 *content, u32 contentLength, u32 isPrivate,
                                         u8 *out, u32 *length);
// The public object stored for an unwrapped key pair (algorithm 1 RSA, 2 SM2): CKA_ID and CKA_LABEL (at most
// 256 bytes each) and, for SM2, the curve name (at most 32) copied from the caller's template; longer
// values answer CKR_ATTRIBUTE_VALUE_INVALID.
QE_API u32 GetUnwrapPubKeyAttrTemplate(u32 algorithm, const u8 *list, u32 listLength, u8 *out, u32 *length);
