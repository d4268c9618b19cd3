// QeSysTimeFormat: a broken-down time as text by a small pattern language.
#include <cstdio>
#include <cstring>

#include "common/runtime/qe_array.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/qe_time.h"
#include "common/runtime/size_query.h"

namespace {

// Collects the output in a runtime array that it owns; copying is deleted because two owners would
// release the same array. Callers need not check each Add: the first failure clears ok_, later
// calls add nothing, and Return reports QE_ERR_NO_MEMORY.
class TextBuilder {
 public:
  TextBuilder() { QeArrayInit(&array_); }
  ~TextBuilder() { QeArrayRelease(array_); }
  TextBuilder(const TextBuilder &) = delete;
  TextBuilder &operator=(const TextBuilder &) = delete;

  void Add(const char *text) { Add(text, static_cast<u32>(std::strlen(text))); }
  void Add(const char *text, u32 len) {
    // A null array_, as after a failed init, counts as a failed append.
    if (ok_) ok_ = array_ != nullptr && QeArrayAppend(array_, text, len) == QE_OK;
  }
  void Number(const char *format, unsigned value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, format, value);
    Add(digits);
  }
  u32 Return(char *out, u32 *outLen) const {
    if (!ok_) return QE_ERR_NO_MEMORY;
    const char *text = static_cast<const char *>(QeArrayGetData(array_));
    // The stored text has no NUL; QeGetReturnString adds it and counts it in *outLen, so ten
    // characters need room for 11.
    return QeGetReturnString(text != nullptr ? text : "", QeArrayGetSize(array_), out, outLen);
  }

 private:
  BlkArrayTag *array_ = nullptr;
  bool ok_ = true;
};

// p must not stand on the terminating NUL: the NUL ends a run only because it differs from p[0].
u32 RunLength(const char *p) {
  u32 n = 1;
  while (p[n] == p[0]) n++;
  return n;
}

unsigned FieldOf(const BlkSysTimeTag &r, char letter) {
  switch (letter) {
    case 'M': return r.month;
    case 'D': return r.day;
    case 'H': return r.hour;
    // On the 12-hour clock hours 0 and 12 both show as 12, and 13 shows as 1.
    case 'h': return r.hour % 12 == 0 ? 12 : r.hour % 12;
    case 'm': return r.minute;
    case 's': return r.second;
    case 'S': return r.millisecond;
    default: return r.microsecond;  // 'u'
  }
}

// Replaces a run of one pattern letter; answers false for characters that are not pattern letters.
bool FormatRun(const BlkSysTimeTag &r, char letter, u32 run, TextBuilder &text) {
  switch (letter) {
    case 'Y':
      // Long runs are used up from the largest group down: for 2024, "YYYY" gives "2024", "YY"
      // gives "24" and "YYY" gives "24Y".
      for (; run >= 4; run -= 4) text.Number("%04u", r.year);
      for (; run >= 2; run -= 2) text.Number("%02u", r.year % 100u);
      if (run == 1) text.Add("Y");
      return true;
    case 'M': case 'D': case 'H': case 'h': case 'm': case 's':
      // Pairs are padded with a zero and an odd last letter is not: in March "MM" gives "03", "M"
      // gives "3" and "MMM" gives "033".
      for (; run >= 2; run -= 2) text.Number("%02u", FieldOf(r, letter));
      if (run == 1) text.Number("%u", FieldOf(r, letter));
      return true;
    case 'S': case 'u':
      for (; run >= 3; run -= 3) text.Number("%03u", FieldOf(r, letter));
      // Zero to two letters are left here and go out unchanged, so "SSSS" at 7 ms gives "007S".
      text.Add(letter == 'S' ? "SS" : "uu", run);
      return true;
    case 't':
      for (; run >= 2; run -= 2) text.Add(r.hour < 12 ? "AM" : "PM");
      if (run == 1) text.Add(r.hour < 12 ? "A" : "P");
      return true;
    default:
      return false;
  }
}

}  // namespace

// Every run of a pattern letter is replaced, wherever it stands; other characters are copied.
QE_API u32 QeSysTimeFormat(const BlkSysTimeTag *record, const char *pattern, char *out, u32 *outLen) {
  // outLen is needed even when out is null, since the size is reported through it.
  if (outLen == nullptr || QeTimeCheck(record) == nullptr) return QE_ERR_INVALID_PARAM;
  const BlkSysTimeTag &r = *record;
  TextBuilder text;
  // Without a pattern the form is fixed, as in "2024-03-05 14:07:09".
  if (pattern == nullptr || pattern[0] == 0) {
    char plain[48];
    std::snprintf(plain, sizeof plain, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{r.year}, unsigned{r.month},
                  unsigned{r.day}, unsigned{r.hour}, unsigned{r.minute}, unsigned{r.second});
    text.Add(plain);
    return text.Return(out, outLen);
  }
  for (const char *p = pattern; *p != 0;) {
    u32 run = RunLength(p);
    if (FormatRun(r, *p, run, text)) {
      p += run;
    } else {
      // Takes one character even if the run is longer; the next pass measures the rest again.
      text.Add(p, 1);
      p++;
    }
  }
  return text.Return(out, outLen);
}
