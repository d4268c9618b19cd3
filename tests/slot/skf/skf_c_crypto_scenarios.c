/* The cryptographic scenario of the plain-C SKF client. Every function it calls is looked up by name in the
 * loaded library, as outside software does. */
#include "tests/slot/skf/skf_c_crypto_scenarios.h"

#include <stdio.h>
#include <string.h>

/* Runs SM2, RSA and SM4 operations on one plugged token through function pointers looked up by
   name. skf_scenario_crypto plugs token 0, opens its first application, verifies the user PIN and
   creates a container for each key type, then hands these to the three parts. The caller fills
   message, identity and the SM4 key and IV in SkfCryptoResults beforehand; the parts read them and
   write their outputs beside them. The first failed check returns its line at once through
   SKF_RUN. */
typedef ULONG (*PFN_GenECCKeyPair)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB *);
typedef ULONG (*PFN_GenRSAKeyPair)(HCONTAINER, ULONG, RSAPUBLICKEYBLOB *);
typedef ULONG (*PFN_ExportPublicKey)(HCONTAINER, BOOL, BYTE *, ULONG *);
typedef ULONG (*PFN_SignData)(ULONG, HCONTAINER, BYTE *, ULONG, BYTE *, ULONG *);
typedef ULONG (*PFN_ECCSignDataEx)(HCONTAINER, ULONG, const BYTE *, ULONG, ECCSIGNATUREBLOB *);
typedef ULONG (*PFN_RSASignDataEx)(HCONTAINER, ULONG, const BYTE *, ULONG, BYTE *, ULONG *);
typedef ULONG (*PFN_DigestInit)(DEVHANDLE, ULONG, ECCPUBLICKEYBLOB *, unsigned char *, ULONG, HANDLE *);
typedef ULONG (*PFN_Digest)(HANDLE, BYTE *, ULONG, BYTE *, ULONG *);
typedef ULONG (*PFN_DigestUpdate)(HANDLE, BYTE *, ULONG);
typedef ULONG (*PFN_ECCSignHash)(HCONTAINER, BOOL, HANDLE, ECCSIGNATUREBLOB *);
typedef ULONG (*PFN_CloseHandle)(HANDLE);
typedef ULONG (*PFN_ExtECCEncrypt)(DEVHANDLE, ECCPUBLICKEYBLOB *, BYTE *, ULONG, ECCCIPHERBLOB *);
typedef ULONG (*PFN_ECCDecrypt)(HCONTAINER, BOOL, ECCCIPHERBLOB *, BYTE *, ULONG *);
typedef ULONG (*PFN_SetSymmKey)(DEVHANDLE, BYTE *, ULONG, HANDLE *);
typedef ULONG (*PFN_CipherInit)(HANDLE, BLOCKCIPHERPARAM);
typedef ULONG (*PFN_CipherUpdate)(HANDLE, BYTE *, ULONG, BYTE *, ULONG *);
typedef ULONG (*PFN_CipherFinal)(HANDLE, BYTE *, ULONG *);
typedef ULONG (*PFN_MacInit)(HANDLE, BLOCKCIPHERPARAM *, HANDLE *);
typedef ULONG (*PFN_Mac)(HANDLE, BYTE *, ULONG, BYTE *, ULONG *);

/* Declares a local function pointer named after the export, so it cannot be wrapped in do/while
   like the check macros: the variable has to stay in scope. A missing export makes the calling
   function return its line. */
#define LOOKUP(c, type, name)                                                 \
  type name = (type)skf_client_lookup((c), "SKF_" #name);                     \
  SKF_CHECK((c), name != NULL)

/* SKF functions take non-const strings, so constants are copied into a writable buffer first.
   Returning the buffer lets the copy stand inside the argument list. A value longer than room - 1
   characters is cut. */
static char *text(char *buffer, size_t room, const char *value) {
  snprintf(buffer, room, "%s", value);
  return buffer;
}

static int sm2_part(SkfClient *c, const SkfBus *bus, DEVHANDLE dev, HCONTAINER cnt, SkfCryptoResults *out) {
  LOOKUP(c, PFN_GenECCKeyPair, GenECCKeyPair);
  LOOKUP(c, PFN_ExportPublicKey, ExportPublicKey);
  LOOKUP(c, PFN_SignData, SignData);
  LOOKUP(c, PFN_ECCSignDataEx, ECCSignDataEx);
  LOOKUP(c, PFN_DigestInit, DigestInit);
  LOOKUP(c, PFN_Digest, Digest);
  LOOKUP(c, PFN_DigestUpdate, DigestUpdate);
  LOOKUP(c, PFN_ECCSignHash, ECCSignHash);
  LOOKUP(c, PFN_CloseHandle, CloseHandle);
  LOOKUP(c, PFN_ExtECCEncrypt, ExtECCEncrypt);
  LOOKUP(c, PFN_ECCDecrypt, ECCDecrypt);
  ECCPUBLICKEYBLOB exported;
  ULONG len = 0;
  HANDLE hash = NULL;
  ULONG idLen = (ULONG)strlen(out->identity);

  /* The press is given before the call because the call itself blocks this thread while the token
     asks for confirmation. */
  bus->press(bus->context, 0);
  SKF_CHECK_EQ(c, GenECCKeyPair(cnt, SGD_SM2_1, &out->sm2Pub), SAR_OK);
  /* With no buffer the call only reports the needed size in len; the second call then takes len as
     the room it may fill. */
  SKF_CHECK_EQ(c, ExportPublicKey(cnt, 1, NULL, &len), SAR_OK);
  SKF_CHECK_EQ(c, len, sizeof(ECCPUBLICKEYBLOB));
  SKF_CHECK_EQ(c, ExportPublicKey(cnt, 1, (BYTE *)&exported, &len), SAR_OK);
  SKF_CHECK_EQ(c, memcmp(&exported, &out->sm2Pub, sizeof exported), 0);

  len = sizeof out->sm2SignData;
  SKF_CHECK_EQ(c, SignData(0x00020201, cnt, out->message, sizeof out->message, (BYTE *)&out->sm2SignData, &len),
               SAR_OK);
  SKF_CHECK_EQ(c, len, 128);
  SKF_CHECK_EQ(c, ECCSignDataEx(cnt, 1, out->message, sizeof out->message, &out->sm2SignDataEx), SAR_OK);

  /* Giving the public key and the identity makes this the SM2 form of the digest: SM3 first takes
     in a value derived from both, then the message. Another key or identity gives another digest. */
  SKF_CHECK_EQ(c, DigestInit(dev, SGD_SM3, &out->sm2Pub, (unsigned char *)out->identity, idLen, &hash), SAR_OK);
  len = sizeof out->sm2Digest;
  SKF_CHECK_EQ(c, Digest(hash, out->message, sizeof out->message, out->sm2Digest, &len), SAR_OK);
  SKF_CHECK_EQ(c, CloseHandle(hash), SAR_OK);
  /* Digest finished the first hash, so the run in pieces starts from a new handle. */
  SKF_CHECK_EQ(c, DigestInit(dev, SGD_SM3, &out->sm2Pub, (unsigned char *)out->identity, idLen, &hash), SAR_OK);
  /* The message goes in as 50 and 150 bytes. The cut does not fall on a 64-byte SM3 block, so the
     handle has to carry a partial block over to the next update. */
  SKF_CHECK_EQ(c, DigestUpdate(hash, out->message, 50), SAR_OK);
  SKF_CHECK_EQ(c, DigestUpdate(hash, out->message + 50, sizeof out->message - 50), SAR_OK);
  /* The hash handle is signed while still open, without a call to Digest; it has to be closed
     afterwards all the same. */
  SKF_CHECK_EQ(c, ECCSignHash(cnt, 1, hash, &out->sm2SignHash), SAR_OK);
  SKF_CHECK_EQ(c, CloseHandle(hash), SAR_OK);

  /* Encrypted on the host, opened on the token. */
  {
    /* The cipher blob ends in data of variable length, so it is laid out in raw bytes: 164 for the
       fixed fields and 48 for the ciphertext, which in SM2 is as long as the plaintext. */
    BYTE blob[164 + 48], plain[48], back[48];
    ULONG backLen = sizeof back;
    memcpy(plain, out->message, sizeof plain);
    SKF_CHECK_EQ(c, ExtECCEncrypt(dev, &out->sm2Pub, plain, sizeof plain, (ECCCIPHERBLOB *)blob), SAR_OK);
    SKF_CHECK_EQ(c, ((ECCCIPHERBLOB *)blob)->CipherLen, sizeof plain);
    SKF_CHECK_EQ(c, ECCDecrypt(cnt, 1, (ECCCIPHERBLOB *)blob, back, &backLen), SAR_OK);
    SKF_CHECK_EQ(c, backLen, sizeof plain);
    SKF_CHECK_EQ(c, memcmp(back, plain, sizeof plain), 0);
  }
  return 0;
}

static int rsa_part(SkfClient *c, const SkfBus *bus, HCONTAINER cnt, SkfCryptoResults *out) {
  LOOKUP(c, PFN_GenRSAKeyPair, GenRSAKeyPair);
  LOOKUP(c, PFN_SignData, SignData);
  LOOKUP(c, PFN_RSASignDataEx, RSASignDataEx);
  ULONG len = sizeof out->rsaSignData;
  bus->press(bus->context, 0);
  /* A 1024-bit modulus gives signatures of 1024 / 8 = 128 bytes, exactly the size of both result
     buffers. A larger key would need larger ones. */
  SKF_CHECK_EQ(c, GenRSAKeyPair(cnt, 1024, &out->rsaPub), SAR_OK);
  SKF_CHECK_EQ(c, SignData(0x00010004, cnt, out->message, sizeof out->message, out->rsaSignData, &len), SAR_OK);
  SKF_CHECK_EQ(c, len, 128);
  /* len now holds the previous signature's length, so it is set to the room again before the next
     call. */
  len = sizeof out->rsaSignDataEx;
  SKF_CHECK_EQ(c, RSASignDataEx(cnt, 2, out->message, sizeof out->message, out->rsaSignDataEx, &len), SAR_OK);
  SKF_CHECK_EQ(c, len, 128);
  return 0;
}

static int sm4_part(SkfClient *c, DEVHANDLE dev, SkfCryptoResults *out) {
  LOOKUP(c, PFN_SetSymmKey, SetSymmKey);
  LOOKUP(c, PFN_CipherInit, EncryptInit);
  LOOKUP(c, PFN_CipherUpdate, EncryptUpdate);
  LOOKUP(c, PFN_CipherFinal, EncryptFinal);
  LOOKUP(c, PFN_CipherInit, DecryptInit);
  LOOKUP(c, PFN_CipherUpdate, DecryptUpdate);
  LOOKUP(c, PFN_CipherFinal, DecryptFinal);
  LOOKUP(c, PFN_MacInit, MacInit);
  LOOKUP(c, PFN_Mac, Mac);
  LOOKUP(c, PFN_CloseHandle, CloseHandle);
  HANDLE key = NULL, mac = NULL;
  BLOCKCIPHERPARAM param;
  ULONG at = 0, len = 0, total = 0;
  BYTE back[256];

  memset(&param, 0, sizeof param);
  memcpy(param.IV, out->sm4Iv, 16);
  param.IVLen = 16;
  param.PaddingType = 1;
  SKF_CHECK_EQ(c, SetSymmKey(dev, out->sm4Key, SGD_SM4_CBC, &key), SAR_OK);
  SKF_CHECK_EQ(c, EncryptInit(key, param), SAR_OK);
  /* Pieces of 37 bytes never line up with the 16-byte block: 200 bytes go in as five pieces of 37
     and one of 15. Each update may give back fewer or more bytes than it took, so output advances
     by len and input by piece. */
  while (at < sizeof out->message) {
    ULONG piece = sizeof out->message - at < 37 ? (ULONG)(sizeof out->message - at) : 37;
    len = (ULONG)sizeof out->sm4Cipher - total;
    SKF_CHECK_EQ(c, EncryptUpdate(key, out->message + at, piece, out->sm4Cipher + total, &len), SAR_OK);
    total += len;
    at += piece;
  }
  len = (ULONG)sizeof out->sm4Cipher - total;
  /* The final call writes the padded last block: 200 bytes of message grow by 8 to the next
     multiple of 16, which is the 208 bytes of sm4Cipher. */
  SKF_CHECK_EQ(c, EncryptFinal(key, out->sm4Cipher + total, &len), SAR_OK);
  total += len;
  out->sm4CipherLen = total;

  /* Back in two pieces. */
  SKF_CHECK_EQ(c, DecryptInit(key, param), SAR_OK);
  len = sizeof back;
  SKF_CHECK_EQ(c, DecryptUpdate(key, out->sm4Cipher, 96, back, &len), SAR_OK);
  /* From here at counts decrypted bytes. An update may hold back the last block, since padding can
     only be removed once the end is known, so the second output starts where the first really
     stopped. */
  at = len;
  len = (ULONG)sizeof back - at;
  SKF_CHECK_EQ(c, DecryptUpdate(key, out->sm4Cipher + 96, total - 96, back + at, &len), SAR_OK);
  at += len;
  len = (ULONG)sizeof back - at;
  SKF_CHECK_EQ(c, DecryptFinal(key, back + at, &len), SAR_OK);
  at += len;
  SKF_CHECK_EQ(c, at, sizeof out->message);
  SKF_CHECK_EQ(c, memcmp(back, out->message, at), 0);

  /* Without padding the input has to be whole blocks, so the MAC covers 192 bytes (12 blocks of
     16) and not all 200. */
  param.PaddingType = 0;
  SKF_CHECK_EQ(c, MacInit(key, &param, &mac), SAR_OK);
  len = sizeof out->mac;
  SKF_CHECK_EQ(c, Mac(mac, out->message, 192, out->mac, &len), SAR_OK);
  SKF_CHECK_EQ(c, len, 16);
  /* The key is closed before the MAC on purpose; in the other order the next expectation could not
     hold. */
  SKF_CHECK_EQ(c, CloseHandle(key), SAR_OK);
  SKF_CHECK_EQ(c, CloseHandle(mac), SAR_INVALIDHANDLEERR); /* closed with its key */
  return 0;
}

int skf_scenario_crypto(SkfClient *c, const SkfBus *bus, const char *userPin, SkfCryptoResults *out) {
  char name[16], names[256], pin[64], cntName[32];
  ULONG size = sizeof names, retry = 0;
  DEVHANDLE dev = NULL;
  HAPPLICATION app = NULL;
  HCONTAINER sm2 = NULL, rsa = NULL;

  SKF_RUN(skf_client_plug(c, bus, 0, name));
  SKF_RUN(skf_client_connect(c, name, &dev));
  memset(names, 0, sizeof names);
  SKF_CHECK_EQ(c, c->EnumApplication(dev, names, &size), SAR_OK);
  /* The list starts with its first name, and that name's NUL ends the string, so the whole list
     can be passed as the name of the first application. */
  SKF_CHECK_EQ(c, c->OpenApplication(dev, names, &app), SAR_OK);
  SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, text(pin, sizeof pin, userPin), &retry), SAR_OK);
  SKF_CHECK_EQ(c, c->CreateContainer(app, text(cntName, sizeof cntName, "CryptoSm2"), &sm2), SAR_OK);
  SKF_CHECK_EQ(c, c->CreateContainer(app, text(cntName, sizeof cntName, "CryptoRsa"), &rsa), SAR_OK);
  SKF_RUN(sm2_part(c, bus, dev, sm2, out));
  SKF_RUN(rsa_part(c, bus, rsa, out));
  SKF_RUN(sm4_part(c, dev, out));
  /* Handles are closed from the inside out. The containers are not deleted and the token stays
     plugged. */
  SKF_CHECK_EQ(c, c->CloseContainer(sm2), SAR_OK);
  SKF_CHECK_EQ(c, c->CloseContainer(rsa), SAR_OK);
  SKF_CHECK_EQ(c, c->CloseApplication(app), SAR_OK);
  SKF_CHECK_EQ(c, c->DisConnectDev(dev), SAR_OK);
  return 0;
}
