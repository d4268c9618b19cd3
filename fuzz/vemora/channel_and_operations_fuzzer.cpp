// Answers of the token to the channel set-up and to the token operations, outside data that reaches the library
// through the monitor service. The monitor's exports are replaced here by a replay monitor: every command is
// answered with the next chunk of the input (a length byte and that many bytes, the status word included);
// when the input runs out, commands fail. The first byte picks the path, the second the shared data's length.
//   0: the channel set-up: channel key, signature, session-key answer and PIN key as the input gives them;
//   1..: a token in plain (the channel commands answer 6D00 without using the input), then one token operation
//        whose answers come from the input: key-pair information, certificate head, length and body, public
//        key and its length, PIN tries, container label, token information, signing by digest type.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "vemora/monitor/monitor_exports.h"
#include "vemora/token/vm_token_operations.h"
#include "vemora/transport/secure_transport.h"

using namespace vemora;

namespace {

struct Replay {
  std::deque<std::vector<uint8_t>> answers;
  unsigned sharedDataLength = 16;
  bool plainToken = false;
};

Replay replay;

bool isChannelCommand(const unsigned char *apdu, unsigned length) {
  if (length < 4 || apdu[0] != 0x80) return false;
  return apdu[1] == 0x71 || apdu[1] == 0x72 || (apdu[1] == 0xB1 && apdu[2] == 0x02 && apdu[3] == 0x62);
}

}  // namespace

VM_API int VM_Prtcl_GetSessKey(unsigned char key[16], unsigned int *keyLength) {
  std::memset(key, 0x11, 16);
  *keyLength = 16;
  return 1;
}

VM_API int VM_Prtcl_EumDevice(char *names, unsigned int *namesLength, unsigned int *count) {
  std::memcpy(names, "VEMO-F", 7);
  *namesLength = 7;
  *count = 1;
  return 0x9000;
}

VM_API int VM_Prtcl_Connect(const char *, unsigned long *handle) {
  *handle = 12;
  return 0x9000;
}

VM_API int VM_Prtcl_DisConnect(unsigned long) { return 0x9000; }

VM_API int VM_Prtcl_SendCmd(int, const unsigned char *apdu, unsigned int apduLength, unsigned char *response,
                            unsigned int *responseLength) {
  if (replay.plainToken && isChannelCommand(apdu, apduLength)) {
    response[0] = 0x6D;
    response[1] = 0x00;
    *responseLength = 2;
    return 0x9000;
  }
  if (replay.answers.empty()) return -1;
  std::vector<uint8_t> answer = std::move(replay.answers.front());
  replay.answers.pop_front();
  if (answer.size() > *responseLength) return -1;
  std::copy(answer.begin(), answer.end(), response);
  *responseLength = static_cast<unsigned>(answer.size());
  return 0x9000;
}

VM_API int VM_Pcsc_GetData(char data[16], unsigned int *dataLength) {
  std::memset(data, 0x22, 16);
  *dataLength = replay.sharedDataLength;
  return replay.sharedDataLength == 0 ? -1 : 0x9000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  replay = Replay();
  replay.sharedDataLength = data[1] % 2 ? 16 : data[1] % 17;
  // A long answer in chunks: a length byte of 0 takes the next two bytes as the length.
  for (size_t i = 2; i < size;) {
    size_t length = data[i++];
    if (length == 0 && i + 2 <= size) {
      length = static_cast<size_t>(data[i]) << 8 | data[i + 1];
      i += 2;
    }
    length = std::min(length, size - i);
    replay.answers.emplace_back(data + i, data + i + length);
    i += length;
  }
  VMDeviceSession *session = nullptr;
  if (data[0] % 10 == 0) {
    if (VMSecureTransport::openDevice(ByteString("VEMO-F"), &session) == 0x9000)
      VMSecureTransport::openChannel(session, ByteString("VEMO-F"));
    if (session) VMSecureTransport::closeSession(session);
    return 0;
  }
  replay.plainToken = true;
  VMTokenOperations operations([](std::chrono::milliseconds) {});
  u64 handle = 0;
  if (operations.connect(ByteString("VEMO-F"), &handle) != 0) return 0;
  VMKeyPairInfo info;
  ByteString bytes;
  std::string name, label, serial;
  int number = 0;
  u8 flag = 0;
  switch (data[0] % 10) {
    case 1: operations.getKeyPairInfo(1, info); break;
    case 2: operations.readCertificate(2, bytes); break;
    case 3: operations.readPublicKey(1, bytes); break;
    case 4: operations.getPublicKeyLength(1, &number); break;
    case 5: operations.getPinRetries(&number); break;
    case 6: operations.readContainerLabel(1, name, label); break;
    case 7: operations.getInitFlag(&flag); break;
    case 8: operations.getSerialNumber(serial); break;
    default: operations.signData(ByteString("message"), 2, 1, 259, bytes); break;
  }
  operations.disconnect();
  operations.clearSession();
  return 0;
}
