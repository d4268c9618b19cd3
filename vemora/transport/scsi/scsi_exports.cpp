/*
 * Checks the raw pointers and lengths of the exported calls, wraps them in spans and passes them
 * to the vendor commands. The tag is taken from the calling thread, so a send and its receive
 * carry the same tag only when one thread makes both calls.
 */
#include "vemora/transport/scsi/scsi_exports.h"

#include "vemora/exports/export_guard.h"
#include "vemora/transport/scsi/vendor_commands.h"

namespace {
constexpr int kFailed = -1;

// The cast adjusts nothing, so `device` must have been a ScsiExecutor pointer when it became a
// void pointer.
vemora::ScsiExecutor *deviceOf(void *device) { return static_cast<vemora::ScsiExecutor *>(device); }
}  // namespace

VM_API int mass_send(void *device, unsigned char *data, int length) {
  return vemora::guarded(kFailed, [&] {
    if (!device || length < 0 || (!data && length > 0)) return kFailed;
    return vemora::massSend(*deviceOf(device), vemora::threadTag(), {data, static_cast<size_t>(length)},
                            vemora::kVendorCommandTimeoutMs);
  });
}

VM_API int mass_receive(void *device, unsigned char *data, unsigned int *length) {
  return vemora::guarded(kFailed, [&] {
    if (!device || !data || !length) return kFailed;
    vemora::u32 moved = 0;
    int rc = vemora::massReceive(*deviceOf(device), vemora::threadTag(), {data, *length}, moved,
                                 vemora::kVendorCommandTimeoutMs);
    // On entry `*length` is the buffer's capacity; it becomes the byte count only on success.
    if (rc == 0x9000) *length = moved;
    return rc;
  });
}

VM_API int mass_reset(void *device, unsigned char *data, unsigned int *length) {
  return vemora::guarded(kFailed, [&] {
    if (!device || !length || (!data && *length > 0)) return kFailed;
    vemora::u32 moved = 0;
    int rc = vemora::massReset(*deviceOf(device), vemora::threadTag(), {data, *length}, moved,
                               vemora::kVendorCommandTimeoutMs);
    if (rc == 0x9000) *length = moved;
    return rc;
  });
}
