// The provider's object cache rebuilding its objects from token data: the stored records of the input (first
// byte even), or a search that reads the store through the token layer (first byte odd); either way the public
// values the records leave out are read back from the token. A hostile daemon on the slot's socket answers
// with the rest of the input (see hostile_daemon.h).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/karnelo/hostile_daemon.h"
#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/P11ObjectList.h"

namespace {

constexpr Tokra::u32 kSlot = 3;
std::string g_folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/krn-object-cache-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  g_folder = folder;
  std::atexit([] { rmdir(g_folder.c_str()); });  // the daemon removes its socket after every input
  krn_fuzz::QuietSettings(g_folder.c_str());
  Tokra::RefreshSettings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 70000) return 0;
  const size_t recordsLength = std::min<size_t>(static_cast<size_t>(data[1] << 8 | data[2]), size - 3);
  const std::vector<uint8_t> records(data + 3, data + 3 + recordsLength);  // exactly the records
  krn_fuzz::HostileDaemon daemon(data + 3 + recordsLength, size - 3 - recordsLength);
  if (!daemon.ServePath(g_folder + "/.KRN_TALV_" + std::to_string(kSlot) + ".sock")) return 0;
  Tokra::CP11ObjectList cache;
  try {
    if ((data[0] & 1) == 0) {
      cache.Rebuild(kSlot, records.data(), static_cast<Tokra::u32>(records.size()), 3);
      cache.ObjectFindInit(kSlot, nullptr, 0);
    } else {
      cache.FindObjectsInit(kSlot, nullptr, 0);
    }
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    cache.FindObejcts(found, 8, &count);
    for (CK_ULONG i = 0; i < count; ++i) {
      unsigned char value[512];
      CK_ATTRIBUTE entry = {CKA_MODULUS, value, sizeof value};
      cache.GetAttribute(found[i], &entry, 1, false);
    }
  } catch (const LGN::CLgnException&) {
  }
  daemon.Stop();
  return 0;
}
