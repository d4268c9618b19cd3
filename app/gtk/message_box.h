#pragma once
// A modal message box with up to three buttons.
#include <string>

namespace orvessa {

// ShowMessagebox: a modal warning dialog whose main text is the title and whose secondary text is the message,
// with the first button always and the second and third only when their titles are not empty, in this order.
// Answers 1, 2 or 3 for the first, second or third button shown, 0 when the dialog ends any other way (closed).
// GTK's main thread only.
int ShowMessagebox(const std::string& title, const std::string& message, const std::string& first,
                   const std::string& second, const std::string& third);

}  // namespace orvessa
