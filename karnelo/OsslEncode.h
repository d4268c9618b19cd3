// RezaZad Base64 and the PKCS #7 entry points that work on finished signatures and Base64 messages.
#pragma once

#include "karnelo/Bin/krn_types.h"

// Base64 in lines of 64 characters, each ended by a line feed, into text (capacity in *textLength, length
// out). 0 for success (the callers' convention for this function), 0xE0110001 when it does not fit.
KRN_API Tokra::u32 Ossl_Base64Encode(const Tokra::u8* data, Tokra::u32 length, char* text, Tokra::u32* textLength);
// The same text, fed to the encoder in slices; 1, or 0 when it does not fit.
KRN_API int Ossl_Base64_P7_FileData(const Tokra::u8* data, Tokra::u32 length, char* text, Tokra::u32* textLength);
// Decodes Base64 (line feeds allowed) into data (capacity in *dataLength, length out); 1, or 0.
KRN_API int Ossl_Base64Decode(const char* text, Tokra::u32 length, Tokra::u8* data, Tokra::u32* dataLength);
// A SignedData for a finished RSA signature with its certificate; the digest algorithm is the one the
// signature's DigestInfo names. der gets the message (capacity in *derLength, length out; null: length
// only). 1 or 0.
KRN_API int Ossl_PackP7(const Tokra::u8* certificate, Tokra::u32 certificateLength, const Tokra::u8* signature,
                        Tokra::u32 signatureLength, Tokra::u8* der, Tokra::u32* derLength, const Tokra::u8* content,
                        Tokra::u32 contentLength);
// Decodes the Base64 message and verifies it with P7_verify; -1 for an empty text.
KRN_API int Ossl_PKCS7_Verify(const char* text, Tokra::u32 length, Tokra::u8* content, Tokra::u32* contentLength,
                              Tokra::u8* second, Tokra::u32* secondLength);
KRN_API int Ossl_GetCert_PubKey(void);
