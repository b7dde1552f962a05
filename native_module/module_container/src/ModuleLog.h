#pragma once

#include <string>

#include <Poco/Format.h>
#include <Poco/Message.h>

namespace Poco {
class Logger;
}

// The module's logging: one logger ("container_module"), a level test before
// any text is built, and nothing thrown out of a log site.
namespace Engine::ModuleLog {

// The module's logger, or null while the registry has none. The first
// successful answer is kept for the life of the process; a null answer is
// not kept, so the next call asks again. Safe on any thread.
Poco::Logger* GetLoggerPtr();
// True when the logger exists and its level admits priority.
bool IsLogEnabled(Poco::Message::Priority priority);
// Passes one message to the logger with the source file's base name and the
// line; does nothing without a logger and swallows anything the logger
// throws.
void WriteLog(Poco::Message::Priority priority, const std::string& text, const char* sourceFile, int line);

// The text of one log line: a lone text is taken as it is (Poco::format
// needs at least one value), otherwise Poco::format fills the placeholders.
// Throws what Poco::format throws for a placeholder of the wrong type.
inline std::string FormatLog(const std::string& text)
{
    return text;
}
template <typename T, typename... Rest>
std::string FormatLog(const std::string& format, const T& first, const Rest&... rest)
{
    return Poco::format(format, first, rest...);
}

}  // namespace Engine::ModuleLog

// The module's logger accessor under the name the other modules know it by.
namespace DockerUtil {
using Engine::ModuleLog::GetLoggerPtr;
}

// Logs through the module logger. The level is checked before the text is
// formatted; "%s" takes std::string, "%d" takes int. Formatting or logging
// failures are swallowed.
#define CONTAINER_LOG(priority, ...)                                                                           \
    do {                                                                                                       \
        if (::Engine::ModuleLog::IsLogEnabled(priority)) {                                                     \
            try {                                                                                              \
                ::Engine::ModuleLog::WriteLog(priority, ::Engine::ModuleLog::FormatLog(__VA_ARGS__), __FILE__, \
                                              __LINE__);                                                       \
            } catch (...) {                                                                                    \
            }                                                                                                  \
        }                                                                                                      \
    } while (0)

#define CONTAINER_LOG_DEBUG(...) CONTAINER_LOG(Poco::Message::PRIO_DEBUG, __VA_ARGS__)
#define CONTAINER_LOG_INFO(...) CONTAINER_LOG(Poco::Message::PRIO_INFORMATION, __VA_ARGS__)
#define CONTAINER_LOG_WARNING(...) CONTAINER_LOG(Poco::Message::PRIO_WARNING, __VA_ARGS__)
