// The token's button and its user. An operation that needs confirmation leaves the card waiting; each poll
// of the host asks the button, which answers "still busy" or how the wait ends. Driven by a test, the
// control interface or a script; it never looks at a clock, so tests decide exactly when the user acts.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::fatcard {

enum class UserAction {
    Press,      // the operation completes and its answer is delivered
    Refuse,     // 6FF8
    TimeOut,    // 6FF9
    Renew,      // 9088: the wait goes on with a renewed deadline (the operation stays pending)
    Status,     // any status word chosen by the script (9082, 908D, 63Cx ...); ends the wait unless it is 9082/908D/9088/9089
};

struct ButtonStep {
    unsigned busyPolls = 0;  // polls answered "still busy" before the action
    UserAction action = UserAction::Press;
    uint16_t status = 0;     // for Status (and Renew: 9088 when 0)
};

// A button script, one step per line or separated by ';': "[busy N] press|refuse|timeout|renew|status XXXX"
// (status in hex). nullopt for a script that does not parse.
std::optional<std::vector<ButtonStep>> parseButtonScript(const std::string& script);

class Button {
public:
    enum class Mode { AutoPress, Manual };

    // What a poll of a waiting operation gets.
    struct Decision {
        bool busy = true;
        UserAction action = UserAction::Press;
        uint16_t status = 0;
    };

    void setMode(Mode m);
    // Manual mode: the next poll acts on this.
    void press() { queue({0, UserAction::Press, 0}); }
    void refuse() { queue({0, UserAction::Refuse, 0}); }
    void timeOut() { queue({0, UserAction::TimeOut, 0}); }
    // Clears anything queued: the token stays busy until told otherwise.
    void stayBusy();
    // Steps are played in order, one per waiting operation (or several for Renew and second confirmations).
    void queue(ButtonStep step);
    void queue(const std::vector<ButtonStep>& steps) { for (const ButtonStep& s : steps) queue(s); }

    Decision poll();
    unsigned pollsSeen() const;

private:
    mutable std::mutex mutex_;
    Mode mode_ = Mode::AutoPress;
    std::deque<ButtonStep> steps_;
    unsigned polls_ = 0;
};

}  // namespace sim::fatcard
