// The exported SKF functions: each SKF_ name forwards unchanged to the QeSKF_ function of the same suffix,
// and both are exported. One X-list per subject gives the name, the parameters and the arguments, so that
// the declarations, the forwarders and the export lists cannot drift apart. A subject's list is added to
// TALV_SKF_FORWARDED in its own header; the forwarders are defined once in skf_forwarders.cpp.
#pragma once

#include "common/runtime/qe_types.h"
#include "slot/skf/skf_types.h"

// Devices, events and access control.
#define TALV_SKF_DEVICE_FUNCTIONS(X)                                                                          \
  X(WaitForDevEvent, (LPSTR szDevName, ULONG * pulDevNameLen, ULONG * pulEvent),                              \
    (szDevName, pulDevNameLen, pulEvent))                                                                     \
  X(CancelWaitForDevEvent, (), ())                                                                            \
  X(EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG * pulSize), (bPresent, szNameList, pulSize))             \
  X(ConnectDev, (LPSTR szName, DEVHANDLE * phDev), (szName, phDev))                                           \
  X(DisConnectDev, (DEVHANDLE hDev), (hDev))                                                                  \
  X(GetDevState, (LPSTR szDevName, ULONG * pulDevState), (szDevName, pulDevState))                            \
  X(SetLabel, (DEVHANDLE hDev, LPSTR szLabel), (hDev, szLabel))                                               \
  X(GetDevInfo, (DEVHANDLE hDev, DEVINFO * pDevInfo), (hDev, pDevInfo))                                       \
  X(LockDev, (DEVHANDLE hDev, ULONG ulTimeOut), (hDev, ulTimeOut))                                            \
  X(UnlockDev, (DEVHANDLE hDev), (hDev))                                                                      \
  X(Transmit, (DEVHANDLE hDev, BYTE * pbCommand, ULONG ulCommandLen, BYTE * pbData, ULONG * pulDataLen),      \
    (hDev, pbCommand, ulCommandLen, pbData, pulDataLen))                                                      \
  X(ChangeDevAuthKey, (DEVHANDLE hDev, BYTE * pbKeyValue, ULONG ulKeyLen), (hDev, pbKeyValue, ulKeyLen))      \
  X(DevAuth, (DEVHANDLE hDev, BYTE * pbAuthData, ULONG ulLen), (hDev, pbAuthData, ulLen))                     \
  X(ChangePIN,                                                                                                \
    (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG * pulRetryCount),      \
    (hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount))                                             \
  X(GetPINInfo,                                                                                               \
    (HAPPLICATION hApplication, ULONG ulPINType, ULONG * pulMaxRetryCount, ULONG * pulRemainRetryCount,       \
     BOOL * pbDefaultPin),                                                                                    \
    (hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin))                           \
  X(VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG * pulRetryCount),              \
    (hApplication, ulPINType, szPIN, pulRetryCount))                                                          \
  X(UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG * pulRetryCount),     \
    (hApplication, szAdminPIN, szNewUserPIN, pulRetryCount))                                                  \
  X(ClearSecureState, (HAPPLICATION hApplication), (hApplication))

// Applications, files and containers.
#define TALV_SKF_APPLICATION_FUNCTIONS(X)                                                                     \
  X(CreateApplication,                                                                                        \
    (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin,          \
     DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION * phApplication),                      \
    (hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount, dwCreateFileRights,   \
     phApplication))                                                                                          \
  X(EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG * pulSize), (hDev, szAppName, pulSize))          \
  X(DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName), (hDev, szAppName))                                  \
  X(OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION * phApplication),                         \
    (hDev, szAppName, phApplication))                                                                         \
  X(CloseApplication, (HAPPLICATION hApplication), (hApplication))                                            \
  X(CreateFile,                                                                                               \
    (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights), \
    (hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights))                                      \
  X(DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName), (hApplication, szFileName))                    \
  X(EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG * pulSize),                                \
    (hApplication, szFileList, pulSize))                                                                      \
  X(GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE * pFileInfo),                    \
    (hApplication, szFileName, pFileInfo))                                                                    \
  X(ReadFile,                                                                                                 \
    (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE * pbOutData,             \
     ULONG * pulOutLen),                                                                                      \
    (hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen))                                       \
  X(WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE * pbData, ULONG ulSize),    \
    (hApplication, szFileName, ulOffset, pbData, ulSize))                                                     \
  X(CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER * phContainer),            \
    (hApplication, szContainerName, phContainer))                                                             \
  X(DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName), (hApplication, szContainerName))     \
  X(OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER * phContainer),              \
    (hApplication, szContainerName, phContainer))                                                             \
  X(CloseContainer, (HCONTAINER hContainer), (hContainer))                                                    \
  X(EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG * pulSize),                       \
    (hApplication, szContainerName, pulSize))                                                                 \
  X(GetContainerType, (HCONTAINER hContainer, ULONG * pulContainerType), (hContainer, pulContainerType))      \
  X(ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbCert, ULONG ulCertLen),               \
    (hContainer, bSignFlag, pbCert, ulCertLen))                                                               \
  X(ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE * pbCert, ULONG * pulCertLen),            \
    (hContainer, bSignFlag, pbCert, pulCertLen))

// Turns one list entry into two prototypes: LockDev gives QeSKF_LockDev(DEVHANDLE hDev, ULONG
// ulTimeOut) and SKF_LockDev with the same parameters. The entry's params bring their own
// parentheses, which keeps their commas inside one macro argument; CancelWaitForDevEvent passes ()
// and gets an empty parameter list. The name is used only beside ##, so it is not macro-expanded
// first: where a platform header defines CreateFile or DeleteFile as a macro, the pasted names
// still come out as written. args is unused here but must be accepted, because each entry passes
// three arguments. The semicolons are part of the macro, so the lists have none.
#define TALV_SKF_DECLARE(name, params, args) \
  QE_API ULONG QeSKF_##name params;          \
  QE_API ULONG SKF_##name params;
// A new entry in either list is declared under both names here without further edits, but its
// QeSKF_ function must still be written with the same parameters. An entry's third part has to
// repeat the parameter names of the second in the same order, as in (hDev, szLabel) for SetLabel.
// This expansion drops that part, so a mistake in it does not show up here, only where an
// expansion uses the arguments. TALV_SKF_DECLARE must be defined above this line, and the handle
// and structure types must already be known from the includes.
TALV_SKF_DEVICE_FUNCTIONS(TALV_SKF_DECLARE)
TALV_SKF_APPLICATION_FUNCTIONS(TALV_SKF_DECLARE)

// The exported PKCS#11 PIN hook: flag 0 verifies pin as the administrator PIN (slot type 2) on the token,
// any other flag opens the library's own user-PIN entry.
QE_API u32 CustPkcsVerifyPinStdWithFp(u32 ignored, u32 app, u32 fingerprintFlag, const u8 *pin, u32 pinLen);
