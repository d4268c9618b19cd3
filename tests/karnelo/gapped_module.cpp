// A module that names the vendor as its maker, whose function list ends where a page of its own image that
// the loader mapped with no access begins. It is linked with 64 KiB segment alignment, so the loader leaves
// gaps without access between its segments; C_GetFunctionList copies the list to the end of the last page of
// a segment that a gap follows. Whatever lies after the list is no function of the vendor, and reading it
// would fault.
#include <link.h>
#include <p11-kit/pkcs11.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Kept in writable data: the page the list goes to may hold the tail of the read-only data.
char g_maker[] = "Karnelo Corporation";

CK_RV Initialize(void*) { return CKR_OK; }
CK_RV Finalize(void*) { return CKR_OK; }
CK_RV GetInfo(CK_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(info, ' ', sizeof *info);
  info->cryptokiVersion = {2, 40};
  info->flags = 0;
  std::memcpy(info->manufacturerID, g_maker, sizeof g_maker - 1);
  return CKR_OK;
}
CK_RV GetFunctionList(CK_FUNCTION_LIST** list);

CK_FUNCTION_LIST g_functions = [] {
  CK_FUNCTION_LIST list{};
  list.version = {2, 40};
  list.C_Initialize = Initialize;
  list.C_Finalize = Finalize;
  list.C_GetInfo = GetInfo;
  list.C_GetFunctionList = GetFunctionList;
  return list;
}();

CK_FUNCTION_LIST* g_placed = nullptr;

// The end of the last page of a read-only segment that a gap follows, or 0 when the image has none. The list
// may cover the end of the segment's bytes there (read-only data and unwind tables, which this module no
// longer needs once it is loaded).
uintptr_t EndOfAPageBeforeAGap(const dl_phdr_info& image) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < image.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = image.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & (PF_W | PF_X)) != 0) continue;
    const uintptr_t end = image.dlpi_addr + segment.p_vaddr + segment.p_memsz;
    const uintptr_t pageEnd = (end + page - 1) & ~(page - 1);
    uintptr_t next = UINTPTR_MAX;  // where the segment that follows starts to be mapped
    for (ElfW(Half) j = 0; j < image.dlpi_phnum; ++j) {
      const ElfW(Phdr)& other = image.dlpi_phdr[j];
      if (other.p_type == PT_LOAD && other.p_vaddr > segment.p_vaddr)
        next = std::min(next, (image.dlpi_addr + other.p_vaddr) & ~(page - 1));
    }
    if (next != UINTPTR_MAX && next > pageEnd) return pageEnd;
  }
  return 0;
}

int FindOwnImage(dl_phdr_info* image, size_t, void* data) {
  const auto self = reinterpret_cast<uintptr_t>(&g_functions);
  for (ElfW(Half) i = 0; i < image->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = image->dlpi_phdr[i];
    const uintptr_t start = image->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && self >= start && self - start < segment.p_memsz) {
      *static_cast<uintptr_t*>(data) = EndOfAPageBeforeAGap(*image);
      return 1;
    }
  }
  return 0;
}

CK_RV GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (g_placed == nullptr) {
    uintptr_t end = 0;
    dl_iterate_phdr(FindOwnImage, &end);
    if (end == 0) return CKR_GENERAL_ERROR;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    void* last = reinterpret_cast<void*>(end - page);
    if (mprotect(last, page, PROT_READ | PROT_WRITE) != 0) return CKR_GENERAL_ERROR;
    auto* placed = reinterpret_cast<CK_FUNCTION_LIST*>(end - sizeof(CK_FUNCTION_LIST));
    std::memcpy(placed, &g_functions, sizeof g_functions);
    mprotect(last, page, PROT_READ);
    g_placed = placed;
  }
  *list = g_placed;
  return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  return GetFunctionList(list);
}
