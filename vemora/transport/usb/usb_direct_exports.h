// The direct USB transport's exports: enumerate, connect, disconnect and command exchange without the
// monitor service. Every failure answers -1.
#pragma once

#include "vemora/vm_types.h"

namespace vemora {
// Room the callers give: four names of 18 characters with their zero bytes, and an answer of 1024 bytes
// (its status word is the result).
constexpr size_t kDirectNamesRoom = 76;
constexpr size_t kDirectAnswerRoom = 1024;
}  // namespace vemora

// The names of the attached tokens, each followed by a zero byte; `length` counts every byte written.
VM_API int VM_Prtcl_EumDevice_WithoutService(char *names, int *length, int *count);
VM_API int VM_Prtcl_Connect_WithoutService(char *name, unsigned long *handle);
// 0x9000 also for a handle that is not connected (nothing is left to close).
VM_API int VM_Prtcl_DisConnect_WithoutService(unsigned long handle);
// The token's status word, with the answer's data in `answer`.
VM_API int VM_Prtcl_SendCmd_WithoutService(unsigned long handle, unsigned char *command, unsigned int length,
                                           unsigned char *answer, unsigned int *answerLength);
