// The module's settings read from a configuration: every accepted and refused
// value of each key (the engines' sockets too), the warning for keys the module does not know, and
// the defaults without any key.

#include <optional>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>
#include <gtest/gtest.h>

#include "ContainerCache.h"
#include "ModuleSettings.h"
#include "support/LogCapture.h"

namespace {

using Engine::ModuleSettings;

// These three defaults are spelled out as numbers, so the refused rows below fail when the
// module's own default changes, while the test without keys compares with the module's constants
// and would not notice.
constexpr std::size_t kDefaultCapacity = 32;
constexpr std::size_t kDefaultLabels = 128;
constexpr std::size_t kDefaultValueBytes = 1024;

// Builds a flat configuration in memory; a key given twice keeps its last value. Callers write
// Read(*Config(...)), which works because the temporary pointer holds the configuration until the
// full expression, and with it Read, is done.
Poco::AutoPtr<Poco::Util::MapConfiguration> Config(const std::vector<std::pair<std::string, std::string>>& keys)
{
    // The pointer takes over the one reference a new Poco object starts with, so nothing has to be
    // released by hand.
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration());
    for (const auto& key : keys) {
        config->setString(key.first, key.second);
    }
    return config;
}

struct ValueCase {
    // Becomes the last part of the test's name, so it must be unique within the table and made of
    // letters, digits and underscores.
    const char* name;
    const char* key;
    std::string value;
    bool accepted;
    // For a refused row this number is used twice: as the value the setting must hold and as the
    // number the warning must name.
    std::size_t expected;  // the setting read (the default when refused)
};

// Holds no state of its own: each row builds its own log capture and configuration, so the rows
// can run in any order or alone.
class SettingValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SettingValueTest, AcceptedOrRefusedWithTheDefaultKept)
{
    const ValueCase& c = GetParam();
    // Must exist before Read runs, since the warnings to be counted are written during that call.
    TestSupport::LogCapture log;
    const ModuleSettings settings = ModuleSettings::Read(*Config({{c.key, c.value}}));

    // As a std::string the key is compared by its text; comparing the plain pointers would depend
    // on where the constants are stored.
    const std::string key(c.key);
    // Picks the field that belongs to the row's key. The last branch takes whatever is left, so a
    // row for a further key needs a branch of its own or it would be compared with maxValueBytes.
    const std::size_t read = key == ModuleSettings::kCacheCapacityKey       ? settings.cacheCapacity
                             : key == ModuleSettings::kLabelsMaxKey         ? settings.labelLimits.maxLabels
                             : key == ModuleSettings::kProcessTableLimitKey ? settings.processTableLimit
                                                                            : settings.labelLimits.maxValueBytes;
    EXPECT_EQ(read, c.expected);
    // The other two keep their defaults.
    if (key != ModuleSettings::kCacheCapacityKey) {
        EXPECT_EQ(settings.cacheCapacity, kDefaultCapacity);
    }
    if (key != ModuleSettings::kLabelsMaxKey) {
        EXPECT_EQ(settings.labelLimits.maxLabels, kDefaultLabels);
    }
    if (key != ModuleSettings::kLabelValueMaxBytesKey) {
        EXPECT_EQ(settings.labelLimits.maxValueBytes, kDefaultValueBytes);
    }
    // A value stored in the wrong field shows up in these checks: a row that sets the capacity to
    // "64" must still find 128 labels, 1024 value bytes and the table's default limit.
    if (key != ModuleSettings::kProcessTableLimitKey) {
        EXPECT_EQ(settings.processTableLimit, Engine::ProcessTable::kDefaultLimit);
    }

    // The warning must quote the value exactly as it was configured, so the refused empty value is
    // looked for as = "" refused.
    const int refusals = log.Count("setting " + key + " = \"" + c.value + "\" refused");
    EXPECT_EQ(refusals, c.accepted ? 0 : 1);
    int warnings = 0;
    for (const auto& entry : log.Entries()) {
        // Counts warnings of any wording, so a second warning that the text search above does not
        // match still fails the row.
        warnings += entry.priority == Poco::Message::PRIO_WARNING ? 1 : 0;
    }
    EXPECT_EQ(warnings, c.accepted ? 0 : 1) << "one warning for a refused value, none otherwise";
    if (!c.accepted) {
        // With a capacity of "0" the log must hold exactly one line containing "keeping 32".
        EXPECT_EQ(log.Count("keeping " + std::to_string(c.expected)), 1) << "the line names the default kept";
    }
}

const char* const kCapacity = ModuleSettings::kCacheCapacityKey;
const char* const kLabels = ModuleSettings::kLabelsMaxKey;
const char* const kBytes = ModuleSettings::kLabelValueMaxBytesKey;
const char* const kTable = ModuleSettings::kProcessTableLimitKey;
// Follows the module's constant instead of repeating a number, so the refused rows for this key
// hold whatever the default is.
constexpr std::size_t kDefaultTable = Engine::ProcessTable::kDefaultLimit;

// Most bounds stand beside the first value beyond them: capacity takes 1 to 4096, labels 0 to
// 4096, value bytes 0 to 65536, the table limit 1 to 1048576. Zero is thus valid for labels and
// value bytes only. Blanks around a number are dropped (" 48 " reads as 48), but a sign, a hex
// prefix, a separator, a fraction, an exponent or trailing text refuses the whole value instead of
// using its leading digits. The long row of nines exceeds 64 bits and must be refused, not wrapped
// or clamped.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingValueTest,
    ::testing::Values(ValueCase{"CapacityRaised", kCapacity, "64", true, 64},
                      ValueCase{"CapacityAtUpperBound", kCapacity, "4096", true, 4096},
                      ValueCase{"CapacityAtLowerBound", kCapacity, "1", true, 1},
                      ValueCase{"CapacityWithBlanks", kCapacity, " 48 ", true, 48},
                      ValueCase{"CapacityZero", kCapacity, "0", false, kDefaultCapacity},
                      ValueCase{"CapacityAboveBound", kCapacity, "4097", false, kDefaultCapacity},
                      ValueCase{"CapacityNotANumber", kCapacity, "abc", false, kDefaultCapacity},
                      ValueCase{"CapacityNegative", kCapacity, "-5", false, kDefaultCapacity},
                      ValueCase{"CapacitySigned", kCapacity, "+64", false, kDefaultCapacity},
                      ValueCase{"CapacityHex", kCapacity, "0x40", false, kDefaultCapacity},
                      ValueCase{"CapacityWithSeparator", kCapacity, "1,000", false, kDefaultCapacity},
                      ValueCase{"CapacityFraction", kCapacity, "64.5", false, kDefaultCapacity},
                      ValueCase{"CapacityTrailingText", kCapacity, "64 containers", false, kDefaultCapacity},
                      ValueCase{"CapacityEmpty", kCapacity, "", false, kDefaultCapacity},
                      ValueCase{"CapacityExponent", kCapacity, "1e3", false, kDefaultCapacity},
                      ValueCase{"CapacityMinusZero", kCapacity, "-0", false, kDefaultCapacity},
                      ValueCase{"CapacityDigitsThenLetters", kCapacity, "12abc", false, kDefaultCapacity},
                      ValueCase{"CapacityLeadingBlank", kCapacity, " 12", true, 12},
                      ValueCase{"CapacityBeyondAnyInteger", kCapacity, "99999999999999999999999", false,
                                kDefaultCapacity},
                      ValueCase{"LabelsNone", kLabels, "0", true, 0},
                      ValueCase{"LabelsAtUpperBound", kLabels, "4096", true, 4096},
                      ValueCase{"LabelsAboveBound", kLabels, "4097", false, kDefaultLabels},
                      ValueCase{"LabelsNotANumber", kLabels, "many", false, kDefaultLabels},
                      ValueCase{"ValueBytesZero", kBytes, "0", true, 0},
                      ValueCase{"ValueBytesAtUpperBound", kBytes, "65536", true, 65536},
                      ValueCase{"ValueBytesAboveBound", kBytes, "65537", false, kDefaultValueBytes},
                      ValueCase{"ValueBytesNegative", kBytes, "-1", false, kDefaultValueBytes},
                      ValueCase{"TableLimitAtLowerBound", kTable, "1", true, 1},
                      ValueCase{"TableLimitAtUpperBound", kTable, "1048576", true, 1048576},
                      ValueCase{"TableLimitZero", kTable, "0", false, kDefaultTable},
                      ValueCase{"TableLimitAboveBound", kTable, "1048577", false, kDefaultTable},
                      ValueCase{"TableLimitNotANumber", kTable, "lots", false, kDefaultTable}),
    [](const ::testing::TestParamInfo<ValueCase>& param) { return std::string(param.param.name); });

using SocketMember = std::optional<std::string> ModuleSettings::*;

// Three outcomes have to stay apart: a path, an empty string for an engine turned off, and nullopt
// for a refused value. A row for "off" therefore expects std::string(), not std::nullopt.
struct SocketCase {
    const char* name;
    const char* key;
    std::string value;
    std::optional<std::string> expected;  // nullopt: refused, the engine found as without the key
};

class SocketSettingTest : public ::testing::TestWithParam<SocketCase> {};

// An engine's socket: a path or a unix:// URL is taken, an empty value turns
// the engine off, anything else is refused with one warning; the other
// engines' settings stay unset.
TEST_P(SocketSettingTest, TakesAPathTurnsOffWhenEmptyRefusesTheRest)
{
    const SocketCase& c = GetParam();
    // Pairs each key with a pointer to its member, so that one loop can check the named engine's
    // field and the two others alike.
    const std::pair<const char*, SocketMember> sockets[] = {
        {ModuleSettings::kDockerSocketKey, &ModuleSettings::dockerSocket},
        {ModuleSettings::kPodmanSocketKey, &ModuleSettings::podmanSocket},
        {ModuleSettings::kContainerdSocketKey, &ModuleSettings::containerdSocket},
    };
    TestSupport::LogCapture log;
    const ModuleSettings settings = ModuleSettings::Read(*Config({{c.key, c.value}}));
    for (const auto& socket : sockets) {
        const bool named = std::string(c.key) == socket.first;
        EXPECT_EQ(settings.*socket.second, named ? c.expected : std::nullopt) << socket.first;
    }
    // The optional is tested for presence, not for content: an engine turned off holds an empty
    // string, which counts as accepted, so no refusal may be logged for it.
    EXPECT_EQ(log.Count("setting " + std::string(c.key) + " = \"" + c.value + "\" refused"), c.expected ? 0 : 1);
    EXPECT_EQ(log.Count("unknown setting"), 0);
}

const char* const kDockerSocket = ModuleSettings::kDockerSocketKey;
const char* const kPodmanSocket = ModuleSettings::kPodmanSocketKey;
const char* const kContainerdSocket = ModuleSettings::kContainerdSocketKey;

INSTANTIATE_TEST_SUITE_P(
    Sockets, SocketSettingTest,
    ::testing::Values(SocketCase{"DockerPath", kDockerSocket, "/srv/docker.sock", std::string("/srv/docker.sock")},
                      SocketCase{"DockerUrl", kDockerSocket, "unix:///srv/d.sock", std::string("/srv/d.sock")},
                      SocketCase{"DockerOff", kDockerSocket, "", std::string()},
                      SocketCase{"PodmanOffWithBlanks", kPodmanSocket, "  ", std::string()},
                      SocketCase{"PodmanPathWithBlanks", kPodmanSocket, " /run/p.sock ", std::string("/run/p.sock")},
                      SocketCase{"PodmanRelative", kPodmanSocket, "podman.sock", std::nullopt},
                      SocketCase{"PodmanTcp", kPodmanSocket, "tcp://127.0.0.1:8080", std::nullopt},
                      SocketCase{"DockerBareScheme", kDockerSocket, "unix://", std::nullopt},
                      SocketCase{"DockerRelativeUrl", kDockerSocket, "unix://run/d.sock", std::nullopt},
                      SocketCase{"ContainerdK3s", kContainerdSocket, "/run/k3s/containerd/containerd.sock",
                                 std::string("/run/k3s/containerd/containerd.sock")},
                      SocketCase{"ContainerdOff", kContainerdSocket, "", std::string()},
                      SocketCase{"ContainerdTcp", kContainerdSocket, "tcp://127.0.0.1:10010", std::nullopt}),
    [](const ::testing::TestParamInfo<SocketCase>& param) { return std::string(param.param.name); });

// containerd's namespaces are kept as written (the discovery splits them);
// the key is known, so it draws no warning.
TEST(ModuleSettingsTest, ContainerdNamespacesAreKeptAsWritten)
{
    TestSupport::LogCapture log(std::string("container_module"), Poco::Message::PRIO_INFORMATION);
    // The leading blank must survive, unlike in the socket settings, whose values are trimmed.
    EXPECT_EQ(ModuleSettings::Read(*Config({{ModuleSettings::kContainerdNamespacesKey, " k8s.io, default"}}))
                  .containerdNamespaces,
              std::optional<std::string>(" k8s.io, default"));
    EXPECT_FALSE(ModuleSettings::Read(*Config({})).containerdNamespaces.has_value());
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(log.Texts().empty()) << log.Texts().front();
}

TEST(ModuleSettingsTest, WithoutKeysEverySettingIsItsDefaultAndNothingIsLogged)
{
    TestSupport::LogCapture log(std::string("container_module"), Poco::Message::PRIO_INFORMATION);
    // The only key present belongs to another module, so it may neither change a setting nor cause
    // a warning.
    const ModuleSettings settings = ModuleSettings::Read(*Config({{"process_collect.receive_buffer_bytes", "4096"}}));
    // Compares with the module's own constants and a default-built LabelLimits, so these checks
    // hold whatever the numbers are.
    EXPECT_EQ(settings.cacheCapacity, Engine::ContainerCache::kCapacity);
    EXPECT_EQ(settings.labelLimits.maxLabels, DockerUtil::LabelLimits().maxLabels);
    EXPECT_EQ(settings.labelLimits.maxValueBytes, DockerUtil::LabelLimits().maxValueBytes);
    EXPECT_FALSE(settings.dockerSocket.has_value());
    EXPECT_FALSE(settings.podmanSocket.has_value());
    EXPECT_FALSE(settings.containerdSocket.has_value());
    EXPECT_TRUE(log.Texts().empty()) << log.Texts().front();

    // No application: the defaults as well.
    const ModuleSettings fromNowhere = ModuleSettings::FromApplication();
    // Getting here also shows that the call returned normally although there was no application to
    // read from; the capacity stands for the other settings.
    EXPECT_EQ(fromNowhere.cacheCapacity, Engine::ContainerCache::kCapacity);
}

// Every key under "container_module." that the module does not know gets one
// warning, also one that two layers of the configuration hold, and also one
// nested deeper; the known keys beside them are read as usual, and keys of
// other modules or the bare prefix are not the module's business.
TEST(ModuleSettingsTest, UnknownKeysAreWarnedOnceEach)
{
    TestSupport::LogCapture log;
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> layered(new Poco::Util::LayeredConfiguration());
    // The layered configuration keeps its own reference to each layer, so the temporary may go at
    // the end of the statement. The misspelt key sits right beside the correct one, and the bare
    // prefix has a value of its own as well as keys below it.
    layered->add(Config({{"container_module.cache_capcity", "64"},
                         {"container_module.cache_capacity", "40"},
                         {"container_module.labels.max", "5"},
                         {"container_module", "x"},
                         {"process_collect.unknown", "1"}}),
                 0);
    // Repeats the misspelt key in a second layer with another value; it must still be warned about
    // once, not once per layer.
    layered->add(Config({{"container_module.cache_capcity", "65"}}), 1);

    const ModuleSettings settings = ModuleSettings::Read(*layered);
    // 40 comes from the correctly spelt key; 64 here would mean that the misspelt one had been
    // applied.
    EXPECT_EQ(settings.cacheCapacity, 40u);
    EXPECT_EQ(log.Count("unknown setting container_module.cache_capcity ignored"), 1);
    EXPECT_EQ(log.Count("unknown setting container_module.labels.max ignored"), 1);
    // The total rules out warnings for the other module's key, the bare prefix and the known key,
    // which the searches for exact texts would miss.
    EXPECT_EQ(log.Count("unknown setting"), 2) << "nothing else is unknown";
    EXPECT_EQ(log.Count("container_module.cache_capacity ignored"), 0);
}

// Keys match in their exact case: a key written in another case, in its name
// or its prefix, is not applied and is warned about once, naming the key it
// resembles; the exact key beside it is read without a warning.
TEST(ModuleSettingsTest, KeysInAnotherCaseAreWarnedAndIgnored)
{
    TestSupport::LogCapture log;
    // Three keys differ from the exact spelling, in the name, in the prefix, or in the prefix of a
    // name that is not known at all; the fourth is exact and must be applied.
    const ModuleSettings settings = ModuleSettings::Read(*Config({{"container_module.Cache_Capacity", "64"},
                                                                  {"Container_Module.labels_max", "5"},
                                                                  {"CONTAINER_MODULE.other", "1"},
                                                                  {"container_module.label_value_max_bytes", "9"}}));
    EXPECT_EQ(settings.cacheCapacity, kDefaultCapacity);
    EXPECT_EQ(settings.labelLimits.maxLabels, kDefaultLabels);
    EXPECT_EQ(settings.labelLimits.maxValueBytes, 9u);
    EXPECT_EQ(log.Count("unknown setting container_module.Cache_Capacity ignored (keys match in their exact case: "
                        "container_module.cache_capacity)"),
              1);
    // The suggestion corrects the prefix too, not just the name after the dot.
    EXPECT_EQ(log.Count("unknown setting Container_Module.labels_max ignored (keys match in their exact case: "
                        "container_module.labels_max)"),
              1);
    // No known key resembles this one even when case is ignored, so no suggestion is looked for.
    EXPECT_EQ(log.Count("unknown setting CONTAINER_MODULE.other ignored"), 1);
    EXPECT_EQ(log.Count("unknown setting"), 3);
}

}  // namespace
