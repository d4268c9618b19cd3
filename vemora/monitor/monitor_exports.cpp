// The monitor-service client's exports. Each reads the library settings (port folder and time-outs) and
// runs one call; no state is kept between calls.
#include "vemora/monitor/monitor_exports.h"

#include "vemora/exports/export_guard.h"
#include "vemora/monitor/monitor_client.h"
#include "vemora/settings.h"

namespace {

// Settings are loaded again for each export call, so a changed port folder or time-out takes
// effect at the next call, even between a connect and the commands that follow. The client is a
// temporary that ends with the call, so the caller must keep the handle.
vemora::monitor::MonitorClient client() {
  vemora::VemoraSettings s = vemora::loadSettings();
  talv::msgport::PortSettings port;
  port.folder = s.portFolder;
  port.sendTimeout = s.portSendTimeout;
  port.receiveTimeout = s.portReceiveTimeout;
  return vemora::monitor::MonitorClient(port);
}

}  // namespace

// Gives guarded 0 where the other exports give -1, because 0 is this export's failure answer.
// keyLength is output only: its incoming value is not read, and it is set only once the key was
// obtained.
VM_API int VM_Prtcl_GetSessKey(unsigned char key[16], unsigned int *keyLength) {
  return vemora::guarded(0, [&] {
    if (!key || !keyLength) return 0;
    if (!client().getSessionKey(key)) return 0;
    *keyLength = 16;
    return 1;
  });
}

VM_API int VM_Prtcl_EumDevice(char *names, unsigned int *namesLength, unsigned int *count) {
  return vemora::guarded(-1, [&] { return client().enumDevices(names, namesLength, count); });
}

VM_API int VM_Prtcl_Connect(const char *name, unsigned long *handle) {
  return vemora::guarded(-1, [&] { return client().connect(name, handle); });
}

VM_API int VM_Prtcl_DisConnect(unsigned long handle) {
  return vemora::guarded(-1, [&] { return client().disconnect(handle); });
}

// The handle is an int here but an unsigned long in connect; the protocol's largest handle,
// 99999999, fits both.
VM_API int VM_Prtcl_SendCmd(int handle, const unsigned char *apdu, unsigned int apduLength, unsigned char *response,
                            unsigned int *responseLength) {
  return vemora::guarded(-1, [&] { return client().sendCommand(handle, apdu, apduLength, response, responseLength); });
}

VM_API int VM_Pcsc_GetData(char data[16], unsigned int *dataLength) {
  return vemora::guarded(-1, [&] { return client().getData(data, dataLength); });
}
