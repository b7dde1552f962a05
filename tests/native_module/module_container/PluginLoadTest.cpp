// The built plug-in as the agent loads it: dlopen, the unmangled factory, the
// two registrations of Init, and what the library exports and links with.

#include <dlfcn.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerMetaInfo.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "support/ChildProcess.h"

namespace {

// CM_BUILD_LIB_DIR is a string macro that the build must define, so the tests name the library by
// its full path and dlopen does not search for it.
const std::string kLibrary = std::string(CM_BUILD_LIB_DIR) + "/libcontainer_module.so";

// The standard output of a tool run on the library; its errors are dropped.
std::string RunTool(const std::vector<std::string>& argv)
{
    std::string output;
    // The result of the run is not looked at, so a tool that fails shows up as missing output.
    TestSupport::RunProgram(argv, &output, true);
    return output;
}

// Empty lines are dropped, and a last line without a newline is kept.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

using Factory = Framework::Module* (*)();

class PluginLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW binds all symbols here, so an undefined function fails the load and not a later
        // call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
        handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        // dlsym looks for the exact name, so this works only if the factory has C linkage.
        factory = reinterpret_cast<Factory>(dlsym(handle, "CreateModule"));
        ASSERT_NE(factory, nullptr) << "CreateModule is not exported under its plain name";
    }
    void TearDown() override
    {
        // googletest runs TearDown even when an assertion in SetUp failed, so the handle can be
        // null. The module's code lies in the library, so a test must destroy its module before
        // this; a local unique_ptr does.
        if (handle != nullptr) {
            dlclose(handle);
        }
    }

    void* handle = nullptr;
    Factory factory = nullptr;
};

TEST_F(PluginLoadTest, InitRegistersTheTwoTasksInOrder)
{
    std::unique_ptr<Framework::Module> module(factory());
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->name(), "container_module");
    // Creating the module registers nothing; the tasks appear with Init.
    EXPECT_TRUE(module->GetRegistrations().empty());

    EXPECT_EQ(module->Init(), 0);
    const auto& registrations = module->GetRegistrations();
    // Stops the test here, since the two entries are indexed below.
    ASSERT_EQ(registrations.size(), 2u);

    // Borrowed pointers, used only until UnInit is called.
    Framework::Task* processTask = registrations[0].task;
    Framework::Task* collectionTask = registrations[1].task;
    EXPECT_EQ(processTask->GetName(), "container_process_timer_task");
    EXPECT_EQ(collectionTask->GetName(), "container_collect_task");
    EXPECT_FALSE(registrations[0].startNow);
    EXPECT_FALSE(registrations[1].startNow);

    const auto condition = processTask->taskCondition.GetTaskCondition();
    EXPECT_EQ(condition.first, 0);
    EXPECT_EQ(condition.second, 5);
    EXPECT_TRUE(processTask->conditionEnabled);
    const auto none = collectionTask->taskCondition.GetTaskCondition();
    EXPECT_EQ(none.first, 0);
    EXPECT_EQ(none.second, 0);
    EXPECT_FALSE(collectionTask->conditionEnabled);

    // Other modules reach the queries through the shared interface.
    auto* meta = dynamic_cast<Engine::ContainerMetaInfo*>(collectionTask);
    // The cast crosses the library boundary, so both sides must agree on the type information of
    // ContainerMetaInfo.
    ASSERT_NE(meta, nullptr);
    EXPECT_FALSE(meta->IsDockerConnected());
    EXPECT_EQ(dynamic_cast<Engine::ContainerMetaInfo*>(processTask), nullptr);

    EXPECT_EQ(module->UnInit(), 0);
}

TEST_F(PluginLoadTest, UnInitWithoutInitOnlyRunsTheBase)
{
    std::unique_ptr<Framework::Module> module(factory());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->UnInit(), 0);
    EXPECT_TRUE(module->GetRegistrations().empty());
}

TEST(PluginLinkTest, ExportsOnlyTheFactoryAndSharedTypes)
{
    const std::vector<std::string> symbols =
        Lines(RunTool({"nm", "-D", "--defined-only", "--format=just-symbols", kLibrary}));
    ASSERT_FALSE(symbols.empty()) << "nm gave nothing for " << kLibrary;
    bool factory = false;
    for (const std::string& symbol : symbols) {
        // Compared before demangling: with C++ linkage the symbol would read "_Z12CreateModulev"
        // and not match.
        if (symbol == "CreateModule") {
            factory = true;
            continue;
        }
        const std::string demangled = RunTool({"c++filt", symbol});
        // The module's own classes and functions stay inside the library.
        for (const char* internal :
             {"ContainerTask", "ProcessTask", "ContainerCache", "ContainerModule", "DockerUtil", "MountCovers"}) {
            // Looks anywhere in the demangled text, so a vtable or a template that merely mentions
            // an internal class counts as well.
            EXPECT_EQ(demangled.find(internal), std::string::npos) << "exported: " << demangled;
        }
    }
    EXPECT_TRUE(factory) << "CreateModule missing from the dynamic symbols";
}

TEST(PluginLinkTest, RunPathIsTheInstalledLayout)
{
    const std::string dynamic = RunTool({"readelf", "-d", kLibrary});
    const std::string expected = "[$ORIGIN/:/usr/local/velmora/lib/:/usr/local/velmora/module/]";
    std::string runpath;
    for (const std::string& line : Lines(dynamic)) {
        if (line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos) {
            // Keeps the text from the bracket on, which is how readelf prints the path list.
            // $ORIGIN stays literal here; the loader replaces it with the library's own folder.
            runpath = line.substr(line.find('['));
        }
    }
    EXPECT_EQ(runpath, expected) << dynamic;
    // The loop accepts either tag, so this insists on RUNPATH, which the loader searches after
    // LD_LIBRARY_PATH, while RPATH comes before it.
    EXPECT_NE(dynamic.find("(RUNPATH)"), std::string::npos);
}

}  // namespace
