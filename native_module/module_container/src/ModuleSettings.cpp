#include "ModuleSettings.h"

#include <exception>
#include <set>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Util/AbstractConfiguration.h>

#include "ModuleLog.h"
#include "framework/Engine.h"
#include "sdk/StrUtils.h"

namespace Engine {

namespace {

// Every key the module reads.
constexpr const char* kKnownKeys[] = {
    ModuleSettings::kCacheCapacityKey,        ModuleSettings::kLabelsMaxKey,
    ModuleSettings::kLabelValueMaxBytesKey,   ModuleSettings::kDockerSocketKey,
    ModuleSettings::kPodmanSocketKey,         ModuleSettings::kContainerdSocketKey,
    ModuleSettings::kContainerdNamespacesKey, ModuleSettings::kProcessTableLimitKey,
};

// One whole-number setting: its key, where it goes and what it may be.
struct NumberSetting {
    const char* key;
    std::size_t min;
    std::size_t max;
    std::size_t* target;
};

// The text as a whole number within [min, max] (SDK::StrUtils::ParseWholeNumber:
// decimal digits alone, blanks around them allowed).
bool ParseBounded(const std::string& text, std::size_t min, std::size_t max, std::size_t& value)
{
    unsigned long long parsed = 0;
    if (!SDK::StrUtils::ParseWholeNumber(text, min, max, parsed)) {
        return false;
    }
    value = static_cast<std::size_t>(parsed);
    return true;
}

// Reads one setting into its target; a value that cannot be taken is
// refused with a warning and the target keeps its default.
void ReadNumber(const Poco::Util::AbstractConfiguration& config, const NumberSetting& setting)
{
    std::string text;
    try {
        if (!config.has(setting.key)) {
            return;
        }
        text = config.getString(setting.key);
    } catch (const Poco::Exception& e) {
        // A value whose ${...} references cannot be expanded, for instance.
        CONTAINER_LOG_WARNING("setting %s refused (%s); keeping %s", std::string(setting.key), e.displayText(),
                              std::to_string(*setting.target));
        return;
    }
    std::size_t value = 0;
    if (!ParseBounded(text, setting.min, setting.max, value)) {
        CONTAINER_LOG_WARNING("setting %s = \"%s\" refused: not a whole number from %s to %s; keeping %s",
                              std::string(setting.key), text, std::to_string(setting.min), std::to_string(setting.max),
                              std::to_string(*setting.target));
        return;
    }
    *setting.target = value;
}

// One engine's socket setting (see ModuleSettings::dockerSocket); a value that
// is neither empty, an absolute path nor a unix:// URL with one is refused
// with a warning and the engine is found as without the key.
void ReadSocket(const Poco::Util::AbstractConfiguration& config, const char* key, std::optional<std::string>& target)
{
    static const std::string kScheme = "unix://";
    std::string text;
    try {
        if (!config.has(key)) {
            return;
        }
        text = config.getString(key);
    } catch (const Poco::Exception& e) {
        CONTAINER_LOG_WARNING("setting %s refused (%s); finding the engine as without it", std::string(key),
                              e.displayText());
        return;
    }
    std::string path = Poco::trim(text);
    const bool url = path.rfind(kScheme, 0) == 0;
    if (url) {
        path.erase(0, kScheme.size());
    }
    if (url ? path.empty() || path.front() != '/' : !path.empty() && path.front() != '/') {
        CONTAINER_LOG_WARNING(
            "setting %s = \"%s\" refused: not an absolute socket path, a unix:// URL or empty; "
            "finding the engine as without it",
            std::string(key), text);
        return;
    }
    target = path;
}

// A text setting as written; one that cannot be read is refused with a
// warning and stays absent.
void ReadText(const Poco::Util::AbstractConfiguration& config, const char* key, std::optional<std::string>& target)
{
    try {
        if (config.has(key)) {
            target = config.getString(key);
        }
    } catch (const Poco::Exception& e) {
        CONTAINER_LOG_WARNING("setting %s refused (%s); keeping the default", std::string(key), e.displayText());
    }
}

// Every key below prefix that holds a value, depth first.
void CollectKeys(const Poco::Util::AbstractConfiguration& config, const std::string& prefix,
                 std::vector<std::string>& found)
{
    Poco::Util::AbstractConfiguration::Keys names;
    config.keys(prefix, names);
    for (const std::string& name : names) {
        const std::string key = prefix + "." + name;
        if (config.has(key)) {
            found.push_back(key);
        }
        CollectKeys(config, key, found);
    }
}

// The warning for a key the module does not know; one that differs from a
// known key in case alone names it, since keys match in their exact case.
void WarnUnknown(const std::string& key)
{
    for (const char* known : kKnownKeys) {
        if (Poco::icompare(key, std::string(known)) == 0) {
            CONTAINER_LOG_WARNING("unknown setting %s ignored (keys match in their exact case: %s)", key,
                                  std::string(known));
            return;
        }
    }
    CONTAINER_LOG_WARNING("unknown setting %s ignored", key);
}

}  // namespace

ModuleSettings ModuleSettings::Read(const Poco::Util::AbstractConfiguration& config)
{
    ModuleSettings settings;
    const NumberSetting known[] = {
        {kCacheCapacityKey, kMinCacheCapacity, kMaxCacheCapacity, &settings.cacheCapacity},
        {kLabelsMaxKey, 0, kMaxLabels, &settings.labelLimits.maxLabels},
        {kLabelValueMaxBytesKey, 0, kMaxLabelValueBytes, &settings.labelLimits.maxValueBytes},
        {kProcessTableLimitKey, kMinProcessTableLimit, kMaxProcessTableLimit, &settings.processTableLimit},
    };
    for (const NumberSetting& setting : known) {
        ReadNumber(config, setting);
    }
    ReadSocket(config, kDockerSocketKey, settings.dockerSocket);
    ReadSocket(config, kPodmanSocketKey, settings.podmanSocket);
    ReadSocket(config, kContainerdSocketKey, settings.containerdSocket);
    ReadText(config, kContainerdNamespacesKey, settings.containerdNamespaces);

    std::vector<std::string> present;
    try {
        // Keys match in their exact case; those under the prefix written in
        // another case are listed too, to be warned about.
        Poco::Util::AbstractConfiguration::Keys roots;
        config.keys(roots);
        for (const std::string& root : roots) {
            if (Poco::icompare(root, std::string(kPrefix)) == 0) {
                CollectKeys(config, root, present);
            }
        }
    } catch (const std::exception&) {
        // A configuration that cannot list its keys has no unknown ones to
        // warn about; the known ones were read above.
        present.clear();
    }
    // A key listed by several layers of the configuration is warned once.
    std::set<std::string> warned;
    for (const std::string& key : present) {
        bool isKnown = false;
        for (const char* knownKey : kKnownKeys) {
            isKnown = isKnown || key == knownKey;
        }
        if (!isKnown && warned.insert(key).second) {
            WarnUnknown(key);
        }
    }

    CONTAINER_LOG_DEBUG("settings: %s %s, %s %s, %s %s", std::string(kCacheCapacityKey),
                        std::to_string(settings.cacheCapacity), std::string(kLabelsMaxKey),
                        std::to_string(settings.labelLimits.maxLabels), std::string(kLabelValueMaxBytesKey),
                        std::to_string(settings.labelLimits.maxValueBytes));
    return settings;
}

ModuleSettings ModuleSettings::FromApplication()
{
    Framework::Engine* engine = Framework::Engine::Instance();
    if (engine == nullptr) {
        return ModuleSettings();
    }
    return Read(engine->config());
}

}  // namespace Engine
