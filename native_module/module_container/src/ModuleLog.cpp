#include "ModuleLog.h"

#include <atomic>
#include <cstring>

#include <Poco/Logger.h>

#include "sdk/LoggerUtils.h"

namespace Engine::ModuleLog {

namespace {

const char* const kLoggerName = "container_module";

std::atomic<Poco::Logger*> g_logger{nullptr};

// Poco::Message keeps the file pointer, so the base name must point into the
// caller's string literal rather than into a temporary.
const char* BaseName(const char* sourceFile)
{
    if (sourceFile == nullptr) {
        return nullptr;
    }
    const char* slash = std::strrchr(sourceFile, '/');
    return slash != nullptr ? slash + 1 : sourceFile;
}

}  // namespace

Poco::Logger* GetLoggerPtr()
{
    Poco::Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr) {
        return logger;
    }
    try {
        logger = SDK::LoggerUtils::GetInstance().GetModuleLogger(kLoggerName, false);
    } catch (...) {
        logger = nullptr;
    }
    if (logger != nullptr) {
        // Racing first callers all store the registry's one answer.
        g_logger.store(logger, std::memory_order_release);
    }
    return logger;
}

bool IsLogEnabled(Poco::Message::Priority priority)
{
    Poco::Logger* logger = GetLoggerPtr();
    return logger != nullptr && logger->is(priority);
}

void WriteLog(Poco::Message::Priority priority, const std::string& text, const char* sourceFile, int line)
{
    Poco::Logger* logger = GetLoggerPtr();
    if (logger == nullptr) {
        return;
    }
    try {
        Poco::Message message(kLoggerName, text, priority, BaseName(sourceFile), line);
        logger->log(message);
    } catch (...) {
        // Logging never stops the work.
    }
}

}  // namespace Engine::ModuleLog
