/* The common part of the plain-C SKF client. */
#include "tests/slot/skf/skf_c_client.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Opens an SKF library at run time, binds its exports into the client's function pointers and
   builds the plug, pull, connect and name-list helpers on top of them. skf_client_load has to
   succeed before a helper calls through those pointers, and skf_client_unload ends their use.
   Failed loads, lookups and checks all write the one error text in the client, so a later failure
   replaces an earlier one. */
void *skf_client_lookup(SkfClient *client, const char *name) {
  void *symbol = dlsym(client->library, name);
  if (symbol == NULL) snprintf(client->error, sizeof client->error, "missing export %s", name);
  return symbol;
}

/* One word gives both the export and the field: SKF_BIND(EnumDev) looks up "SKF_EnumDev" and fills
   client->EnumDev. The pointer is copied with memcpy because ISO C defines no cast from an object
   pointer to a function pointer. The return leaves the function that uses the macro. */
#define SKF_BIND(name)                                                                       \
  do {                                                                                       \
    void *symbol = skf_client_lookup(client, "SKF_" #name);                                  \
    if (symbol == NULL) return -1;                                                           \
    memcpy(&client->name, &symbol, sizeof symbol);                                           \
  } while (0)

int skf_client_load(SkfClient *client, const char *path) {
  /* Zeroing first leaves library NULL if dlopen fails, so skf_client_unload then does nothing.
     After a missing export the library stays open and still needs the unload. */
  memset(client, 0, sizeof *client);
  client->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (client->library == NULL) {
    snprintf(client->error, sizeof client->error, "dlopen: %s", dlerror());
    return -1;
  }
  SKF_BIND(WaitForDevEvent);
  SKF_BIND(CancelWaitForDevEvent);
  SKF_BIND(EnumDev);
  SKF_BIND(ConnectDev);
  SKF_BIND(DisConnectDev);
  SKF_BIND(GetDevState);
  SKF_BIND(GetDevInfo);
  SKF_BIND(SetLabel);
  SKF_BIND(LockDev);
  SKF_BIND(UnlockDev);
  SKF_BIND(VerifyPIN);
  SKF_BIND(ChangePIN);
  SKF_BIND(UnblockPIN);
  SKF_BIND(GetPINInfo);
  SKF_BIND(ClearSecureState);
  SKF_BIND(CreateApplication);
  SKF_BIND(EnumApplication);
  SKF_BIND(OpenApplication);
  SKF_BIND(CloseApplication);
  SKF_BIND(CreateFile);
  SKF_BIND(DeleteFile);
  SKF_BIND(EnumFiles);
  SKF_BIND(GetFileInfo);
  SKF_BIND(ReadFile);
  SKF_BIND(WriteFile);
  SKF_BIND(CreateContainer);
  SKF_BIND(OpenContainer);
  SKF_BIND(DeleteContainer);
  SKF_BIND(CloseContainer);
  SKF_BIND(EnumContainer);
  SKF_BIND(GetContainerType);
  SKF_BIND(ExportCertificate);
  SKF_BIND(ImportCertificate);
  return 0;
}

void skf_client_unload(SkfClient *client) {
  if (client->library != NULL) dlclose(client->library);
  client->library = NULL;
}

int skf_client_fail(SkfClient *client, int line, const char *what, unsigned long got, unsigned long want) {
  snprintf(client->error, sizeof client->error, "line %d: %s is 0x%lX, expected 0x%lX", line, what, got, want);
  return line;
}

ULONG skf_client_wait_event(SkfClient *client, char name[16], ULONG *event) {
  /* Room on the way in. "QETOKEN00000001" is 15 characters, so with its NUL it just fits. */
  ULONG len = 16;
  memset(name, 0, 16);
  return client->WaitForDevEvent(name, &len, event);
}

int skf_client_plug(SkfClient *client, const SkfBus *bus, int token, char name[16]) {
  ULONG event = 0;
  bus->plug(bus->context, token);
  SKF_CHECK_EQ(client, skf_client_wait_event(client, name, &event), SAR_OK);
  SKF_CHECK_EQ(client, event, DEV_EVENT_ARRIVAL);
  SKF_CHECK_EQ(client, strncmp(name, "QETOKEN", 7), 0);
  return 0;
}

int skf_client_pull(SkfClient *client, const SkfBus *bus, int token, const char name[16]) {
  char gone[16];
  ULONG event = 0;
  bus->pull(bus->context, token);
  SKF_CHECK_EQ(client, skf_client_wait_event(client, gone, &event), SAR_OK);
  SKF_CHECK_EQ(client, event, DEV_EVENT_REMOVAL);
  SKF_CHECK_EQ(client, strcmp(gone, name), 0);
  return 0;
}

int skf_client_connect(SkfClient *client, const char *name, DEVHANDLE *dev) {
  char copy[16];
  snprintf(copy, sizeof copy, "%s", name);
  *dev = NULL;
  SKF_CHECK_EQ(client, client->ConnectDev(copy, dev), SAR_OK);
  SKF_CHECK(client, *dev != NULL);
  return 0;
}

int skf_client_list_count(const char *list, ULONG size) {
  int count = 0;
  ULONG at = 0;
  /* Each step skips a name and its NUL. For "A\0B\0\0" with size 5, at goes 0, 2, 4 and stops on
     the empty name with a count of 2. A last name without a NUL moves at past size, which also
     ends the loop. */
  while (at < size && list[at] != '\0') {
    ++count;
    at += (ULONG)strnlen(list + at, size - at) + 1;
  }
  return count;
}

int skf_client_list_has(const char *list, ULONG size, const char *name) {
  ULONG at = 0;
  while (at < size && list[at] != '\0') {
    if (strncmp(list + at, name, size - at) == 0) return 1;
    at += (ULONG)strnlen(list + at, size - at) + 1;
  }
  return 0;
}
