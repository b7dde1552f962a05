#include "CollectLog.h"

#include <Poco/Logger.h>

namespace Engine {

namespace CollectLog {

Poco::Logger& Get()
{
    return Poco::Logger::get(kLoggerName);
}

}  // namespace CollectLog

}  // namespace Engine
