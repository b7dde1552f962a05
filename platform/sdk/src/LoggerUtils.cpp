#include "sdk/LoggerUtils.h"

#include <Poco/Logger.h>

namespace SDK {

LoggerUtils& LoggerUtils::GetInstance()
{
    static LoggerUtils instance;
    return instance;
}

Poco::Logger* LoggerUtils::GetModuleLogger(const std::string& name, bool create)
{
    try {
        // Poco's registry keeps every logger alive until shutdown (or an
        // explicit destroy), so the raw pointer outlives the returned handle;
        // has() never creates one.
        if (create) {
            return &Poco::Logger::get(name);
        }
        return Poco::Logger::has(name).get();
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace SDK
