#include "sim/fatcard/button.h"

namespace sim::fatcard {

void Button::setMode(Mode m) {
    std::lock_guard lock(mutex_);
    mode_ = m;
}

void Button::stayBusy() {
    std::lock_guard lock(mutex_);
    steps_.clear();
    mode_ = Mode::Manual;
}

void Button::queue(ButtonStep step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
}

Button::Decision Button::poll() {
    std::lock_guard lock(mutex_);
    ++polls_;
    if (steps_.empty()) {
        if (mode_ == Mode::AutoPress) return {false, UserAction::Press, 0};
        return {};
    }
    ButtonStep& step = steps_.front();
    if (step.busyPolls > 0) {
        --step.busyPolls;
        return {};
    }
    Decision d{false, step.action, step.status};
    steps_.pop_front();
    return d;
}

unsigned Button::pollsSeen() const {
    std::lock_guard lock(mutex_);
    return polls_;
}

}  // namespace sim::fatcard
