// Glob matching. Every token other than '*' consumes exactly one text character, so going back to the
// most recent '*' is enough: the match runs in O(pattern x text) time whatever the pattern.
#include <cstring>
#include <utility>

#include "common/runtime/qe_text.h"

namespace {

struct Pattern {
  const char *p;
  u32 len;
  bool ignoreCase;
};

char Fold(char c, bool ignoreCase) { return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches the set that opens at p[at] ('[') against c; *next is the index after the set.
bool MatchSet(const Pattern &pat, u32 at, char c, u32 *next) {
  u32 i = at + 1;
  bool negate = i < pat.len && pat.p[i] == '^';
  if (negate) i++;
  bool found = false;
  const char folded = Fold(c, pat.ignoreCase);
  while (i < pat.len && pat.p[i] != ']') {
    char first = pat.p[i];
    if (first == '\\' && i + 1 < pat.len) {  // an escaped character is compared exactly
      found = found || pat.p[i + 1] == c;
      i += 2;
    } else if (i + 2 < pat.len && pat.p[i + 1] == '-' && pat.p[i + 2] != ']') {
      char low = Fold(first, pat.ignoreCase), high = Fold(pat.p[i + 2], pat.ignoreCase);
      if (low > high) std::swap(low, high);
      found = found || (folded >= low && folded <= high);
      i += 3;
    } else {
      found = found || Fold(first, pat.ignoreCase) == folded;
      i++;
    }
  }
  *next = i < pat.len ? i + 1 : i;  // an unterminated set ends with the pattern
  return found != negate;
}

// Matches the single-character token at p[at] against c; *next is the index after the token.
bool MatchOne(const Pattern &pat, u32 at, char c, u32 *next) {
  char token = pat.p[at];
  if (token == '?') {
    *next = at + 1;
    return true;
  }
  if (token == '[') return MatchSet(pat, at, c, next);
  if (token == '\\' && at + 1 < pat.len) {
    *next = at + 2;
    return pat.p[at + 1] == c;
  }
  *next = at + 1;
  return Fold(token, pat.ignoreCase) == Fold(c, pat.ignoreCase);
}

}  // namespace

QE_API u32 QeStrMatchLen(const char *pattern, u32 patternLen, const char *text, u32 textLen, u32 ignoreCase) {
  if (pattern == nullptr || text == nullptr) return 0;
  const Pattern pat{pattern, patternLen, ignoreCase != 0};
  u32 p = 0, t = 0;
  bool haveStar = false;
  u32 starP = 0, starT = 0;
  while (t < textLen) {
    if (p < pat.len && pattern[p] == '*') {
      while (p < pat.len && pattern[p] == '*') p++;
      if (p == pat.len) return 1;
      haveStar = true;
      starP = p;
      starT = t;
      continue;
    }
    u32 next = 0;
    if (p < pat.len && MatchOne(pat, p, text[t], &next)) {
      p = next;
      t++;
      continue;
    }
    if (!haveStar) return 0;
    p = starP;  // let the last '*' take one more character
    t = ++starT;
  }
  while (p < pat.len && pattern[p] == '*') p++;
  return p == pat.len ? 1 : 0;
}

QE_API u32 QeStrMatch(const char *pattern, const char *text, u32 ignoreCase) {
  if (pattern == nullptr || text == nullptr) return 0;
  return QeStrMatchLen(pattern, static_cast<u32>(std::strlen(pattern)), text, static_cast<u32>(std::strlen(text)),
                       ignoreCase);
}
