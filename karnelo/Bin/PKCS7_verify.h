// Verification of signed messages whose content carries the bank's layouts (binary or text), with the
// certificate store it runs against.
#pragma once

#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include "karnelo/Bin/krn_types.h"

// Diagnostic lines of the store's callback go here when a caller sets it; nothing is printed otherwise.
extern "C" __attribute__((visibility("default"))) BIO* bio_err;

// A store with verify_callback, the system's default trust locations and a file lookup; null on failure.
KRN_API X509_STORE* create_store(void);
// Logs each certificate and error to bio_err and returns the verdict unchanged.
KRN_API int verify_callback(int verdict, X509_STORE_CTX* context);

// Verifies every signer (certificate against the store unless PKCS7_NOVERIFY, signature unless
// PKCS7_NOSIGS) and only then copies the content value and the second value into the caller's buffers
// (capacity in *length, length out, each followed by a zero byte). 1 valid, 0 not (or no room).
KRN_API int PKCS7_verify_nmbq(PKCS7* message, STACK_OF(X509) * certificates, X509_STORE* store, BIO* data, BIO* out,
                              int flags, Tokra::u8* content, Tokra::u32* contentLength, Tokra::u8* second,
                              Tokra::u32* secondLength);
// Parses the DER message and verifies it against a store from create_store, flags 0.
KRN_API int P7_verify(const Tokra::u8* der, Tokra::u32 length, Tokra::u8* content, Tokra::u32* contentLength,
                      Tokra::u8* second, Tokra::u32* secondLength);
