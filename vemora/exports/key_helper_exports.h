// The key-library interface of the Vemora library, its serial-number exports and the exported workers.
// Caller buffers: 256 bytes for every text, 64 for the version of DriversInstalled.
#pragma once

#include "vemora/vm_types.h"

VM_API int GetKeyType();
VM_API int GetTokenName(char *label);
VM_API int SetTokenName(const char *label, const char *pin);
VM_API int GetCertCount();
VM_API int GetCertInfo(int index, char *issuer, char *subject, char *serial, char *notBefore, char *notAfter);
VM_API int ChangePIN(const char *oldPin, const char *newPin, int *triesLeft);
VM_API int JudgeServiceState();
VM_API int DriversInstalled(char *version);
VM_API int GetUkeySN(char *serial);
VM_API int GetUkeySNFromGetKeyType(char *serial);

// The workers (mangled names), without a lock of their own.
VM_EXPORT int GetTokenNameFunc(char *label);
VM_EXPORT int SetTokenNameFunc(char *label, char *pin);
VM_EXPORT int GetCertCountFunc();
VM_EXPORT int GetCertInfoFunc(int index, char *issuer, char *subject, char *serial, char *notBefore, char *notAfter);
VM_EXPORT int ChangePINFunc(char *oldPin, char *newPin, int *triesLeft);
VM_EXPORT int GetUkeySNFunc(char *serial);
VM_EXPORT int GetUkeySNFromGetKeyTypeFunc(char *serial);
VM_EXPORT int GetKeyTypeFunc();
