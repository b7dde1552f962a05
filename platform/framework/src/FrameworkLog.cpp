/*
 * Looks the logger up by its fixed name on each call.
 */
#include "FrameworkLog.h"

namespace Framework {

Poco::Logger& FrameworkLog::Get()
{
    return Poco::Logger::get(kLoggerName);
}

}  // namespace Framework
