// Certificates from tokens and files: parse at every level, then read every field the record points at.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/asn1/qe_cert.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"

namespace {

void Text(u32 (*read)(const u8 *, u32, char *, u32 *), const u8 *p, u32 len) {
  u32 size = 0;
  if (read(p, len, nullptr, &size) != QE_OK || size == 0) return;
  std::vector<char> text(size);
  read(p, len, text.data(), &size);
}

}  // namespace

// Curve tables come with the runtime start.
extern "C" int LLVMFuzzerInitialize(int *, char ***) { return QeCommonLibInit() == QE_OK ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  auto rec = std::make_unique<BlkCertInfoTag>();
  rec->level = 2;
  if (QeCertParse(data, static_cast<u32>(size), nullptr, 0, rec.get()) != QE_OK) {
    // Names and key-usage lists arrive on their own too.
    Text(QeCertParseDn, data, static_cast<u32>(size));
    u32 usage = 0;
    QeCertParseKeyUsage(data, static_cast<u32>(size), &usage);
    return 0;
  }
  Text(QeCertParseDn, rec->issuer, rec->issuerLength);
  Text(QeCertParseDn, rec->subject, rec->subjectLength);
  char nb[16], na[16];
  u32 nbLen = sizeof(nb), naLen = sizeof(na);
  QeCertParseValidity(rec->validity, rec->validityLength, nb, &nbLen, na, &naLen);
  u8 serial[64];
  u32 serialLen = sizeof(serial);
  QeCertParseSn(rec->serial, rec->serialLength, serial, &serialLen);
  if (rec->extensions != nullptr) {
    u32 usage = 0;
    QeCertParseKeyUsage(rec->extensions, rec->extensionsLength, &usage);
  }
  return 0;
}
