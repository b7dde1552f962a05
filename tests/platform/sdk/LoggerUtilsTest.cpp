/*
 * Checks that the logger registry is a single instance and that a lookup without the create flag
 * finds a logger only if Poco already holds it. The miss has to be tested before the creation,
 * because Poco keeps loggers by name for the whole process.
 */
#include "sdk/LoggerUtils.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

namespace {

using SDK::LoggerUtils;

TEST(LoggerUtilsTest, LookupCreatesOnlyWhenAsked)
{
    LoggerUtils& registry = LoggerUtils::GetInstance();
    EXPECT_EQ(&registry, &LoggerUtils::GetInstance());

    const std::string name = "logger_utils_test_fresh";
    EXPECT_EQ(registry.GetModuleLogger(name, false), nullptr);
    EXPECT_EQ(Poco::Logger::has(name), nullptr);  // the lookup created nothing

    Poco::Logger* created = registry.GetModuleLogger(name, true);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->name(), name);
    EXPECT_EQ(registry.GetModuleLogger(name, false), created);
    EXPECT_EQ(registry.GetModuleLogger(name, true), created);

    // Made through Poco directly, so the registry must look there and not only among the loggers
    // it created itself.
    Poco::Logger& existing = Poco::Logger::get("logger_utils_test_existing");
    EXPECT_EQ(registry.GetModuleLogger("logger_utils_test_existing", false), &existing);
}

}  // namespace
