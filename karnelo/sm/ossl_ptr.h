// Owners for the OpenSSL objects the crypto layer works with: each frees its object on every path.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace Tokra {

// The free function is a template argument, so the deleter holds no state and an owner is built
// from the raw pointer alone. unique_ptr skips the deleter for null, so the result of a failed
// allocation can be wrapped first and tested afterwards.
template <class T, void (*Free)(T*)>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslFree<T, Free>>;

// Frees the whole chain, so a BIO linked behind the owned one must not have an owner of its own.
inline void FreeBio(BIO* b) { BIO_free_all(b); }
// Overwrites the number before releasing it, since a BIGNUM may hold key material.
inline void FreeBn(BIGNUM* b) { BN_clear_free(b); }

using BioPtr = OsslPtr<BIO, FreeBio>;
using BnPtr = OsslPtr<BIGNUM, FreeBn>;
using BnCtxPtr = OsslPtr<BN_CTX, BN_CTX_free>;
using EcGroupPtr = OsslPtr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = OsslPtr<EC_POINT, EC_POINT_free>;
using EvpPkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using EvpMdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using EvpCipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpCipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using EvpMdPtr = OsslPtr<EVP_MD, EVP_MD_free>;
using X509Owner = OsslPtr<X509, X509_free>;
using X509StorePtr = OsslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using Pkcs7Ptr = OsslPtr<PKCS7, PKCS7_free>;
using EcdsaSigPtr = OsslPtr<ECDSA_SIG, ECDSA_SIG_free>;

}  // namespace Tokra
