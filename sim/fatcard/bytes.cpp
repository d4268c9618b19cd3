/*
 * Converts bytes to upper-case hex text and back, skipping blanks and treating a lone last digit
 * as a failure.
 */
#include "sim/fatcard/bytes.h"

namespace sim::fatcard {

std::string toHex(ByteView b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

Bytes fromHex(std::string_view text, bool* ok) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '\n' || c == '\t') continue;
        else { if (ok) *ok = false; return {}; }
        // high is -1 between pairs, so "4" then "F" gives 4 << 4 | 15 = 0x4F. Blanks leave it
        // alone and may even split a pair.
        if (high < 0) high = v;
        else { out.push_back(uint8_t(high << 4 | v)); high = -1; }
    }
    if (ok) *ok = high < 0;
    if (high >= 0) return {};
    return out;
}

}  // namespace sim::fatcard
