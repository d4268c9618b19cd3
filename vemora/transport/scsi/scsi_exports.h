// The SCSI transport's vendor commands as plain exports. `device` is the transport's device object of an
// opened token. Each answers 0x9000 or -1.
#pragma once

#include "vemora/vm_types.h"

VM_API int mass_send(void *device, unsigned char *data, int length);
VM_API int mass_receive(void *device, unsigned char *data, unsigned int *length);
VM_API int mass_reset(void *device, unsigned char *data, unsigned int *length);
