#include "SdkLog.h"

#include <Poco/Logger.h>

namespace SDK {

namespace SdkLog {

bool Enabled(Poco::Message::Priority priority)
{
    try {
        return Poco::Logger::get(kLoggerName).getLevel() >= priority;
    } catch (...) {
        return false;
    }
}

void Write(Poco::Message::Priority priority, const std::string& text)
{
    try {
        Poco::Logger& logger = Poco::Logger::get(kLoggerName);
        if (logger.getLevel() >= priority) logger.log(Poco::Message(kLoggerName, text, priority));
    } catch (...) {
        // Logging must never break the work that logs.
    }
}

}  // namespace SdkLog

}  // namespace SDK
