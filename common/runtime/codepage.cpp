/*
 * Converts zero-terminated text between wide characters and code pages through iconv. The Qe
 * functions turn page numbers into iconv names, work out the size to announce and pass the text
 * with its terminator to ConvertText, which opens a Converter for that one call. iconv_convert
 * takes iconv names directly and converts exactly the bytes it is given.
 */
#include <errno.h>
#include <iconv.h>

#include <cstring>

#include "common/runtime/qe_codepage.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

namespace {

// Naming the byte order keeps iconv from writing a byte order mark in front of the text.
constexpr const char *kWide = "UTF-32LE";

struct CodePage {
  u32 id;
  const char *name;
};
constexpr CodePage kCodePages[] = {{54936, "GB18030"}, {950, "CP950"}, {65001, "UTF-8"}};

const char *CodePageName(u32 id) {
  if (id == 0) return "UTF-8";
  for (const CodePage &page : kCodePages) {
    if (page.id == id) return page.name;
  }
  return nullptr;
}

class Converter {
 public:
  // iconv_open takes the target first, the reverse of this constructor.
  Converter(const char *from, const char *to) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(cd_);
  }
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;
  // iconv_open reports failure as -1, not as a null pointer.
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of src into out; *produced = bytes written.
  u32 Run(const void *src, size_t srcLen, void *out, size_t outSize, size_t *produced) {
    // iconv takes a non-const input pointer but never writes through it.
    char *in = static_cast<char *>(const_cast<void *>(src));
    char *to = static_cast<char *>(out);
    size_t inLeft = srcLen, outLeft = outSize;
    u32 rc = QE_OK;
    // The second call, with null input, flushes what a stateful encoding still holds back, and it
    // can run out of room as well.
    if (iconv(cd_, &in, &inLeft, &to, &outLeft) == static_cast<size_t>(-1)) {
      rc = errno == E2BIG ? QE_ERR_BUFFER_TOO_SMALL : QE_ERR_INVALID_DATA;
    } else if (iconv(cd_, nullptr, nullptr, &to, &outLeft) == static_cast<size_t>(-1)) {
      rc = errno == E2BIG ? QE_ERR_BUFFER_TOO_SMALL : QE_ERR_INVALID_DATA;
    }
    *produced = outSize - outLeft;
    return rc;
  }

 private:
  iconv_t cd_;
};

// Converts text and its terminator (srcUnits units of unitSize bytes, terminator included) following the
// size-query convention; sizes in units of outUnit bytes, `estimate` is what a caller is told to provide.
u32 ConvertText(const char *from, const char *to, const void *src, size_t srcUnits, size_t unitSize, void *out,
                u32 *outLen, size_t outUnit, u32 estimate) {
  if (out == nullptr) {
    *outLen = estimate;
    return QE_OK;
  }
  Converter converter(from, to);
  if (!converter.valid()) return QE_ERR_INVALID_PARAM;
  size_t produced = 0;
  // Room in bytes, widened before multiplying so that a large count does not wrap in 32 bits.
  const size_t outSize = static_cast<size_t>(*outLen) * outUnit;
  u32 rc = converter.Run(src, srcUnits * unitSize, out, outSize, &produced);
  if (rc != QE_OK && outSize >= outUnit) std::memset(out, 0, outUnit);  // no half text is left behind
  if (rc == QE_ERR_BUFFER_TOO_SMALL) *outLen = estimate;
  // Counts output units with the terminator, which was converted along with the text.
  if (rc == QE_OK) *outLen = static_cast<u32>(produced / outUnit);
  return rc;
}

// 4 x (n + 1) as a u32; false when it does not fit.
bool Estimate(size_t n, u32 *estimate) {
  // The largest n accepted is 1073741821, giving 4294967288, which still fits.
  if (n >= 0xFFFFFFFFu / 4 - 1) return false;
  *estimate = static_cast<u32>(4 * (n + 1));
  return true;
}

}  // namespace

QE_API u32 QeWideCharToMultiByte(const wchar_t *wide, u32 codePage, char *out, u32 *outLen) {
  const char *page = CodePageName(codePage);
  if (wide == nullptr || wide[0] == 0 || page == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  size_t chars = std::wcslen(wide);
  u32 estimate = 0;
  // Four bytes for each character and the terminator: three characters announce 16.
  if (!Estimate(chars, &estimate)) return QE_ERR_INVALID_PARAM;
  return ConvertText(kWide, page, wide, chars + 1, sizeof(wchar_t), out, outLen, 1, estimate);
}

QE_API u32 QeMultiByteToWideChar(const char *text, u32 codePage, wchar_t *out, u32 *outChars) {
  const char *page = CodePageName(codePage);
  if (text == nullptr || text[0] == 0 || page == nullptr || outChars == nullptr) return QE_ERR_INVALID_PARAM;
  size_t len = std::strlen(text);
  if (len >= 0xFFFFFFFFu) return QE_ERR_INVALID_PARAM;
  // Each character takes at least one byte, so the byte count bounds the wide count: two
  // three-byte UTF-8 characters announce 7 units and produce 3.
  return ConvertText(page, kWide, text, len + 1, 1, out, outChars, sizeof(wchar_t), static_cast<u32>(len + 1));
}

QE_API u32 QeMultiByteToMultiByte(const char *text, u32 fromCodePage, u32 toCodePage, char *out, u32 *outLen) {
  const char *from = CodePageName(fromCodePage);
  const char *to = CodePageName(toCodePage);
  if (text == nullptr || text[0] == 0 || from == nullptr || to == nullptr || outLen == nullptr) {
    return QE_ERR_INVALID_PARAM;
  }
  size_t len = std::strlen(text);
  u32 estimate = 0;
  if (!Estimate(len, &estimate)) return QE_ERR_INVALID_PARAM;
  // Names are compared, not numbers, because 0 and 65001 both mean UTF-8. Such text bypasses
  // iconv, so malformed bytes are not detected here.
  if (std::strcmp(from, to) == 0) return QeGetReturnData(text, static_cast<u32>(len + 1), out, outLen);
  return ConvertText(from, to, text, len + 1, 1, out, outLen, 1, estimate);
}

QE_API u32 iconv_convert(const char *fromCode, const char *toCode, const char *src, u32 srcLen, char *out,
                         u32 outSize) {
  if (fromCode == nullptr || toCode == nullptr || (src == nullptr && srcLen != 0) || (out == nullptr && outSize != 0)) {
    return QE_ERR_INVALID_PARAM;
  }
  Converter converter(fromCode, toCode);
  if (!converter.valid()) return QE_ERR_INVALID_PARAM;
  size_t produced = 0;
  // No terminator is added; srcLen must include it if the output needs one.
  return converter.Run(src, srcLen, out, outSize, &produced);
}
