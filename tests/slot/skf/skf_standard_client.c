/* A GM/T 0016 client program in plain C that behaves as standard outside software does: it loads the SKF
 * library with dlopen() and takes every function from it by name. Each run is a process of its own:
 *
 *   skf_standard_client <library> enroll <user PIN> <container>
 *       finds the device with SKF_EnumDev, makes the container with an SM2 signing pair in the first
 *       application, and prints "DEVICE <name>";
 *   skf_standard_client <library> sign <device name> <user PIN> <container> <device key, hex> <message, hex>
 *       connects by that name without enumerating, reads DEVINFO, locks the device, authenticates it by
 *       challenge and response under the algorithm DEVINFO announces, opens the first application and
 *       verifies the PIN, opens the container, exports the signing key, signs the SM3 digest with Z of the
 *       message under the default identity, and closes container, application and device in that order; it
 *       prints "PUB <ECCPUBLICKEYBLOB, hex>" and "SIG <ECCSIGNATUREBLOB, hex>".
 *
 * It exits with 0 when every step held, else with 1 and the line of the first failed step on stderr. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "slot/skf/skf_types.h"

typedef ULONG (*PFN_EnumDev)(BOOL, LPSTR, ULONG *);
typedef ULONG (*PFN_ConnectDev)(LPSTR, DEVHANDLE *);
typedef ULONG (*PFN_DisConnectDev)(DEVHANDLE);
typedef ULONG (*PFN_GetDevInfo)(DEVHANDLE, DEVINFO *);
typedef ULONG (*PFN_LockDev)(DEVHANDLE, ULONG);
typedef ULONG (*PFN_UnlockDev)(DEVHANDLE);
typedef ULONG (*PFN_GenRandom)(DEVHANDLE, BYTE *, ULONG);
typedef ULONG (*PFN_SetSymmKey)(DEVHANDLE, BYTE *, ULONG, HANDLE *);
typedef ULONG (*PFN_EncryptInit)(HANDLE, BLOCKCIPHERPARAM);
typedef ULONG (*PFN_Encrypt)(HANDLE, BYTE *, ULONG, BYTE *, ULONG *);
typedef ULONG (*PFN_CloseHandle)(HANDLE);
typedef ULONG (*PFN_DevAuth)(DEVHANDLE, BYTE *, ULONG);
typedef ULONG (*PFN_EnumApplication)(DEVHANDLE, LPSTR, ULONG *);
typedef ULONG (*PFN_OpenApplication)(DEVHANDLE, LPSTR, HAPPLICATION *);
typedef ULONG (*PFN_CloseApplication)(HAPPLICATION);
typedef ULONG (*PFN_VerifyPIN)(HAPPLICATION, ULONG, LPSTR, ULONG *);
typedef ULONG (*PFN_CreateContainer)(HAPPLICATION, LPSTR, HCONTAINER *);
typedef ULONG (*PFN_OpenContainer)(HAPPLICATION, LPSTR, HCONTAINER *);
typedef ULONG (*PFN_CloseContainer)(HCONTAINER);
typedef ULONG (*PFN_GenECCKeyPair)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB *);
typedef ULONG (*PFN_ExportPublicKey)(HCONTAINER, BOOL, BYTE *, ULONG *);
typedef ULONG (*PFN_DigestInit)(DEVHANDLE, ULONG, ECCPUBLICKEYBLOB *, unsigned char *, ULONG, HANDLE *);
typedef ULONG (*PFN_Digest)(HANDLE, BYTE *, ULONG, BYTE *, ULONG *);
typedef ULONG (*PFN_ECCSignData)(HCONTAINER, BYTE *, ULONG, ECCSIGNATUREBLOB *);

static void *library;

static int fail(int line, const char *what, unsigned long got) {
  fprintf(stderr, "skf_standard_client: line %d: %s answered 0x%lX\n", line, what, got);
  return line;
}

/* A step that must answer SAR_OK. */
#define STEP(call)                                                     \
  do {                                                                 \
    ULONG step_rc_ = (call);                                           \
    if (step_rc_ != SAR_OK) return fail(__LINE__, #call, step_rc_);    \
  } while (0)
#define REQUIRE(cond)                                                  \
  do {                                                                 \
    if (!(cond)) return fail(__LINE__, #cond, 0);                      \
  } while (0)

/* Binds SKF_<name> to a local pointer of type PFN_<name>, as a client's loader does. */
#define BIND(name)                                                     \
  PFN_##name name;                                                     \
  do {                                                                 \
    void *symbol_ = dlsym(library, "SKF_" #name);                      \
    if (symbol_ == NULL) return fail(__LINE__, "dlsym SKF_" #name, 0); \
    memcpy(&name, &symbol_, sizeof symbol_);                           \
  } while (0)

static void print_hex(const char *tag, const void *data, size_t len) {
  const unsigned char *bytes = data;
  printf("%s ", tag);
  for (size_t i = 0; i < len; ++i) printf("%02X", bytes[i]);
  printf("\n");
}

/* Reads hex text into out (room bytes); the number of bytes, or -1 for odd or foreign text. */
static long parse_hex(const char *text, BYTE *out, size_t room) {
  size_t len = strlen(text);
  if (len % 2 != 0 || len / 2 > room) return -1;
  for (size_t i = 0; i < len / 2; ++i) {
    unsigned value = 0;
    if (sscanf(text + 2 * i, "%2x", &value) != 1) return -1;
    out[i] = (BYTE)value;
  }
  return (long)(len / 2);
}

static int open_first_application(DEVHANDLE dev, HAPPLICATION *app) {
  BIND(EnumApplication);
  BIND(OpenApplication);
  char names[256];
  ULONG size = sizeof names;
  memset(names, 0, sizeof names);
  STEP(EnumApplication(dev, names, &size));
  REQUIRE(names[0] != '\0');
  STEP(OpenApplication(dev, names, app));
  return 0;
}

static int enroll(const char *pin, const char *container) {
  BIND(EnumDev);
  BIND(ConnectDev);
  BIND(DisConnectDev);
  BIND(VerifyPIN);
  BIND(CreateContainer);
  BIND(CloseContainer);
  BIND(CloseApplication);
  BIND(GenECCKeyPair);
  char names[512], pinText[64], cntName[64];
  ULONG size = sizeof names, retry = 0;
  DEVHANDLE dev = NULL;
  HAPPLICATION app = NULL;
  HCONTAINER cnt = NULL;
  ECCPUBLICKEYBLOB pub;
  memset(names, 0, sizeof names);
  STEP(EnumDev(1, names, &size));
  REQUIRE(names[0] != '\0');
  STEP(ConnectDev(names, &dev));
  int rc = open_first_application(dev, &app);
  if (rc != 0) return rc;
  snprintf(pinText, sizeof pinText, "%s", pin);
  snprintf(cntName, sizeof cntName, "%s", container);
  STEP(VerifyPIN(app, USER_TYPE, pinText, &retry));
  STEP(CreateContainer(app, cntName, &cnt));
  STEP(GenECCKeyPair(cnt, SGD_SM2_1, &pub));
  STEP(CloseContainer(cnt));
  STEP(CloseApplication(app));
  STEP(DisConnectDev(dev));
  printf("DEVICE %s\n", names);
  return 0;
}

/* Device authentication as the standard describes it: a challenge of the device, enciphered under the device
 * key with the device's own authentication algorithm (in ECB mode, without padding) by the library's
 * software cipher, and handed back. */
static int authenticate(DEVHANDLE dev, ULONG algorithm, BYTE *deviceKey) {
  BIND(GenRandom);
  BIND(SetSymmKey);
  BIND(EncryptInit);
  BIND(Encrypt);
  BIND(CloseHandle);
  BIND(DevAuth);
  BYTE random[16], cryptogram[16];
  ULONG len = sizeof cryptogram;
  HANDLE key = NULL;
  BLOCKCIPHERPARAM param;
  memset(&param, 0, sizeof param);
  STEP(GenRandom(dev, random, sizeof random));
  STEP(SetSymmKey(dev, deviceKey, algorithm, &key));
  STEP(EncryptInit(key, param));
  STEP(Encrypt(key, random, sizeof random, cryptogram, &len));
  REQUIRE(len == sizeof cryptogram);
  STEP(CloseHandle(key));
  STEP(DevAuth(dev, cryptogram, len));
  return 0;
}

static int sign(const char *name, const char *pin, const char *container, const char *keyHex,
                const char *messageHex) {
  BIND(ConnectDev);
  BIND(DisConnectDev);
  BIND(GetDevInfo);
  BIND(LockDev);
  BIND(UnlockDev);
  BIND(VerifyPIN);
  BIND(OpenContainer);
  BIND(CloseContainer);
  BIND(CloseApplication);
  BIND(ExportPublicKey);
  BIND(DigestInit);
  BIND(Digest);
  BIND(CloseHandle);
  BIND(ECCSignData);
  char nameText[32], pinText[64], cntName[64];
  char defaultId[] = "1234567812345678";
  BYTE deviceKey[16], message[1024], digest[32];
  ECCPUBLICKEYBLOB pub;
  ECCSIGNATUREBLOB signature;
  DEVINFO info;
  ULONG len = 0, retry = 0;
  DEVHANDLE dev = NULL;
  HAPPLICATION app = NULL;
  HCONTAINER cnt = NULL;
  HANDLE hash = NULL;
  int rc = 0;
  long messageLen = parse_hex(messageHex, message, sizeof message);
  REQUIRE(parse_hex(keyHex, deviceKey, sizeof deviceKey) == (long)sizeof deviceKey);
  REQUIRE(messageLen > 0);
  snprintf(nameText, sizeof nameText, "%s", name);
  snprintf(pinText, sizeof pinText, "%s", pin);
  snprintf(cntName, sizeof cntName, "%s", container);

  STEP(ConnectDev(nameText, &dev));
  STEP(GetDevInfo(dev, &info));
  STEP(LockDev(dev, 0xFFFFFFFF));
  if ((rc = authenticate(dev, info.DevAuthAlgId, deviceKey)) != 0) return rc;
  if ((rc = open_first_application(dev, &app)) != 0) return rc;
  STEP(VerifyPIN(app, USER_TYPE, pinText, &retry));
  STEP(OpenContainer(app, cntName, &cnt));
  len = sizeof pub;
  STEP(ExportPublicKey(cnt, 1, (BYTE *)&pub, &len));
  REQUIRE(len == sizeof pub);
  STEP(DigestInit(dev, SGD_SM3, &pub, (unsigned char *)defaultId, (ULONG)strlen(defaultId), &hash));
  len = sizeof digest;
  STEP(Digest(hash, message, (ULONG)messageLen, digest, &len));
  REQUIRE(len == sizeof digest);
  STEP(CloseHandle(hash));
  STEP(ECCSignData(cnt, digest, len, &signature));
  STEP(CloseContainer(cnt));
  STEP(CloseApplication(app));
  STEP(UnlockDev(dev));
  STEP(DisConnectDev(dev));
  print_hex("PUB", &pub, sizeof pub);
  print_hex("SIG", &signature, sizeof signature);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: skf_standard_client <library> enroll|sign ...\n");
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "skf_standard_client: %s\n", dlerror());
    return 2;
  }
  int rc = 2;
  if (strcmp(argv[2], "enroll") == 0 && argc == 5) {
    rc = enroll(argv[3], argv[4]);
  } else if (strcmp(argv[2], "sign") == 0 && argc == 8) {
    rc = sign(argv[3], argv[4], argv[5], argv[6], argv[7]);
  } else {
    fprintf(stderr, "skf_standard_client: unknown command or arguments\n");
  }
  fflush(stdout);
  /* The library stays loaded until the process ends, as with most clients. */
  return rc == 0 ? 0 : 1;
}
