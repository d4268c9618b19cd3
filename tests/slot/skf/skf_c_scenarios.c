/* The device, access-control, application and file scenarios of the plain-C SKF client. */
#include "tests/slot/skf/skf_c_scenarios.h"

#include <stdio.h>
#include <string.h>

/* Drives emulated tokens through the device, PIN, application, file and container calls and
   compares each answer with an expected code or value. skf_scenario_one_token takes one token from
   an empty bus to its removal, and skf_scenario_two_tokens shows that two tokens keep separate
   state. The static helpers do the longer steps and pass the line of a failed check up through
   SKF_RUN. Order matters throughout, because PIN counters, logins and created objects stay on the
   token from one step to the next. Strings are copied into local buffers since the SKF functions
   take them as non-const. */
static char *text(char *buffer, size_t room, const char *value) {
  snprintf(buffer, room, "%s", value);
  return buffer;
}

/* The first application the token lists. */
static int open_first_application(SkfClient *c, DEVHANDLE dev, HAPPLICATION *app) {
  char names[256];
  ULONG size = sizeof names;
  memset(names, 0, sizeof names);
  SKF_CHECK_EQ(c, c->EnumApplication(dev, names, &size), SAR_OK);
  /* An empty list would otherwise pass an empty name to OpenApplication. With at least one entry,
     names read as a string is the first application. */
  SKF_CHECK(c, skf_client_list_count(names, size) >= 1);
  SKF_CHECK_EQ(c, c->OpenApplication(dev, names, app), SAR_OK);
  return 0;
}

static int check_dev_info(SkfClient *c, DEVHANDLE dev, const SkfTokenFacts *facts) {
  DEVINFO info;
  /* A nonzero fill shows fields the library leaves unwritten: the Reserved bytes below have to
     come back as 0, not 0xA5. */
  memset(&info, 0xA5, sizeof info);
  SKF_CHECK_EQ(c, c->GetDevInfo(dev, &info), SAR_OK);
  SKF_CHECK_EQ(c, info.Version.major, 2);
  SKF_CHECK_EQ(c, info.Version.minor, 0);
  /* The comparison is bounded by the field, so a label that fills it without a closing NUL is not
     read past its end. */
  SKF_CHECK_EQ(c, strncmp(info.Label, facts->label, sizeof info.Label), 0);
  SKF_CHECK(c, info.SerialNumber[0] != '\0');
  SKF_CHECK(c, (info.AlgSymCap & 0x00000401u) == 0x00000401u); /* SM4 in ECB mode */
  SKF_CHECK(c, (info.AlgAsymCap & 0x00020100u) == 0x00020100u); /* SM2 */
  SKF_CHECK(c, (info.AlgHashCap & 0x01u) == 0x01u);             /* SM3 */
  for (size_t i = 0; i < sizeof info.Reserved; ++i) SKF_CHECK_EQ(c, info.Reserved[i], 0);
  return 0;
}

/* Wrong PINs count down, the right one restores the count; change; block and unblock. */
static int check_pins(SkfClient *c, HAPPLICATION app, const SkfTokenFacts *facts) {
  char pin[64], other[64];
  ULONG max = 0, left = 0, retry = 77;
  /* Neither 0 nor 1, so the check for 0 below fails if GetPINInfo does not write it. */
  BOOL isDefault = 5;
  /* Neither this call with an unknown user type nor the next with no retry pointer may use up a
     try; left equal to max below proves it. */
  SKF_CHECK_EQ(c, c->VerifyPIN(app, 2, text(pin, sizeof pin, facts->userPin), &retry), SAR_USER_TYPE_INVALID);
  SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, pin, NULL), SAR_INVALIDPARAMERR);
  SKF_CHECK_EQ(c, c->GetPINInfo(app, USER_TYPE, &max, &left, &isDefault), SAR_OK);
  SKF_CHECK(c, max >= 3);
  SKF_CHECK_EQ(c, left, max);
  SKF_CHECK_EQ(c, isDefault, 0);

  SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, text(pin, sizeof pin, "000000"), &retry), SAR_PIN_INCORRECT);
  SKF_CHECK_EQ(c, retry, max - 1);
  SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, text(pin, sizeof pin, facts->userPin), &retry), SAR_OK);
  SKF_CHECK_EQ(c, retry, max);

  /* A wrong old PIN costs a try just as in VerifyPIN. The two PINs need separate buffers because
     both are in use in the same call, and other keeps "654321" for the successful change that
     follows. */
  SKF_CHECK_EQ(c, c->ChangePIN(app, USER_TYPE, text(pin, sizeof pin, "999999"), text(other, sizeof other, "654321"),
                               &retry),
               SAR_PIN_INCORRECT);
  SKF_CHECK_EQ(c, retry, max - 1);
  SKF_CHECK_EQ(c, c->ChangePIN(app, USER_TYPE, text(pin, sizeof pin, facts->userPin), other, &retry), SAR_OK);
  SKF_CHECK_EQ(c, retry, max);
  SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, other, &retry), SAR_OK);

  /* The last wrong try blocks the PIN. */
  for (ULONG i = max; i > 1; --i) {
    SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, text(pin, sizeof pin, "000000"), &retry), SAR_PIN_INCORRECT);
    SKF_CHECK_EQ(c, retry, i - 1);
  }
  SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, pin, &retry), SAR_PIN_LOCKED);
  SKF_CHECK_EQ(c, retry, 0);
  /* Once blocked, even the right PIN is refused. */
  SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, other, &retry), SAR_PIN_LOCKED);

  SKF_CHECK_EQ(c, c->UnblockPIN(app, text(pin, sizeof pin, "wrongadmin12"), text(other, sizeof other, "111111"),
                                &retry),
               SAR_PIN_INCORRECT);
  /* Only checked to be above zero, because the administrator PIN's maximum is not read here. */
  SKF_CHECK(c, retry > 0);
  /* Unblocking also sets a new user PIN: other holds "111111", which the next call verifies. */
  SKF_CHECK_EQ(c, c->UnblockPIN(app, text(pin, sizeof pin, facts->adminPin), other, &retry), SAR_OK);
  SKF_CHECK(c, retry > 0);
  SKF_CHECK_EQ(c, c->VerifyPIN(app, USER_TYPE, other, &retry), SAR_OK);
  SKF_CHECK_EQ(c, retry, max);
  /* Puts the original user PIN back, so the token leaves this function with the PIN given in
     facts. */
  SKF_CHECK_EQ(c, c->ChangePIN(app, USER_TYPE, other, text(pin, sizeof pin, facts->userPin), &retry), SAR_OK);
  return 0;
}

/* A file written and read back, listed, described; a container created and opened. */
static int check_files_and_containers(SkfClient *c, HAPPLICATION app) {
  char name[64], list[512];
  BYTE data[300], back[300];
  ULONG size = 0;
  FILEATTRIBUTE attr;
  HCONTAINER cnt = NULL, again = NULL;
  /* Any 256 bytes in a row are all different, so a read from a slightly wrong offset shows.
     data[0] is 1, and data[290] is 2031 mod 256 = 239. */
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (BYTE)(i * 7 + 1);

  text(name, sizeof name, "statement.dat");
  SKF_CHECK_EQ(c, c->CreateFile(app, name, sizeof data, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  SKF_CHECK_EQ(c, c->CreateFile(app, name, sizeof data, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
               SAR_FILE_ALREADY_EXIST);
  /* The name is already taken here, so this also expects the bad rights value to be reported ahead
     of the existing file. */
  SKF_CHECK_EQ(c, c->CreateFile(app, name, 16, 0x20, SECURE_USER_ACCOUNT), SAR_INVALIDPARAMERR);
  SKF_CHECK_EQ(c, c->WriteFile(app, name, 0, data, sizeof data), SAR_OK);
  size = sizeof back;
  memset(back, 0, sizeof back);
  SKF_CHECK_EQ(c, c->ReadFile(app, name, 0, sizeof back, back, &size), SAR_OK);
  SKF_CHECK_EQ(c, size, sizeof data);
  SKF_CHECK_EQ(c, memcmp(back, data, sizeof data), 0);
  /* A read past the end is clipped to the file. */
  size = sizeof back;
  SKF_CHECK_EQ(c, c->ReadFile(app, name, 290, 100, back, &size), SAR_OK);
  /* 300 - 290 leaves 10 of the 100 bytes asked for. */
  SKF_CHECK_EQ(c, size, 10);
  SKF_CHECK_EQ(c, memcmp(back, data + 290, 10), 0);
  /* Too little room is an error, not a short read: 100 bytes are there to be read and only 50 fit. */
  size = 50;
  SKF_CHECK_EQ(c, c->ReadFile(app, name, 0, 100, back, &size), SAR_BUFFER_TOO_SMALL);

  SKF_CHECK_EQ(c, c->GetFileInfo(app, name, &attr), SAR_OK);
  SKF_CHECK_EQ(c, strcmp(attr.FileName, "statement.dat"), 0);
  SKF_CHECK_EQ(c, attr.FileSize, sizeof data);
  /* The token reports the rights it keeps (a Fat token: the administrator and the user together). */
  SKF_CHECK(c, attr.ReadRights != 0 && attr.WriteRights != 0);

  size = 0;
  SKF_CHECK_EQ(c, c->EnumFiles(app, NULL, &size), SAR_OK);
  /* The size just reported becomes the room for the next call, so it has to fit list first. */
  SKF_CHECK(c, size > 0 && size <= sizeof list);
  SKF_CHECK_EQ(c, c->EnumFiles(app, list, &size), SAR_OK);
  SKF_CHECK(c, skf_client_list_has(list, size, "statement.dat"));
  /* Walks the names to make sure that none of the token's internal objects, which carry this
     prefix, is listed as a file. */
  for (ULONG at = 0; at < size && list[at] != '\0'; at += (ULONG)strlen(list + at) + 1) {
    SKF_CHECK(c, strncmp(list + at, "qtv_app_", 8) != 0);
  }
  /* The token's own application objects cannot be written through the file functions. */
  SKF_CHECK_EQ(c, c->CreateFile(app, text(name, sizeof name, "qtv_app_Other"), 32, SECURE_ANYONE_ACCOUNT,
                                SECURE_ANYONE_ACCOUNT),
               SAR_NOTSUPPORTYETERR);

  SKF_CHECK_EQ(c, c->CreateContainer(app, text(name, sizeof name, "SkfClientCnt"), &cnt), SAR_OK);
  /* size is borrowed for the container type here; 0 is expected as no key has been put in the
     container. */
  SKF_CHECK_EQ(c, c->GetContainerType(cnt, &size), SAR_OK);
  SKF_CHECK_EQ(c, size, 0);
  SKF_CHECK_EQ(c, c->OpenContainer(app, name, &again), SAR_OK);
  /* Opening the same container again has to give a handle of its own. */
  SKF_CHECK(c, again != cnt);
  size = sizeof list;
  SKF_CHECK_EQ(c, c->EnumContainer(app, list, &size), SAR_OK);
  SKF_CHECK(c, skf_client_list_has(list, size, "SkfClientCnt"));
  SKF_CHECK_EQ(c, c->DeleteContainer(app, name), SAR_OK);
  /* Deleting by name ends both open handles, the one from creating and the one from opening. */
  SKF_CHECK_EQ(c, c->GetContainerType(again, &size), SAR_INVALIDHANDLEERR);
  SKF_CHECK_EQ(c, c->CloseContainer(cnt), SAR_INVALIDHANDLEERR);
  SKF_CHECK_EQ(c, c->DeleteFile(app, text(name, sizeof name, "statement.dat")), SAR_OK);
  /* Any error will do for the deleted file; only success fails the check. */
  SKF_CHECK_EQ(c, c->GetFileInfo(app, name, &attr) == SAR_OK, 0);
  return 0;
}

int skf_scenario_one_token(SkfClient *c, const SkfBus *bus, const SkfTokenFacts *facts) {
  char name[16], list[64], pin[64], appName[64];
  ULONG size = 99, state = 9;
  DEVHANDLE dev = NULL;
  HAPPLICATION app = NULL, created = NULL;

  /* Filled with 'x' so that the empty list below has to be written by the library. An empty bus
     reports size 0 first, without counting a closing NUL. */
  memset(list, 'x', sizeof list);
  SKF_CHECK_EQ(c, c->EnumDev(1, NULL, &size), SAR_OK);
  SKF_CHECK_EQ(c, size, 0);
  size = sizeof list;
  SKF_CHECK_EQ(c, c->EnumDev(1, list, &size), SAR_OK);
  SKF_CHECK_EQ(c, list[0], '\0');

  SKF_RUN(skf_client_plug(c, bus, 0, name));
  SKF_CHECK_EQ(c, strcmp(name, "QETOKEN00000001"), 0);
  size = 0;
  SKF_CHECK_EQ(c, c->EnumDev(1, NULL, &size), SAR_OK);
  /* 15 characters, their NUL and the NUL that ends the list make 17. */
  SKF_CHECK_EQ(c, size, 17);
  /* One byte short on purpose. The failed call puts the needed 17 into size, so the call after it
     succeeds without setting size again. */
  size = 16;
  SKF_CHECK_EQ(c, c->EnumDev(1, list, &size), SAR_BUFFER_TOO_SMALL);
  SKF_CHECK_EQ(c, size, 17);
  SKF_CHECK_EQ(c, c->EnumDev(1, list, &size), SAR_OK);
  SKF_CHECK_EQ(c, memcmp(list, "QETOKEN00000001\0\0", 17), 0);
  SKF_CHECK_EQ(c, c->GetDevState(name, &state), SAR_OK);
  SKF_CHECK_EQ(c, state, DEV_PRESENT_STATE);
  /* A name that is not plugged is no error: the call succeeds and the state says absent. */
  SKF_CHECK_EQ(c, c->GetDevState(text(list, sizeof list, "QETOKEN00000002"), &state), SAR_OK);
  SKF_CHECK_EQ(c, state, DEV_ABSENT_STATE);

  SKF_RUN(skf_client_connect(c, name, &dev));
  SKF_RUN(check_dev_info(c, dev, facts));
  SKF_RUN(open_first_application(c, dev, &app));
  SKF_RUN(check_pins(c, app, facts));

  /* A new application (on this token it takes the place of every other one). */
  SKF_CHECK_EQ(c, c->CreateApplication(dev, text(appName, sizeof appName, "SkfClientApp"),
                                       text(list, sizeof list, facts->adminPin), 8, text(pin, sizeof pin, "246810"),
                                       8, SECURE_ANYONE_ACCOUNT, &created),
               SAR_OK);
  size = sizeof list;
  SKF_CHECK_EQ(c, c->EnumApplication(dev, list, &size), SAR_OK);
  SKF_CHECK(c, skf_client_list_has(list, size, "SkfClientApp"));
  {
    ULONG retry = 0, max = 0, left = 0;
    BOOL isDefault = 0;
    SKF_CHECK_EQ(c, c->VerifyPIN(created, USER_TYPE, pin, &retry), SAR_OK);
    SKF_CHECK_EQ(c, c->GetPINInfo(created, USER_TYPE, &max, &left, &isDefault), SAR_OK);
    SKF_CHECK(c, retry > 0);
    /* Compared with the maximum the token reports, not with the 8 asked for above. */
    SKF_CHECK_EQ(c, retry, max);
  }
  /* Needs the user login made just above, because the file it creates may be written only with
     user rights. */
  SKF_RUN(check_files_and_containers(c, created));

  /* The pull: old handles answer device-removed, disconnecting still cleans up. */
  SKF_RUN(skf_client_pull(c, bus, 0, name));
  {
    DEVINFO info;
    BYTE buffer[8];
    ULONG len = sizeof buffer;
    SKF_CHECK_EQ(c, c->GetDevInfo(dev, &info), SAR_DEVICE_REMOVED);
    /* The file was deleted earlier, yet the answer has to be the removal and not a missing file. */
    SKF_CHECK_EQ(c, c->ReadFile(created, text(list, sizeof list, "statement.dat"), 0, 8, buffer, &len),
                 SAR_DEVICE_REMOVED);
    /* The close reports the removal but still frees the handle, as the second close shows. */
    SKF_CHECK_EQ(c, c->CloseApplication(app), SAR_DEVICE_REMOVED);
    SKF_CHECK_EQ(c, c->CloseApplication(app), SAR_INVALIDHANDLEERR);
    SKF_CHECK_EQ(c, c->GetDevState(name, &state), SAR_OK);
    SKF_CHECK_EQ(c, state, DEV_ABSENT_STATE);
    /* Disconnecting succeeds without the token and also ends created, which was never closed
       itself. */
    SKF_CHECK_EQ(c, c->DisConnectDev(dev), SAR_OK);
    SKF_CHECK_EQ(c, c->GetDevInfo(dev, &info), SAR_INVALIDHANDLEERR);
    SKF_CHECK_EQ(c, c->ClearSecureState(created), SAR_INVALIDHANDLEERR);
  }
  return 0;
}

int skf_scenario_two_tokens(SkfClient *c, const SkfBus *bus, const SkfTokenFacts *facts) {
  char names[2][16], list[64], pin[64];
  DEVHANDLE dev[2] = {NULL, NULL};
  HAPPLICATION app[2] = {NULL, NULL};
  DEVINFO info[2];
  ULONG size = sizeof list, retry = 0;

  SKF_RUN(skf_client_plug(c, bus, 0, names[0]));
  SKF_RUN(skf_client_plug(c, bus, 1, names[1]));
  SKF_CHECK(c, strcmp(names[0], names[1]) != 0);
  SKF_CHECK_EQ(c, c->EnumDev(1, list, &size), SAR_OK);
  /* Two names of 16 bytes with their NULs and one closing NUL: 16 + 16 + 1 = 33. */
  SKF_CHECK_EQ(c, size, 33);
  SKF_CHECK_EQ(c, skf_client_list_count(list, size), 2);
  SKF_CHECK(c, skf_client_list_has(list, size, names[0]) && skf_client_list_has(list, size, names[1]));
  for (int i = 0; i < 2; ++i) {
    SKF_RUN(skf_client_connect(c, names[i], &dev[i]));
    SKF_CHECK_EQ(c, c->GetDevInfo(dev[i], &info[i]), SAR_OK);
    SKF_RUN(open_first_application(c, dev[i], &app[i]));
  }
  SKF_CHECK(c, memcmp(info[0].SerialNumber, info[1].SerialNumber, sizeof info[0].SerialNumber) != 0);
  /* A wrong PIN on token 1 and the right one on token 0 have to touch only their own counters. pin
     is left holding the right PIN, which the calls after the pull use again. */
  SKF_CHECK_EQ(c, c->VerifyPIN(app[1], USER_TYPE, text(pin, sizeof pin, "000000"), &retry), SAR_PIN_INCORRECT);
  SKF_CHECK_EQ(c, c->VerifyPIN(app[0], USER_TYPE, text(pin, sizeof pin, facts->userPin), &retry), SAR_OK);
  {
    ULONG max = 0, left = 0;
    BOOL isDefault = 0;
    SKF_CHECK_EQ(c, c->GetPINInfo(app[1], USER_TYPE, &max, &left, &isDefault), SAR_OK);
    SKF_CHECK_EQ(c, left, max - 1);
    SKF_CHECK_EQ(c, c->GetPINInfo(app[0], USER_TYPE, &max, &left, &isDefault), SAR_OK);
    SKF_CHECK_EQ(c, left, max);
  }

  /* Only token 0 goes. Its handles answer removed, even with the right PIN, while those of token 1
     go on working without a new connection. */
  SKF_RUN(skf_client_pull(c, bus, 0, names[0]));
  SKF_CHECK_EQ(c, c->GetDevInfo(dev[0], &info[0]), SAR_DEVICE_REMOVED);
  SKF_CHECK_EQ(c, c->VerifyPIN(app[0], USER_TYPE, pin, &retry), SAR_DEVICE_REMOVED);
  SKF_CHECK_EQ(c, c->GetDevInfo(dev[1], &info[1]), SAR_OK);
  SKF_CHECK_EQ(c, c->VerifyPIN(app[1], USER_TYPE, pin, &retry), SAR_OK);
  size = sizeof list;
  SKF_CHECK_EQ(c, c->EnumDev(1, list, &size), SAR_OK);
  /* One name is left: 33 - 16 = 17. */
  SKF_CHECK_EQ(c, size, 17);
  SKF_CHECK_EQ(c, strcmp(list, names[1]), 0);
  /* The pulled token's handle is disconnected with success too. */
  SKF_CHECK_EQ(c, c->DisConnectDev(dev[0]), SAR_OK);
  SKF_CHECK_EQ(c, c->DisConnectDev(dev[1]), SAR_OK);
  return 0;
}
