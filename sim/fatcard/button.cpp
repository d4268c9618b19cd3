/*
 * Parses button scripts into steps and plays them to whoever polls. Steps wait in steps_ and leave
 * it from the front; once it is empty, mode_ decides between pressing at once and staying busy.
 * The mutex guards queue, mode and counter, so one thread can queue steps while another polls.
 */
#include "sim/fatcard/button.h"

#include <sstream>

namespace sim::fatcard {

std::optional<std::vector<ButtonStep>> parseButtonScript(const std::string& script) {
    std::vector<ButtonStep> steps;
    std::string text = script;
    for (char& c : text)
        if (c == ';') c = '\n';
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        ButtonStep step;
        if (word == "busy") {
            long n = -1;
            // "busy 2 press" stores busyPolls 2 and reads on to the action, which must follow:
            // "busy 2" alone fails the whole script.
            if (!(words >> n) || n < 0 || n > 100000 || !(words >> word)) return std::nullopt;
            step.busyPolls = unsigned(n);
        }
        if (word == "press") step.action = UserAction::Press;
        else if (word == "refuse") step.action = UserAction::Refuse;
        else if (word == "timeout") step.action = UserAction::TimeOut;
        else if (word == "renew") step.action = UserAction::Renew;
        else if (word == "status") {
            std::string code;
            if (!(words >> code) || code.size() != 4 || code.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return std::nullopt;
            step.action = UserAction::Status;
            step.status = uint16_t(std::stoul(code, nullptr, 16));
        } else {
            return std::nullopt;
        }
        if (words >> word) return std::nullopt;
        steps.push_back(step);
    }
    return steps;
}

void Button::setMode(Mode m) {
    std::lock_guard lock(mutex_);
    mode_ = m;
}

// Manual mode is needed besides the empty queue, since AutoPress would press on it.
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
    // With busyPolls 2 the first two polls are busy and the third takes the action; a default
    // Decision means busy.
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
