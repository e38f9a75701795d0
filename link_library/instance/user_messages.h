// Message boxes of the link library (the datalog and conflict warnings).
// They go to the notifier that the host installed; a host without one gets
// them in its log.
#pragma once

#include <string>

namespace zenlo {

enum class MessageIcon { Warning, Error, Question, Information };
enum class MessageButtons { Ok, OkCancel };

// 1 for OK, 2 for Cancel.
int ShowMessage(const std::string& title, const std::string& text, MessageIcon icon,
                MessageButtons buttons);

}  // namespace zenlo
