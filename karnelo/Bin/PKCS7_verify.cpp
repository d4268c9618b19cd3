/*
 * Verifies PKCS #7 SignedData whose content has a binary or text layout and hands back the two
 * values parsed from it. P7_verify parses the DER, makes a store and calls PKCS7_verify_nmbq,
 * which finds the signers, checks their certificates, collects the content, parses its layout and
 * then checks the signatures, with flags able to skip either check. The digest algorithm and the
 * layout pick one of three signature checks: SM2, digest BIOs or a recovered RSA block.
 * verify_callback runs during certificate checking and writes to the shared bio_err.
 */
#include "karnelo/Bin/PKCS7_verify.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "karnelo/Bin/SignedContentLayout.h"
#include "karnelo/sm/openssl_krn.h"
#include "karnelo/sm/sm2_alg.h"
#include "karnelo/sm/sm3.h"

extern "C" {
// Nothing here assigns or frees it, so whoever sets it keeps ownership and must keep it alive
// while verification runs.
__attribute__((visibility("default"))) BIO* bio_err = nullptr;
}

namespace {

using Tokra::ByteVector;
using Tokra::ByteView;
using Tokra::u32;
using Tokra::u8;

constexpr int kReadPiece = 4096;
// Deepest position at which a certificate error keeps its own code; it relabels errors and does
// not limit the chain length itself.
constexpr int kMaxTrustedDepth = 5;

// Appends to out until a read gives 0 or less. If the BIO then asks for a retry, the data is
// incomplete and the result is false; a writable memory BIO does this at its end unless its EOF
// return was set to 0.
bool ReadAll(BIO* bio, ByteVector& out) {
  u8 piece[kReadPiece];
  for (;;) {
    const int n = BIO_read(bio, piece, sizeof piece);
    if (n <= 0) return !BIO_should_retry(bio);
    out.insert(out.end(), piece, piece + n);
  }
}

bool VerifySignerCertificate(X509_STORE* store, X509* signer, PKCS7* message, int flags) {
  Tokra::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The certificates carried in the message serve as untrusted intermediates for building the
  // chain; with PKCS7_NOCHAIN the path must come from the store alone.
  STACK_OF(X509)* chain = (flags & PKCS7_NOCHAIN) ? nullptr : message->d.sign->cert;
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, chain) != 1) return false;
  // Selects OpenSSL's S/MIME signing defaults, so the signer's certificate must also be fit for
  // that purpose.
  X509_STORE_CTX_set_default(ctx.get(), "smime_sign");
  // set0 only borrows the list, so the message must outlive ctx.
  if (!(flags & PKCS7_NOCRL)) X509_STORE_CTX_set0_crls(ctx.get(), message->d.sign->crl);
  if (X509_verify_cert(ctx.get()) == 1) return true;
  ERR_raise_data(ERR_LIB_PKCS7, PKCS7_R_CERTIFICATE_VERIFY_ERROR, "Verify error:%s",
                 X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  return false;
}

// The buffer starts at the largest digest size and is cut to what was written, for example 32
// bytes for SHA-256. An unknown digest arrives as a null md and gives no value, which makes the
// signer fail.
std::optional<ByteVector> Digest(const EVP_MD* md, ByteView data) {
  ByteVector out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1)
    return std::nullopt;
  out.resize(length);
  return out;
}

// SM3 signers: e = SM3(Z || data content) with the default signer id, checked with SM2.
bool VerifySm2Signer(PKCS7_SIGNER_INFO* info, X509* signer, ByteView data) {
  Tokra::EvpPkeyPtr key = Tokra::X509_get_pubkey_krn(signer);
  u8 e[Tokra::SM3_DIGEST_LENGTH];
  if (!key || Tokra::SM2_do_sm3(Tokra::SM2_DEFAULT_USER_ID, sizeof Tokra::SM2_DEFAULT_USER_ID, data.data(),
                                data.size(), e, key.get()) == 0)
    return false;
  return Tokra::SM2_verify(e, sizeof e, ASN1_STRING_get0_data(info->enc_digest),
                           static_cast<size_t>(ASN1_STRING_length(info->enc_digest)), key.get()) == 1;
}

// Text layout: the encrypted digest is a PKCS #1 v1.5 signature block whose payload is the digest of the
// whole data content followed by the digest of the second value.
bool VerifyTextLayoutSigner(PKCS7_SIGNER_INFO* info, X509* signer, const EVP_MD* md, ByteView data,
                            ByteView second) {
  Tokra::EvpPkeyPtr key(X509_get_pubkey(signer));
  const std::optional<ByteVector> first = Digest(md, data);
  const std::optional<ByteVector> last = Digest(md, second);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA") || !first || !last) return false;
  ByteVector expected = *first;
  expected.insert(expected.end(), last->begin(), last->end());
  // No signature digest is set on this context, so recovery strips only the padding and returns
  // the raw payload, without expecting a DigestInfo around it. With SHA-256 the payload must be 32
  // + 32 = 64 bytes.
  Tokra::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  ByteVector recovered(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
  size_t length = recovered.size();
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &length, ASN1_STRING_get0_data(info->enc_digest),
                              static_cast<size_t>(ASN1_STRING_length(info->enc_digest))) != 1)
    return false;
  // The lengths must match before the comparison, since it reads that many bytes from both
  // buffers.
  return length == expected.size() && CRYPTO_memcmp(recovered.data(), expected.data(), length) == 0;
}

// Binary layout, other digests: the crypto library's signature check over the digest BIOs of the data.
bool VerifyBinaryLayoutSigner(PKCS7* message, PKCS7_SIGNER_INFO* info, X509* signer, ByteView data) {
  Tokra::BioPtr source(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!source) return false;
  // The digest BIOs are stacked on top of source. Ownership moves only after this succeeds; on a
  // null return source still frees the memory BIO.
  BIO* chain = PKCS7_dataInit(message, source.get());
  if (chain == nullptr) return false;
  (void)source.release();  // now the end of the chain
  Tokra::BioPtr owner(chain);
  ByteVector ignored;
  // Reading to the end is what feeds the digest BIOs; the bytes themselves are not needed.
  // PKCS7_signatureVerify then takes the finished digest from the chain, so the read must come
  // first.
  return ReadAll(chain, ignored) && PKCS7_signatureVerify(chain, message, info, signer) == 1;
}

// SM3 is tested before the layout, so an SM3 signer takes the SM2 check for binary and text
// content alike. The layout matters only for the other digests.
bool VerifySigner(PKCS7* message, PKCS7_SIGNER_INFO* info, X509* signer, ByteView data,
                  const Tokra::SignedContent& layout) {
  const int nid = OBJ_obj2nid(info->digest_alg->algorithm);
  if (nid == NID_sm3) return VerifySm2Signer(info, signer, data);
  if (layout.layout == Tokra::ContentLayout::Binary) return VerifyBinaryLayoutSigner(message, info, signer, data);
  return VerifyTextLayoutSigner(info, signer, EVP_get_digestbynid(nid), data, layout.secondValue);
}

// A missing output BIO counts as success and a short write as failure. With PKCS7_TEXT, SMIME_text
// removes the text/plain MIME header and fails if there is none.
bool WriteOut(BIO* out, ByteView data, int flags) {
  if (out == nullptr) return true;
  if (!(flags & PKCS7_TEXT))
    return data.empty() || BIO_write(out, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  Tokra::BioPtr text(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  return text && SMIME_text(text.get(), out) == 1;
}

// The extra byte is for the closing zero: a 10-byte value needs a capacity of at least 11, and
// *length then becomes 10. On refusal neither the buffer nor *length is touched.
bool Deliver(ByteView value, u8* out, u32* length) {
  if (out == nullptr || length == nullptr || value.size() + 1 > *length) return false;
  if (!value.empty()) std::memcpy(out, value.data(), value.size());
  out[value.size()] = 0;
  *length = static_cast<u32>(value.size());
  return true;
}

}  // namespace

KRN_API X509_STORE* create_store(void) {
  Tokra::X509StorePtr store(X509_STORE_new());
  if (!store) {
    std::fputs("创建X509_STORE_CTX时出错\n", stdout);
    return nullptr;
  }
  X509_STORE_set_verify_cb(store.get(), verify_callback);
  if (X509_STORE_set_default_paths(store.get()) != 1 || X509_STORE_add_lookup(store.get(), X509_LOOKUP_file()) == nullptr)
    return nullptr;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_CB_ISSUER_CHECK);
  // The caller now owns the store; on the earlier returns the smart pointer frees it.
  return store.release();
}

KRN_API int verify_callback(int verdict, X509_STORE_CTX* context) {
  X509* cert = X509_STORE_CTX_get_current_cert(context);
  const int depth = X509_STORE_CTX_get_error_depth(context);
  // Zeroed so that the log line shows an empty name when the context has no current certificate.
  char name[256] = {};
  if (cert != nullptr) X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  if (bio_err != nullptr) BIO_printf(bio_err, "depth=%d %s\n", depth, name);
  if (verdict == 0) {
    const int error = X509_STORE_CTX_get_error(context);
    if (bio_err != nullptr) BIO_printf(bio_err, "verify error:num=%d:%s\n", error, X509_verify_cert_error_string(error));
    // An error at depth 6 or more is reported as a too long chain, whatever it was. The switch
    // below reads the replaced code, so it then prints no issuer or date.
    if (depth > kMaxTrustedDepth) X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_CHAIN_TOO_LONG);
  }
  // The verdict stands: a certificate error is never turned into a success here.
  if (bio_err != nullptr && cert != nullptr) {
    switch (X509_STORE_CTX_get_error(context)) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
        BIO_printf(bio_err, "issuer= %s\n", name);
        break;
      case X509_V_ERR_CERT_NOT_YET_VALID:
      case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        BIO_printf(bio_err, "notBefore=");
        ASN1_TIME_print(bio_err, X509_get0_notBefore(cert));
        BIO_printf(bio_err, "\n");
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        BIO_printf(bio_err, "notAfter=");
        ASN1_TIME_print(bio_err, X509_get0_notAfter(cert));
        BIO_printf(bio_err, "\n");
        break;
      default:
        break;
    }
  }
  if (bio_err != nullptr) BIO_printf(bio_err, "verify return:%d\n", verdict);
  return verdict;
}

KRN_API int PKCS7_verify_nmbq(PKCS7* message, STACK_OF(X509) * certificates, X509_STORE* store, BIO* data, BIO* out,
                              int flags, Tokra::u8* content, Tokra::u32* contentLength, Tokra::u8* second,
                              Tokra::u32* secondLength) {
  if (message == nullptr) {
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_INVALID_NULL_POINTER);
    return 0;
  }
  // The type test must come first, because d is a union and d.sign has meaning only for signed
  // data.
  if (!PKCS7_type_is_signed(message) || message->d.sign == nullptr) {
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_WRONG_CONTENT_TYPE);
    return 0;
  }
  if (PKCS7_get_detached(message) && data == nullptr) {
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_CONTENT);
    return 0;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(message);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) == 0) {
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_NO_SIGNATURES_ON_DATA);
    return 0;
  }
  // The stack holds one certificate per signer info, in the same order, and the call fails if one
  // cannot be found. The certificates are borrowed, so SignersFree releases the stack but not its
  // elements.
  STACK_OF(X509)* signers = PKCS7_get0_signers(message, certificates, flags);
  if (signers == nullptr) return 0;
  struct SignersFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), SignersFree> signersOwner(signers);

  if (!(flags & PKCS7_NOVERIFY)) {
    // A store is required only when certificates are checked; with PKCS7_NOVERIFY it may be null.
    if (store == nullptr) return 0;
    for (int i = 0; i < sk_X509_num(signers); ++i)
      if (!VerifySignerCertificate(store, sk_X509_value(signers, i), message, flags)) return 0;
  }

  ByteVector bytes;
  // Content supplied by the caller takes precedence over content inside the message. Whichever is
  // used, the same bytes go to the layout parser and to the signature checks.
  if (data != nullptr) {
    if (!ReadAll(data, bytes)) return 0;
  } else if (const ASN1_OCTET_STRING* octets = message->d.sign->contents == nullptr
                                                    ? nullptr
                                                    : PKCS7_get_octet_string(message->d.sign->contents)) {
    const u8* p = ASN1_STRING_get0_data(octets);
    bytes.assign(p, p + ASN1_STRING_length(octets));
  }
  if (!WriteOut(out, bytes, flags)) return 0;

  // Parsing precedes the signature loop because the layout decides which check applies, and the
  // text check needs the second value.
  const std::optional<Tokra::SignedContent> layout = Tokra::ParseSignedContent(bytes);
  if (!layout) {
    ERR_raise(ERR_LIB_PKCS7, PKCS7_R_DECRYPT_ERROR);
    return 0;
  }
  if (!(flags & PKCS7_NOSIGS)) {
    // Index i pairs a signer info with its certificate, and a single failing signer rejects the
    // whole message.
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
      if (!VerifySigner(message, sk_PKCS7_SIGNER_INFO_value(infos, i), sk_X509_value(signers, i), bytes, *layout)) {
        ERR_raise(ERR_LIB_PKCS7, PKCS7_R_SIGNATURE_FAILURE);
        return 0;
      }
    }
  }
  // Only verified data leaves, and only into room the caller has.
  return Deliver(layout->content, content, contentLength) && Deliver(layout->secondValue, second, secondLength) ? 1 : 0;
}

KRN_API int P7_verify(const Tokra::u8* der, Tokra::u32 length, Tokra::u8* content, Tokra::u32* contentLength,
                      Tokra::u8* second, Tokra::u32* secondLength) {
  // The upper bound keeps the cast to long positive where long has 32 bits, and keeps later
  // content sizes within int.
  if (der == nullptr || length == 0 || length > 0x7FFFFFFF) return 0;
  const unsigned char* p = der;
  Tokra::Pkcs7Ptr message(d2i_PKCS7(nullptr, &p, static_cast<long>(length)));
  Tokra::X509StorePtr store(create_store());
  if (!message || !store) return 0;
  // With no extra certificates and no data BIO, the signer certificates and the content must both
  // be inside the message; a detached signature is refused.
  return PKCS7_verify_nmbq(message.get(), nullptr, store.get(), nullptr, nullptr, 0, content, contentLength, second,
                           secondLength);
}
