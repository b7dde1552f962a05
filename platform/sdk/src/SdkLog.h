#pragma once

#include <string>
#include <utility>

#include <Poco/Message.h>

namespace SDK {

// The library's logging: every line goes to the Poco logger "sdk" with that
// name as its source. Logging never throws into the caller and never breaks
// the work that logs.
namespace SdkLog {

constexpr const char* kLoggerName = "sdk";

// True when the "sdk" logger admits the priority; false also when the logger
// cannot be reached (during static destruction, for instance).
bool Enabled(Poco::Message::Priority priority);

// Logs text at the priority when the logger admits it; swallows every failure.
void Write(Poco::Message::Priority priority, const std::string& text);

// Builds the text (a callable returning std::string) only when the priority
// is admitted, for lines that cost something to format.
template <typename MakeText>
void WriteLazy(Poco::Message::Priority priority, MakeText&& makeText)
{
    if (Enabled(priority)) Write(priority, std::forward<MakeText>(makeText)());
}

}  // namespace SdkLog

}  // namespace SDK
