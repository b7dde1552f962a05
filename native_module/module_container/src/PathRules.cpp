#include "PathRules.h"

namespace Engine::PathRules {

bool MountCovers(const std::string& path, const std::string& destination, std::size_t& prefixLength)
{
    std::size_t length = destination.size();
    while (length > 0 && destination[length - 1] == '/') {
        --length;
    }
    if (path.size() < length || path.compare(0, length, destination, 0, length) != 0) {
        return false;
    }
    if (length > 0 && path.size() > length && path[length] != '/') {
        return false;
    }
    prefixLength = length;
    return true;
}

std::string NormalizeContainerPath(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        return path;
    }
    std::vector<std::string> components;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string component = path.substr(start, end - start);
        if (component == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    if (components.empty()) {
        return "/";
    }
    std::string normalized;
    for (const std::string& component : components) {
        normalized += '/';
        normalized += component;
    }
    // A directory keeps its trailing "/".
    if (path.back() == '/') {
        normalized += '/';
    }
    return normalized;
}

bool ToHostPath(const std::string& path, const std::vector<MountPoint>& mounts, const std::string& rootfs,
                std::string& hostPath)
{
    const std::string normalized = NormalizeContainerPath(path);

    // The engine lists mounts in no useful order: the deepest destination
    // that covers the path wins; among equal ones the first listed.
    const MountPoint* best = nullptr;
    std::size_t bestLength = 0;
    for (const MountPoint& mount : mounts) {
        std::size_t length = 0;
        if (MountCovers(normalized, mount.destination, length) && (best == nullptr || length > bestLength)) {
            best = &mount;
            bestLength = length;
        }
    }
    if (best != nullptr) {
        hostPath = best->source + normalized.substr(bestLength);
        return true;
    }
    if (rootfs.empty()) {
        return false;
    }
    hostPath = rootfs + normalized;
    return true;
}

}  // namespace Engine::PathRules
