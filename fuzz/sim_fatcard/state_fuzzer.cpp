// State files are read from disk: a malformed one is refused whole, an accepted one survives a round trip.
#include "sim/fatcard/card_state.h"

#include <cstdlib>

using namespace sim::fatcard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CardState state;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!state.deserialize(text)) return 0;
    std::string again = state.serialize();
    CardState copy;
    if (!copy.deserialize(again) || copy.serialize() != again) std::abort();
    return 0;
}
