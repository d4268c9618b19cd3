// What the APDU engine asks of a card operating system.
#pragma once

#include "sim/fatcard/apdu.h"

#include <functional>
#include <optional>

namespace sim::fatcard {

// An operation that waits for the user's button; complete() runs when the user presses it.
struct PendingOperation {
    std::function<Response()> complete;
};

struct Outcome {
    Response now;
    std::optional<PendingOperation> pending;  // set when `now` is a waiting status

    Outcome(Response r) : now(std::move(r)) {}  // NOLINT: most commands answer at once
    Outcome(Response r, PendingOperation p) : now(std::move(r)), pending(std::move(p)) {}
};

class CardOs {
public:
    virtual ~CardOs() = default;
    virtual Outcome process(const Command& command, bool wrapped) = 0;
    virtual void powerCycle() = 0;
};

}  // namespace sim::fatcard
