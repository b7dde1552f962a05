/*
 * Turns cgroup text into a CgroupMatch whose form stays None when nothing fits. ParseCgroup takes
 * the path out of each line and hands it to ParseCgroupPath, which cuts it into segments and tries
 * MatchScope, then MatchKubepods, then the plain two-segment form. IsIdentifier and IsSystemdUnit
 * decide which segments may serve as an id. No state is kept between calls, so the result depends
 * on the text alone.
 */
#include "ContainerdCgroup.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace ContainerdCgroup {

namespace {

// containerd refuses longer identifiers.
constexpr std::size_t kMaxIdentifierLength = 76;
const char* const kKubepods = "kubepods";
const char* const kScopePrefix = "cri-containerd-";
const char* const kScopeSuffix = ".scope";

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size test has to come first: for a shorter text the unsigned subtraction would wrap and
    // compare would throw std::out_of_range.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // compare clamps the count to the text's length, so a text shorter than the prefix is simply
    // unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool IsSystemdUnit(const std::string& segment)
{
    for (const char* suffix : {".slice", ".scope", ".service", ".mount", ".socket"}) {
        if (EndsWith(segment, suffix)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> Segments(const std::string& path)
{
    std::vector<std::string> segments;
    std::stringstream stream(path);
    std::string segment;
    while (std::getline(stream, segment, '/')) {
        // Leading, doubled and trailing slashes yield empty pieces, dropped here: "/k8s.io//web/"
        // becomes "k8s.io" and "web", and "/" becomes an empty list.
        if (!segment.empty()) {
            segments.push_back(segment);
        }
    }
    return segments;
}

bool IsId(const std::string& segment)
{
    return IsIdentifier(segment) && !IsSystemdUnit(segment);
}

bool IsQos(const std::string& segment)
{
    return segment == "besteffort" || segment == "burstable";
}

// "pod<uid>" of the cgroupfs driver; empty when segment is none.
std::string PodUidOfSegment(const std::string& segment)
{
    return StartsWith(segment, "pod") && segment.size() > 3 ? segment.substr(3) : "";
}

// "kubepods[-<qos>]-pod<uid_with_underscores>.slice" of the systemd driver.
std::string PodUidOfSlice(const std::string& segment)
{
    const std::string::size_type at = segment.rfind("-pod");
    if (!StartsWith(segment, kKubepods) || !EndsWith(segment, ".slice") || at == std::string::npos) {
        return "";
    }
    // In "kubepods-burstable-pod1a_2b.slice" at is 18 and the size 33, so 33 - 18 - 4 - 6 = 5
    // characters from position 22 give "1a_2b", returned as "1a-2b".
    std::string uid = segment.substr(at + 4, segment.size() - at - 4 - std::string(".slice").size());
    for (char& c : uid) {
        if (c == '_') {
            c = '-';
        }
    }
    return uid;
}

CgroupMatch MatchScope(const std::vector<std::string>& segments)
{
    // back() needs at least one segment; ParseCgroupPath returns early on an empty list.
    const std::string& last = segments.back();
    if (!StartsWith(last, kScopePrefix) || !EndsWith(last, kScopeSuffix)) {
        return {};
    }
    // "cri-containerd-abc.scope" leaves 24 - 15 - 6 = 3 characters. With nothing between prefix
    // and suffix the length is 0, and IsIdentifier then refuses the empty id.
    const std::size_t idLength = last.size() - std::string(kScopePrefix).size() - std::string(kScopeSuffix).size();
    const std::string id = last.substr(std::string(kScopePrefix).size(), idLength);
    if (!IsIdentifier(id)) {
        return {};
    }
    const std::string podUid = segments.size() >= 2 ? PodUidOfSlice(segments[segments.size() - 2]) : "";
    return CgroupMatch{CgroupForm::Scope, id, "", podUid};
}

// "kubepods", an optional QoS class, "pod<uid>" and the id, ending the path.
CgroupMatch MatchKubepods(const std::vector<std::string>& segments)
{
    const std::size_t count = segments.size();
    if (count < 3 || !IsId(segments[count - 1])) {
        return {};
    }
    const std::string podUid = PodUidOfSegment(segments[count - 2]);
    if (podUid.empty()) {
        return {};
    }
    // Positions count from the end, so other parents may stand before "kubepods". In
    // "/kubepods/burstable/pod1a/abc" the QoS class is at count - 3 and "kubepods" at count - 4,
    // which the count >= 4 test guards.
    const bool direct = segments[count - 3] == kKubepods;
    const bool throughQos = count >= 4 && IsQos(segments[count - 3]) && segments[count - 4] == kKubepods;
    if (!direct && !throughQos) {
        return {};
    }
    return CgroupMatch{CgroupForm::Kubepods, segments[count - 1], "", podUid};
}

}  // namespace

bool IsIdentifier(const std::string& text)
{
    if (text.empty() || text.size() > kMaxIdentifierLength) {
        return false;
    }
    bool previousSeparator = true;  // no separator may come first
    for (const char c : text) {
        // The cast matters for bytes above 127: isalnum is undefined for a negative char.
        const bool alphanumeric = std::isalnum(static_cast<unsigned char>(c)) != 0;
        const bool separator = c == '.' || c == '_' || c == '-';
        if (!alphanumeric && !(separator && !previousSeparator)) {
            return false;
        }
        previousSeparator = separator;
    }
    // A separator may not end the text either, so "a-b" passes while "-a", "a..b" and "a-" fail.
    return !previousSeparator;
}

CgroupMatch ParseCgroupPath(const std::string& path)
{
    const std::vector<std::string> segments = Segments(path);
    if (segments.empty()) {
        return {};
    }
    // The order does not change the answer: a ".scope" ending is refused as an id by the later
    // forms, and those need three or more segments and exactly two.
    CgroupMatch match = MatchScope(segments);
    if (match.form != CgroupForm::None) {
        return match;
    }
    match = MatchKubepods(segments);
    if (match.form != CgroupForm::None) {
        return match;
    }
    if (segments.size() == 2 && IsId(segments[0]) && IsId(segments[1])) {
        return CgroupMatch{CgroupForm::Namespaced, segments[1], segments[0], ""};
    }
    return {};
}

CgroupMatch ParseCgroup(const std::string& cgroupText)
{
    std::stringstream stream(cgroupText);
    std::string line;
    while (std::getline(stream, line)) {
        // The path follows the second ":" (controllers may be empty, a path
        // may itself hold ":").
        const std::string::size_type first = line.find(':');
        const std::string::size_type second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        // A line such as "0::/" has no segments and matches nothing, so the search goes on with
        // the next line.
        const CgroupMatch match = ParseCgroupPath(line.substr(second + 1));
        if (match.form != CgroupForm::None) {
            return match;
        }
    }
    return {};
}

}  // namespace ContainerdCgroup
