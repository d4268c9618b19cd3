// The monitor-service client's exports (results: 0x9000, the monitor's status, or -1; the session key
// answers a truth value).
#pragma once

#include "vemora/vm_types.h"

VM_API int VM_Prtcl_GetSessKey(unsigned char key[16], unsigned int *keyLength);
VM_API int VM_Prtcl_EumDevice(char *names, unsigned int *namesLength, unsigned int *count);
VM_API int VM_Prtcl_Connect(const char *name, unsigned long *handle);
VM_API int VM_Prtcl_DisConnect(unsigned long handle);
VM_API int VM_Prtcl_SendCmd(int handle, const unsigned char *apdu, unsigned int apduLength, unsigned char *response,
                            unsigned int *responseLength);
VM_API int VM_Pcsc_GetData(char data[16], unsigned int *dataLength);
