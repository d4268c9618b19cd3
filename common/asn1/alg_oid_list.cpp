// The table of named OIDs and the generator that prints it as source-text lines.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"

namespace {

// Prints a built-in table of named OIDs as aligned source text, one initializer row per table row.
// The builder opens the output file, walks the table until the row with the empty name, converts
// each dotted OID to DER and lays out name, OID and DER text at fixed columns in one line buffer.
// The name and OID go through a small placing helper, while the DER text is appended directly
// because its length decides where the line ends. The first failure stops the walk, but the file
// is still closed, and whatever was written before it stays on disk.
struct BlkAlgOidTag {
  // Holds at most 31 characters and the terminator; a longer literal in the table does not
  // compile.
  char name[32];
  // Dotted decimal text of at most 63 characters. An OID may occur under more than one name:
  // 1.2.840.113549.1.7.5 is listed as both RSA_digestedData and RSA_hashedData.
  char oid[64];
};

// Ended by the row with an empty name.
const BlkAlgOidTag g_pblkAlgOid[] = {
    {"RSA", "1.2.840.113549"},
    {"PKCS", "1.2.840.113549.1"},
    {"RSA_HASH", "1.2.840.113549.2"},
    {"RSA_ENCRYPT", "1.2.840.113549.3"},
    {"PKCS_1", "1.2.840.113549.1.1"},
    {"PKCS_2", "1.2.840.113549.1.2"},
    {"PKCS_3", "1.2.840.113549.1.3"},
    {"PKCS_4", "1.2.840.113549.1.4"},
    {"PKCS_5", "1.2.840.113549.1.5"},
    {"PKCS_6", "1.2.840.113549.1.6"},
    {"PKCS_7", "1.2.840.113549.1.7"},
    {"PKCS_8", "1.2.840.113549.1.8"},
    {"PKCS_9", "1.2.840.113549.1.9"},
    {"PKCS_10", "1.2.840.113549.1.10"},
    {"PKCS_12", "1.2.840.113549.1.12"},
    {"RSA_RSA", "1.2.840.113549.1.1.1"},
    {"RSA_MD2RSA", "1.2.840.113549.1.1.2"},
    {"RSA_MD4RSA", "1.2.840.113549.1.1.3"},
    {"RSA_MD5RSA", "1.2.840.113549.1.1.4"},
    {"RSA_SHA1RSA", "1.2.840.113549.1.1.5"},
    {"RSA_SETOAEP_RSA", "1.2.840.113549.1.1.6"},
    {"RSAES_OAEP", "1.2.840.113549.1.1.7"},
    {"RSA_MGF1", "1.2.840.113549.1.1.8"},
    {"RSA_PSPECIFIED", "1.2.840.113549.1.1.9"},
    {"RSA_SSA_PSS", "1.2.840.113549.1.1.10"},
    {"RSA_SHA256RSA", "1.2.840.113549.1.1.11"},
    {"RSA_SHA384RSA", "1.2.840.113549.1.1.12"},
    {"RSA_SHA512RSA", "1.2.840.113549.1.1.13"},
    {"RSA_DH", "1.2.840.113549.1.3.1"},
    {"RSA_data", "1.2.840.113549.1.7.1"},
    {"RSA_signedData", "1.2.840.113549.1.7.2"},
    {"RSA_envelopedData", "1.2.840.113549.1.7.3"},
    {"RSA_signEnvData", "1.2.840.113549.1.7.4"},
    {"RSA_digestedData", "1.2.840.113549.1.7.5"},
    {"RSA_hashedData", "1.2.840.113549.1.7.5"},
    {"RSA_encryptedData", "1.2.840.113549.1.7.6"},
    {"RSA_emailAddr", "1.2.840.113549.1.9.1"},
    {"RSA_unstructName", "1.2.840.113549.1.9.2"},
    {"RSA_contentType", "1.2.840.113549.1.9.3"},
    {"RSA_messageDigest", "1.2.840.113549.1.9.4"},
    {"RSA_signingTime", "1.2.840.113549.1.9.5"},
    {"RSA_counterSign", "1.2.840.113549.1.9.6"},
    {"RSA_challengePwd", "1.2.840.113549.1.9.7"},
    {"RSA_unstructAddr", "1.2.840.113549.1.9.8"},
    {"RSA_extCertAttrs", "1.2.840.113549.1.9.9"},
    {"RSA_certExtensions", "1.2.840.113549.1.9.14"},
    {"RSA_SMIMECapabilities", "1.2.840.113549.1.9.15"},
    {"RSA_preferSignedData", "1.2.840.113549.1.9.15.1"},
    {"RSA_SMIMEalg", "1.2.840.113549.1.9.16.3"},
    {"RSA_SMIMEalgESDH", "1.2.840.113549.1.9.16.3.5"},
    {"RSA_SMIMEalgCMS3DESwrap", "1.2.840.113549.1.9.16.3.6"},
    {"RSA_SMIMEalgCMSRC2wrap", "1.2.840.113549.1.9.16.3.7"},
    {"RSA_MD2", "1.2.840.113549.2.2"},
    {"RSA_MD4", "1.2.840.113549.2.4"},
    {"RSA_MD5", "1.2.840.113549.2.5"},
    {"RSA_RC2CBC", "1.2.840.113549.3.2"},
    {"RSA_RC4", "1.2.840.113549.3.4"},
    {"RSA_DES_EDE3_CBC", "1.2.840.113549.3.7"},
    {"RSA_RC5_CBCPad", "1.2.840.113549.3.9"},
    {"ANSI_X942", "1.2.840.10046"},
    {"ANSI_X942_DH", "1.2.840.10046.2.1"},
    {"X957", "1.2.840.10040"},
    {"X957_DSA", "1.2.840.10040.4.1"},
    {"X957_SHA1DSA", "1.2.840.10040.4.3"},
    {"ECC_PUBLIC_KEY", "1.2.840.10045.2.1"},
    {"ECC_CURVE_P256", "1.2.840.10045.3.1.7"},
    {"ECC_CURVE_P384", "1.3.132.0.34"},
    {"ECC_CURVE_P521", "1.3.132.0.35"},
    {"ECDSA_SHA1", "1.2.840.10045.4.1"},
    {"ECDSA_SPECIFIED", "1.2.840.10045.4.3"},
    {"ECDSA_SHA256", "1.2.840.10045.4.3.2"},
    {"ECDSA_SHA384", "1.2.840.10045.4.3.3"},
    {"ECDSA_SHA512", "1.2.840.10045.4.3.4"},
    {"NIST_AES128_CBC", "2.16.840.1.101.3.4.1.2"},
    {"NIST_AES192_CBC", "2.16.840.1.101.3.4.1.22"},
    {"NIST_AES256_CBC", "2.16.840.1.101.3.4.1.42"},
    {"NIST_AES128_WRAP", "2.16.840.1.101.3.4.1.5"},
    {"NIST_AES192_WRAP", "2.16.840.1.101.3.4.1.25"},
    {"NIST_AES256_WRAP", "2.16.840.1.101.3.4.1.45"},
    {"DH_SINGLE_PASS_STDDH_SHA1_KDF", "1.3.133.16.840.63.0.2"},
    {"DS", "2.5"},
    {"DSALG", "2.5.8"},
    {"DSALG_CRPT", "2.5.8.1"},
    {"DSALG_HASH", "2.5.8.2"},
    {"DSALG_SIGN", "2.5.8.3"},
    {"DSALG_RSA", "2.5.8.1.1"},
    {"OIW", "1.3.14"},
    {"OIWSEC", "1.3.14.3.2"},
    {"OIWSEC_md4RSA", "1.3.14.3.2.2"},
    {"OIWSEC_md5RSA", "1.3.14.3.2.3"},
    {"OIWSEC_md4RSA2", "1.3.14.3.2.4"},
    {"OIWSEC_desECB", "1.3.14.3.2.6"},
    {"OIWSEC_desCBC", "1.3.14.3.2.7"},
    {"OIWSEC_desOFB", "1.3.14.3.2.8"},
    {"OIWSEC_desCFB", "1.3.14.3.2.9"},
    {"OIWSEC_desMAC", "1.3.14.3.2.10"},
    {"OIWSEC_rsaSign", "1.3.14.3.2.11"},
    {"OIWSEC_dsa", "1.3.14.3.2.12"},
    {"OIWSEC_shaDSA", "1.3.14.3.2.13"},
    {"OIWSEC_mdc2RSA", "1.3.14.3.2.14"},
    {"OIWSEC_shaRSA", "1.3.14.3.2.15"},
    {"OIWSEC_dhCommMod", "1.3.14.3.2.16"},
    {"OIWSEC_desEDE", "1.3.14.3.2.17"},
    {"OIWSEC_sha", "1.3.14.3.2.18"},
    {"OIWSEC_mdc2", "1.3.14.3.2.19"},
    {"OIWSEC_dsaComm", "1.3.14.3.2.20"},
    {"OIWSEC_dsaCommSHA", "1.3.14.3.2.21"},
    {"OIWSEC_rsaXchg", "1.3.14.3.2.22"},
    {"OIWSEC_keyHashSeal", "1.3.14.3.2.23"},
    {"OIWSEC_md2RSASign", "1.3.14.3.2.24"},
    {"OIWSEC_md5RSASign", "1.3.14.3.2.25"},
    {"OIWSEC_sha1", "1.3.14.3.2.26"},
    {"OIWSEC_dsaSHA1", "1.3.14.3.2.27"},
    {"OIWSEC_dsaCommSHA1", "1.3.14.3.2.28"},
    {"OIWSEC_sha1RSASign", "1.3.14.3.2.29"},
    {"OIWDIR", "1.3.14.7.2"},
    {"OIWDIR_CRPT", "1.3.14.7.2.1"},
    {"OIWDIR_HASH", "1.3.14.7.2.2"},
    {"OIWDIR_SIGN", "1.3.14.7.2.3"},
    {"OIWDIR_md2", "1.3.14.7.2.2.1"},
    {"OIWDIR_md2RSA", "1.3.14.7.2.3.1"},
    {"INFOSEC", "2.16.840.1.101.2.1"},
    {"INFOSEC_sdnsSignature", "2.16.840.1.101.2.1.1.1"},
    {"INFOSEC_mosaicSignature", "2.16.840.1.101.2.1.1.2"},
    {"INFOSEC_sdnsConfidentiality", "2.16.840.1.101.2.1.1.3"},
    {"INFOSEC_mosaicConfidentiality", "2.16.840.1.101.2.1.1.4"},
    {"INFOSEC_sdnsIntegrity", "2.16.840.1.101.2.1.1.5"},
    {"INFOSEC_mosaicIntegrity", "2.16.840.1.101.2.1.1.6"},
    {"INFOSEC_sdnsTokenProtection", "2.16.840.1.101.2.1.1.7"},
    {"INFOSEC_mosaicTokenProtection", "2.16.840.1.101.2.1.1.8"},
    {"INFOSEC_sdnsKeyManagement", "2.16.840.1.101.2.1.1.9"},
    {"INFOSEC_mosaicKeyManagement", "2.16.840.1.101.2.1.1.10"},
    {"INFOSEC_sdnsKMandSig", "2.16.840.1.101.2.1.1.11"},
    {"INFOSEC_mosaicKMandSig", "2.16.840.1.101.2.1.1.12"},
    {"INFOSEC_SuiteASignature", "2.16.840.1.101.2.1.1.13"},
    {"INFOSEC_SuiteAConfidentiality", "2.16.840.1.101.2.1.1.14"},
    {"INFOSEC_SuiteAIntegrity", "2.16.840.1.101.2.1.1.15"},
    {"INFOSEC_SuiteATokenProtection", "2.16.840.1.101.2.1.1.16"},
    {"INFOSEC_SuiteAKeyManagement", "2.16.840.1.101.2.1.1.17"},
    {"INFOSEC_SuiteAKMandSig", "2.16.840.1.101.2.1.1.18"},
    {"INFOSEC_mosaicUpdatedSig", "2.16.840.1.101.2.1.1.19"},
    {"INFOSEC_mosaicKMandUpdSig", "2.16.840.1.101.2.1.1.20"},
    {"INFOSEC_mosaicUpdatedInteg", "2.16.840.1.101.2.1.1.21"},
    {"NIST_sha256", "2.16.840.1.101.3.4.2.1"},
    {"NIST_sha384", "2.16.840.1.101.3.4.2.2"},
    {"NIST_sha512", "2.16.840.1.101.3.4.2.3"},
    {"SM2", "1.2.156.10197.1.301"},
    {"SM3", "1.2.156.10197.1.401"},
    {"SM2_SM3", "1.2.156.10197.1.501"},
    {"RSA_SM2", "1.2.156.10197.1.504"},
    {"", ""},
};
// The count includes the end row, so adding or removing a name means changing 151 here. The check
// covers only the number of rows, not that the empty one is still last, which the loop in the
// builder depends on.
static_assert(sizeof(g_pblkAlgOid) / sizeof(g_pblkAlgOid[0]) == 151, "150 named rows and the end row");

// The name field before this column takes the name plus four characters of punctuation. The
// longest name the row type can hold therefore ends at 2 + 31 + 2 = 35, well short of 48.
constexpr u32 kOidColumn = 48;
// The OID field has 96 - 48 = 48 characters, three of them punctuation, so an OID of up to 45
// characters fits. The row type would accept 63, so a longer OID needs this column moved, or the
// DER text would overwrite its end.
constexpr u32 kDerColumn = 96;
// After the opening quote at column 96 there are 256 - 97 = 159 characters left. Five go to the
// line ending, which leaves 154 for the DER text; a longer encoding needs a wider line.
constexpr u32 kLineWidth = 256;

// Opening or writing the file fails with the file layer's codes.
constexpr u32 kErrOpen = 0xE0600015;

// Copies the three pieces back to back without a terminator, so the spaces already in the line
// remain behind them. Nothing is checked against the line width; the caller picks columns that
// leave enough room. With column 0 and the name RSA the result is {"RSA", in columns 0 to 6.
void PlaceText(char *line, u32 column, const char *prefix, const char *text, const char *suffix) {
  u32 n = static_cast<u32>(std::strlen(prefix));
  std::memcpy(line + column, prefix, n);
  u32 t = static_cast<u32>(std::strlen(text));
  std::memcpy(line + column + n, text, t);
  std::memcpy(line + column + n + t, suffix, std::strlen(suffix));
}

}  // namespace

QE_API u32 QeBuildAlgOidList(const char *path) {
  if (path == nullptr) return QE_ERR_INVALID_PARAM;
  // Binary mode keeps the explicit CR LF of each line unchanged on platforms that translate line
  // ends in text mode. An existing file is emptied at this point, before any row has been
  // converted.
  std::FILE *file = std::fopen(path, "wb");
  if (file == nullptr) return kErrOpen;
  u32 rc = QE_OK;
  for (const BlkAlgOidTag *row = g_pblkAlgOid; row->name[0] != '\0' && rc == QE_OK; ++row) {
    // Room for a tag octet, a single length octet and the 127 content octets that such a short
    // length can announce at most.
    u8 der[2 + 127];
    u32 derLen = 0;
    rc = QeDerOidStr2Hex(row->oid, der, &derLen);
    // Leaves the loop rather than the function, so that the file is still closed below.
    if (rc != QE_OK) break;
    char line[kLineWidth + 1];
    // The blanks become the padding between the columns. The buffer is new for each row, so
    // without this fill the gaps would hold indeterminate bytes.
    std::memset(line, ' ', kLineWidth);
    PlaceText(line, 0, "{\"", row->name, "\",");
    PlaceText(line, kOidColumn, "\"", row->oid, "\",");
    line[kDerColumn] = '"';
    // The return value is used as the number of characters placed after the opening quote, so end
    // is the column just behind the DER text.
    u32 end = kDerColumn + 1 + QeHex2Code(der, derLen, line + kDerColumn + 1);
    // Five characters are copied: quote, brace, comma, CR and LF. The literal's terminator is left
    // out because the line is written by length.
    std::memcpy(line + end, "\"},\r\n", 5);
    end += 5;
    // Only the first end characters go out, so the blanks behind the line ending do not reach the
    // file.
    if (std::fwrite(line, 1, end, file) != end) rc = QE_ERR_WRITE;
  }
  // Buffered output may reach the disk only at close, so a full disk can show up here first. An
  // earlier error is kept, since it tells more about the cause.
  if (std::fclose(file) != 0 && rc == QE_OK) rc = QE_ERR_WRITE;
  return rc;
}
