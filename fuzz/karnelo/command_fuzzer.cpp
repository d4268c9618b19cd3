// The command layer against a hostile token daemon over a socket pair: the first byte picks the operation, the
// second its variant, the rest are the daemon's answers (see hostile_daemon.h). Whatever the daemon answers,
// the command layer reports an error code and never reads or writes outside its buffers.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "fuzz/karnelo/hostile_daemon.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraObjectStore.h"
#include "karnelo/TokraSign.h"
#include "karnelo/TokraSocket.h"

namespace {

using namespace Tokra;

// Device parameters the variant byte picks from: reads, writes and exchanges of every shape.
constexpr u32 kParams[] = {1,  2,  3,  4,  5,   7,   8,   13,  14,     15,     16, 17,  18,  19,  21, 22,
                           23, 24, 25, 26, 31, 32, 203, 302, 303, 100001, 100303, 20, 101, 104, 111, 121, 122};

// Runs one operation with arguments cut from variant and drops its result; exceptions go up to the
// caller. The remainder spreads the operation byte over the cases, so 45 lands in case 5 and 19 in
// default.
void Run(CTokraSocketIns& socket, u8 operation, u8 variant) {
  std::vector<u8> out(4096, 0);
  u32 length = static_cast<u32>(out.size());
  S_DEV_CONFIG config;
  config.Clear();
  // The low four bits give the key number and the whole byte the data length, so the two move
  // together: 0x83 means key 3 and 131 bytes, 0 means key 0 and no data.
  const u8 key = static_cast<u8>(variant & 0x0F);
  const std::vector<u8> data(variant, 0x5A);
  const u8 pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  switch (operation % 20) {
    case 0: {
      u32 context = 0;
      socket.Tokra_ContextInit(&context);
      break;
    }
    case 1: {
      u32 ids[10] = {};
      u32 count = variant % 11;
      socket.Tokra_GetReaderList(ids, &count);
      break;
    }
    case 2: {
      TOKRA_EVENT_INFO event{};
      u32 offset = 0;
      socket.Tokra_WaitForEvent(variant & 1, variant, &event, &offset);
      break;
    }
    case 3:
      socket.Tokra_DeviceExists(variant);
      break;
    case 4:
      socket.Tokra_LoadConfig(&config);
      break;
    case 5: {
      socket.Tokra_LoadConfig(&config);
      // The index wraps at the table's 33 entries: variants 27 and 60 both pick id 20, the one id
      // given an S_DELETE_KEYS instead of the plain buffer.
      const u32 id = kParams[variant % std::size(kParams)];
      std::vector<u8> buffer(4200, 0);  // above every parameter's contract room
      u32 keyNumber = key;
      S_DELETE_KEYS keys{1, &keyNumber};
      socket.Tokra_DeviceParam(&config, id, id == 20 ? static_cast<void*>(&keys) : buffer.data());
      break;
    }
    case 6: {
      // The top two bits index these four: 0x85 asks for key 5 in the token form, 0xC5 passes no
      // flags.
      const u32 flags[] = {KEY_FLAG_PUBLIC, KEY_FLAG_PUBLIC | KEY_FLAG_MODULUS_ONLY,
                           KEY_FLAG_PUBLIC | KEY_FLAG_TOKEN_FORM, 0};
      out[8] = variant;  // the length of the token form's data
      socket.Tokra_ExportPairKey(key, flags[variant >> 6], out.data(), &length);
      break;
    }
    case 7:
      socket.Tokra_LoadConfig(&config);
      // The top three bits shift the value down by 0 to 7 places, from 0x20000000 to 0x00400000;
      // the length wraps at 250, so variant 255 passes 5 bytes.
      socket.Tokra_RsaSign(&config, key, 0x20000000u >> (variant >> 5), data.data(),
                           static_cast<u32>(data.size() % 250), out.data(), &length);
      break;
    case 8:
      socket.Tokra_LoadConfig(&config);
      socket.Tokra_ECCSign(&config, key, data.data(), static_cast<u32>(data.size()), out.data(), &length);
      break;
    case 9:
      socket.Tokra_RsaVerify(key, variant >> 4, data.data(), static_cast<u32>(data.size()), out.data(), &length);
      break;
    case 10:
      socket.Tokra_EccVerify(key, variant >> 4, data.data(), static_cast<u32>(data.size()), out.data(), &length);
      break;
    case 11:
      // The bit that picks the direction is also the top bit of the length: decryption gets 128 to
      // 255 bytes, encryption 0 to 127.
      if ((variant & 0x80) != 0)
        socket.Tokra_RsaDecrypt(key, data.data(), static_cast<u32>(data.size()), out.data(), &length);
      else
        socket.Tokra_RsaEncrypt(key, data.data(), static_cast<u32>(data.size()), out.data(), &length);
      break;
    case 12:
      if ((variant & 0x80) != 0)
        socket.Tokra_EccDecrypt(key, data.data(), static_cast<u32>(data.size()), out.data(), &length);
      else
        socket.Tokra_EccEncrypt(key, data.data(), static_cast<u32>(data.size()), out.data(), &length);
      break;
    case 13: {
      const std::vector<u8> secret(32, 0x11);
      socket.Tokra_DevAlgCalc(1 + (variant & 1), (variant & 2) != 0 ? 0x20000 : 0, secret.data(), data.data(),
                              static_cast<u32>(data.size()), out.data(), &length);
      break;
    }
    case 14:
      socket.Tokra_GeneratePairKey(key, (variant & 0x80) != 0 ? 2048 : 1024);
      break;
    case 15: {
      socket.Tokra_LoadConfig(&config);
      StoreHeader header;
      const u32 n = 1 + variant % 46;
      // The object read takes the header from this call, so it runs only after a header read that
      // returned 0.
      if (X_ReadTokenHeader(socket, n, header, config) == 0)
        X_ReadObject(socket, n, out.data(), static_cast<u32>(out.size()), header);
      break;
    }
    case 16:
      socket.Tokra_LoadConfig(&config);
      socket.Tokra_VerifyPin(&config, (variant & 1) != 0 ? PIN_TYPE_USER : 1, pin, sizeof pin);
      break;
    case 17:
      socket.Tokra_LoadConfig(&config);
      socket.Tokra_ChangePin(&config, PIN_TYPE_USER, pin, sizeof pin, pin, sizeof pin);
      break;
    case 18:
      // Tokra_ReadBin is told no room for out, so the length asked for must fit: at most 255 * 8 =
      // 2040, under the 4096 there.
      socket.Tokra_ReadBin(static_cast<u16>(0xA300 + (variant & 0x1F)), variant, variant * 8u, out.data());
      break;
    default:
      socket.Tokra_LoadConfig(&config);
      socket.VerifyUserPin_Hip(&config);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The environment is set before the refresh so that the refresh can see it. No socket folder is
  // given, as the client gets a connected descriptor.
  krn_fuzz::QuietSettings(nullptr);
  Tokra::RefreshSettings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  krn_fuzz::HostileDaemon daemon(data + 2, size - 2);
  const int client = daemon.ServePair();
  if (client < 0) return 0;
  {
    Tokra::CTokraSocketIns socket(client);
    try {
      Run(socket, data[0], data[1]);
    } catch (const LGN::CLgnException&) {
    }
  }
  // Must come before Stop: with a socket pair there is no wake pipe, so the serving thread may sit
  // in poll without a timeout until this end closes, and Stop would wait for it forever.
  close(client);
  daemon.Stop();
  return 0;
}
