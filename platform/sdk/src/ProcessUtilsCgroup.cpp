#include "sdk/ProcessUtils.h"

#include <string_view>

#include "ContainerdCgroupPath.h"
#include "sdk/FileUtils.h"

namespace SDK {

namespace {

using Engine = ProcessUtils::CgroupEngine;

// A cgroup file has one line per hierarchy; 1 MiB is far above any real one
// and still bounds what a hostile or broken file can make us hold.
constexpr std::size_t kCgroupLimit = 1024 * 1024;
constexpr std::size_t kIdLength = 64;

bool IsLowerHexId(std::string_view text)
{
    if (text.size() != kIdLength) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The id of a segment "<prefix><id><suffix>", or empty.
std::string_view IdBetween(std::string_view segment, std::string_view prefix, std::string_view suffix)
{
    if (segment.size() != prefix.size() + kIdLength + suffix.size() || segment.substr(0, prefix.size()) != prefix ||
        segment.substr(segment.size() - suffix.size()) != suffix) {
        return {};
    }
    const std::string_view id = segment.substr(prefix.size(), kIdLength);
    return IsLowerHexId(id) ? id : std::string_view();
}

// The forms that name a container in one path segment on its own.
struct SegmentForm {
    std::string_view prefix;
    std::string_view suffix;
    Engine engine;
};
constexpr SegmentForm kSegmentForms[] = {
    {"docker-", ".scope", Engine::Docker},  // systemd driver, also rootless user slices and kubepods slices
    {"libpod-", ".scope", Engine::Podman},  // systemd manager (machine.slice, rootless user slices)
    {"libpod-", "", Engine::Podman},        // cgroupfs manager, under libpod_parent or a pod's folder
};

struct Found {
    std::string_view id;
    Engine engine = Engine::None;
};

// The innermost container in one cgroup path, of Docker alone or of every
// known engine. Segments are compared whole, so "/mydocker/<id>" or
// "/docker/<id>-x" name nothing. With nested engines
// ("/docker/<outer>/docker/<inner>") the last match wins: the innermost
// container is the one the process itself runs in.
Found ContainerInPath(std::string_view path, bool dockerOnly)
{
    Found found;
    std::string_view previous;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = path.substr(start, end - start);
        if (previous == "docker" && IsLowerHexId(segment)) {
            found = {segment, Engine::Docker};  // cgroupfs driver, cgroup v1 and v2
        } else {
            for (const SegmentForm& form : kSegmentForms) {
                if (dockerOnly && form.engine != Engine::Docker) {
                    continue;
                }
                if (const std::string_view id = IdBetween(segment, form.prefix, form.suffix); !id.empty()) {
                    found = {id, form.engine};
                    break;
                }
            }
        }
        previous = segment;
        start = end + 1;
    }
    return found;
}

// The path of one line "hierarchy-id:controllers:path"; empty for lines of
// another shape.
std::string_view PathOfLine(std::string_view line)
{
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) {
        return {};
    }
    std::string_view path = line.substr(second + 1);
    while (!path.empty() && (path.back() == '\r' || path.back() == ' ')) {
        path.remove_suffix(1);
    }
    return path;
}

// The first line that names a container decides; every hierarchy of one
// process names the same container. The Docker and Podman forms of a path
// come before containerd's candidates.
ProcessUtils::CgroupContainer ContainerInFile(std::string_view text, bool dockerOnly)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view path = PathOfLine(text.substr(start, end - start));
        const Found found = ContainerInPath(path, dockerOnly);
        if (found.engine != Engine::None) {
            return ProcessUtils::CgroupContainer{found.engine, std::string(found.id), "", ""};
        }
        if (!dockerOnly) {
            ProcessUtils::CgroupContainer candidate = ContainerdCgroupPath::Match(path);
            if (candidate.engine != Engine::None) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

}  // namespace

int ProcessUtils::GetContainerID(int pid, std::string& containerId)
{
    containerId.clear();
    std::string text;
    const int rc = FileUtils::ReadFile("/proc/" + std::to_string(pid) + "/cgroup", text, kCgroupLimit);
    if (rc != 0) {
        return rc;
    }
    ParseContainerIdFromCgroup(text, containerId);
    return 0;
}

int ProcessUtils::GetContainer(int pid, CgroupContainer& container)
{
    container = CgroupContainer();
    std::string text;
    const int rc = FileUtils::ReadFile("/proc/" + std::to_string(pid) + "/cgroup", text, kCgroupLimit);
    if (rc != 0) {
        return rc;
    }
    ParseContainerFromCgroup(text, container);
    return 0;
}

bool ProcessUtils::ParseContainerIdFromCgroup(const std::string& cgroupText, std::string& containerId)
{
    containerId = ContainerInFile(cgroupText, true).id;
    return !containerId.empty();
}

bool ProcessUtils::ParseContainerFromCgroup(const std::string& cgroupText, CgroupContainer& container)
{
    container = ContainerInFile(cgroupText, false);
    return container.engine != Engine::None;
}

const char* ProcessUtils::CgroupEngineName(CgroupEngine engine)
{
    switch (engine) {
    case CgroupEngine::Docker:
        return "docker";
    case CgroupEngine::Podman:
        return "podman";
    case CgroupEngine::Containerd:
        return "containerd";
    case CgroupEngine::None:
        break;
    }
    return "";
}

}  // namespace SDK
