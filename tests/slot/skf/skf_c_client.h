/* A foreign SKF client in plain C: it loads libtalvHelper.so with dlopen() and reaches it only through the
 * exported names, the way outside software does. The common part (loading, looking names up, enumerating,
 * waiting for plug and pull, connecting) lives here; scenarios are C functions that answer 0 when every check
 * held, else the line of the first failed check with a message in the client's error text.
 *
 * The bus (emulated tokens) belongs to the C++ test that drives the client; it reaches the client as
 * callbacks. */
#ifndef TALV_TESTS_SKF_C_CLIENT_H
#define TALV_TESTS_SKF_C_CLIENT_H

#include "slot/skf/skf_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ULONG (*PFN_SKF_WaitForDevEvent)(LPSTR, ULONG *, ULONG *);
typedef ULONG (*PFN_SKF_CancelWaitForDevEvent)(void);
typedef ULONG (*PFN_SKF_EnumDev)(BOOL, LPSTR, ULONG *);
typedef ULONG (*PFN_SKF_ConnectDev)(LPSTR, DEVHANDLE *);
typedef ULONG (*PFN_SKF_DisConnectDev)(DEVHANDLE);
typedef ULONG (*PFN_SKF_GetDevState)(LPSTR, ULONG *);
typedef ULONG (*PFN_SKF_GetDevInfo)(DEVHANDLE, DEVINFO *);
typedef ULONG (*PFN_SKF_SetLabel)(DEVHANDLE, LPSTR);
typedef ULONG (*PFN_SKF_LockDev)(DEVHANDLE, ULONG);
typedef ULONG (*PFN_SKF_UnlockDev)(DEVHANDLE);
typedef ULONG (*PFN_SKF_VerifyPIN)(HAPPLICATION, ULONG, LPSTR, ULONG *);
typedef ULONG (*PFN_SKF_ChangePIN)(HAPPLICATION, ULONG, LPSTR, LPSTR, ULONG *);
typedef ULONG (*PFN_SKF_UnblockPIN)(HAPPLICATION, LPSTR, LPSTR, ULONG *);
typedef ULONG (*PFN_SKF_GetPINInfo)(HAPPLICATION, ULONG, ULONG *, ULONG *, BOOL *);
typedef ULONG (*PFN_SKF_ClearSecureState)(HAPPLICATION);
typedef ULONG (*PFN_SKF_CreateApplication)(DEVHANDLE, LPSTR, LPSTR, DWORD, LPSTR, DWORD, DWORD, HAPPLICATION *);
typedef ULONG (*PFN_SKF_EnumApplication)(DEVHANDLE, LPSTR, ULONG *);
typedef ULONG (*PFN_SKF_OpenApplication)(DEVHANDLE, LPSTR, HAPPLICATION *);
typedef ULONG (*PFN_SKF_CloseApplication)(HAPPLICATION);
typedef ULONG (*PFN_SKF_CreateFile)(HAPPLICATION, LPSTR, ULONG, ULONG, ULONG);
typedef ULONG (*PFN_SKF_DeleteFile)(HAPPLICATION, LPSTR);
typedef ULONG (*PFN_SKF_EnumFiles)(HAPPLICATION, LPSTR, ULONG *);
typedef ULONG (*PFN_SKF_GetFileInfo)(HAPPLICATION, LPSTR, FILEATTRIBUTE *);
typedef ULONG (*PFN_SKF_ReadFile)(HAPPLICATION, LPSTR, ULONG, ULONG, BYTE *, ULONG *);
typedef ULONG (*PFN_SKF_WriteFile)(HAPPLICATION, LPSTR, ULONG, BYTE *, ULONG);
typedef ULONG (*PFN_SKF_CreateContainer)(HAPPLICATION, LPSTR, HCONTAINER *);
typedef ULONG (*PFN_SKF_OpenContainer)(HAPPLICATION, LPSTR, HCONTAINER *);
typedef ULONG (*PFN_SKF_DeleteContainer)(HAPPLICATION, LPSTR);
typedef ULONG (*PFN_SKF_CloseContainer)(HCONTAINER);
typedef ULONG (*PFN_SKF_EnumContainer)(HAPPLICATION, LPSTR, ULONG *);
typedef ULONG (*PFN_SKF_GetContainerType)(HCONTAINER, ULONG *);
typedef ULONG (*PFN_SKF_ExportCertificate)(HCONTAINER, BOOL, BYTE *, ULONG *);
typedef ULONG (*PFN_SKF_ImportCertificate)(HCONTAINER, BOOL, BYTE *, ULONG);

/* The exported functions the common part and the device, application and file scenarios use. Other
 * scenarios look further names up with skf_client_lookup(). */
typedef struct SkfClient {
  void *library;
  char error[512];
  PFN_SKF_WaitForDevEvent WaitForDevEvent;
  PFN_SKF_CancelWaitForDevEvent CancelWaitForDevEvent;
  PFN_SKF_EnumDev EnumDev;
  PFN_SKF_ConnectDev ConnectDev;
  PFN_SKF_DisConnectDev DisConnectDev;
  PFN_SKF_GetDevState GetDevState;
  PFN_SKF_GetDevInfo GetDevInfo;
  PFN_SKF_SetLabel SetLabel;
  PFN_SKF_LockDev LockDev;
  PFN_SKF_UnlockDev UnlockDev;
  PFN_SKF_VerifyPIN VerifyPIN;
  PFN_SKF_ChangePIN ChangePIN;
  PFN_SKF_UnblockPIN UnblockPIN;
  PFN_SKF_GetPINInfo GetPINInfo;
  PFN_SKF_ClearSecureState ClearSecureState;
  PFN_SKF_CreateApplication CreateApplication;
  PFN_SKF_EnumApplication EnumApplication;
  PFN_SKF_OpenApplication OpenApplication;
  PFN_SKF_CloseApplication CloseApplication;
  PFN_SKF_CreateFile CreateFile;
  PFN_SKF_DeleteFile DeleteFile;
  PFN_SKF_EnumFiles EnumFiles;
  PFN_SKF_GetFileInfo GetFileInfo;
  PFN_SKF_ReadFile ReadFile;
  PFN_SKF_WriteFile WriteFile;
  PFN_SKF_CreateContainer CreateContainer;
  PFN_SKF_OpenContainer OpenContainer;
  PFN_SKF_DeleteContainer DeleteContainer;
  PFN_SKF_CloseContainer CloseContainer;
  PFN_SKF_EnumContainer EnumContainer;
  PFN_SKF_GetContainerType GetContainerType;
  PFN_SKF_ExportCertificate ExportCertificate;
  PFN_SKF_ImportCertificate ImportCertificate;
} SkfClient;

/* The emulated tokens, numbered from 0 by the test. */
typedef struct SkfBus {
  void *context;
  void (*plug)(void *context, int token);
  void (*pull)(void *context, int token);
  void (*press)(void *context, int token); /* the token's button, for the next confirmation it asks */
} SkfBus;

/* 0 when the library loaded and every name above was found; else -1 with the error text set. */
int skf_client_load(SkfClient *client, const char *path);
void skf_client_unload(SkfClient *client);
void *skf_client_lookup(SkfClient *client, const char *name);

/* Waits (the library's own event wait) for the next device event; 0 or the SAR code. */
ULONG skf_client_wait_event(SkfClient *client, char name[16], ULONG *event);
/* Plugs / pulls a token and waits for its event; the token's device name is written to name. 0 when the
 * expected event arrived, else the line of the failed check. */
int skf_client_plug(SkfClient *client, const SkfBus *bus, int token, char name[16]);
int skf_client_pull(SkfClient *client, const SkfBus *bus, int token, const char name[16]);
/* Connects to a device by name; 0 or the line of the failed check. */
int skf_client_connect(SkfClient *client, const char *name, DEVHANDLE *dev);
/* The number of names in a list of NUL-terminated names that ends in an empty one, and whether it holds
 * the given name. */
int skf_client_list_count(const char *list, ULONG size);
int skf_client_list_has(const char *list, ULONG size, const char *name);

/* Checks inside scenarios: on failure the error text names the line and the expression, and the scenario
 * returns the line. */
int skf_client_fail(SkfClient *client, int line, const char *what, unsigned long got, unsigned long want);
#define SKF_CHECK_EQ(client, got, want)                                                                   \
  do {                                                                                                    \
    unsigned long skf_got_ = (unsigned long)(got), skf_want_ = (unsigned long)(want);                     \
    if (skf_got_ != skf_want_) return skf_client_fail((client), __LINE__, #got, skf_got_, skf_want_);     \
  } while (0)
#define SKF_CHECK(client, cond)                                                                           \
  do {                                                                                                    \
    if (!(cond)) return skf_client_fail((client), __LINE__, #cond, 0, 1);                                 \
  } while (0)
#define SKF_RUN(step)                                                                                     \
  do {                                                                                                    \
    int skf_line_ = (step);                                                                               \
    if (skf_line_ != 0) return skf_line_;                                                                 \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
