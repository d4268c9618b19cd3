// Command sequences from the host side: every answer must be a status word with data, never a crash. The
// input is a series of {u8 length, bytes}; the card is a ready token whose private-key gate is open so the key
// commands are reached. Key generation is answered by a fault rule: RSA-4096 would take seconds per input.
#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"

#include <cstdlib>

using namespace sim::fatcard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const CardState ready = readyToken();
    FatCard card{ready};
    card.os().requireUserPinForPrivateKeys = false;
    card.engine().faults.push_back({Bytes{0x80, 0x46}, 0, false, uint16_t(0x6A81), std::nullopt, std::nullopt});
    card.button().setMode(Button::Mode::AutoPress);
    size_t i = 0;
    while (i < size) {
        size_t n = data[i];
        ++i;
        n = std::min(n, size - i);
        Bytes answer = card.transmit(ByteView(data + i, n));
        if (answer.size() < 2) std::abort();
        i += n;
    }
    return 0;
}
