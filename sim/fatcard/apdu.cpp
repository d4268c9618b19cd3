/*
 * Splits a raw command into header, data and expected length, choosing between the short and
 * extended encoding by the total size and the fifth byte.
 */
#include "sim/fatcard/apdu.h"

namespace sim::fatcard {

std::optional<Command> parseCommand(ByteView a) {
    if (a.size() < 4) return std::nullopt;
    Command c{a[0], a[1], a[2], a[3], {}, false, 0, false};
    if (a.size() == 4) return c;
    if (a.size() == 5) {
        c.hasLe = true;
        c.le = a[4] ? a[4] : 0x100;
        return c;
    }
    if (a[4] != 0) {
        // With a[4] = 3 the size must be 8, or 9 when an Le byte follows the data; a size matching
        // neither is refused.
        size_t lc = a[4];
        if (a.size() != 5 + lc && a.size() != 6 + lc) return std::nullopt;
        c.data.assign(a.begin() + 5, a.begin() + 5 + long(lc));
        if (a.size() == 6 + lc) {
            c.hasLe = true;
            c.le = a[5 + lc] ? a[5 + lc] : 0x100;
        }
        return c;
    }
    c.extended = true;
    if (a.size() < 7) return std::nullopt;
    if (a.size() == 7) {
        c.hasLe = true;
        c.le = be16(a, 5) ? be16(a, 5) : 0x10000;
        return c;
    }
    size_t lc = be16(a, 5);
    // Zero is refused because the 7-byte form, where these two bytes are Le, was handled above.
    if (lc == 0 || (a.size() != 7 + lc && a.size() != 9 + lc)) return std::nullopt;
    c.data.assign(a.begin() + 7, a.begin() + 7 + long(lc));
    if (a.size() == 9 + lc) {
        c.hasLe = true;
        c.le = be16(a, 7 + lc) ? be16(a, 7 + lc) : 0x10000;
    }
    return c;
}

}  // namespace sim::fatcard
