/*
 * Recognises a containerd container in a single cgroup path. Match cuts the path into its
 * non-empty segments and passes them to three matchers in turn; the first result whose engine is
 * not None is returned, and an empty or unmatched path gives a default container. The matchers
 * keep no state and share the identifier check. Segments are views into the caller's text, and
 * Found copies them into strings, so the result may outlive the path.
 */
#include "ContainerdCgroupPath.h"

#include <cctype>
#include <string>
#include <vector>

namespace SDK::ContainerdCgroupPath {

namespace {

using Container = ProcessUtils::CgroupContainer;
using Engine = ProcessUtils::CgroupEngine;

// containerd refuses longer identifiers.
constexpr std::size_t kMaxIdentifierLength = 76;
constexpr std::string_view kKubepods = "kubepods";
constexpr std::string_view kPodPrefix = "pod";
constexpr std::string_view kScopePrefix = "cri-containerd-";
constexpr std::string_view kScopeSuffix = ".scope";
constexpr std::string_view kSliceSuffix = ".slice";
constexpr std::string_view kSlicePod = "-pod";
// Parents of other engines that would otherwise read as "/<namespace>/<id>".
constexpr std::string_view kForeignParents[] = {"docker", "libpod_parent"};

bool EndsWith(std::string_view text, std::string_view suffix)
{
    // The size test must come first: with a shorter text the subtraction would wrap and substr
    // would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps its length, so a text shorter than the prefix compares unequal instead of
    // throwing.
    return text.substr(0, prefix.size()) == prefix;
}

bool IsSystemdUnit(std::string_view segment)
{
    for (const std::string_view suffix : {".slice", ".scope", ".service", ".mount", ".socket"}) {
        if (EndsWith(segment, suffix)) {
            return true;
        }
    }
    return false;
}

std::vector<std::string_view> Segments(std::string_view path)
{
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // A start equal to the size is still allowed and adds nothing. "/default/abc" (12 characters)
    // skips the empty piece at 0, takes "default" at 1 and "abc" at 9, then ends with start at 13.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            segments.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return segments;
}

bool IsId(std::string_view segment)
{
    // Identifiers may contain dots, so "foo.service" passes IsIdentifier and has to be ruled out
    // by its suffix.
    return IsIdentifier(segment) && !IsSystemdUnit(segment);
}

bool IsQos(std::string_view segment)
{
    return segment == "besteffort" || segment == "burstable";
}

// "pod<uid>" of the cgroupfs driver; empty when segment is none.
std::string_view PodUidOfSegment(std::string_view segment)
{
    // A bare "pod" also gives an empty view, which MatchKubepods takes as no match.
    return StartsWith(segment, kPodPrefix) && segment.size() > kPodPrefix.size() ? segment.substr(kPodPrefix.size())
                                                                                 : std::string_view();
}

// "kubepods[-<qos>]-pod<uid_with_underscores>.slice" of the systemd driver,
// the uid given back with "-".
std::string PodUidOfSlice(std::string_view segment)
{
    const std::size_t at = segment.rfind(kSlicePod);
    if (!StartsWith(segment, kKubepods) || !EndsWith(segment, kSliceSuffix) || at == std::string_view::npos) {
        return "";
    }
    // For "kubepods-pod1a_2b.slice" (23 characters) at is 8 and from is 12, so 23 - 12 - 6 = 5
    // characters remain: "1a_2b", returned as "1a-2b". The length cannot wrap, because "-pod" and
    // ".slice" cannot overlap.
    const std::size_t from = at + kSlicePod.size();
    std::string uid(segment.substr(from, segment.size() - from - kSliceSuffix.size()));
    for (char& c : uid) {
        if (c == '_') {
            c = '-';
        }
    }
    return uid;
}

Container Found(std::string_view id, std::string_view ns, std::string podUid)
{
    return Container{Engine::Containerd, std::string(id), std::string(ns), std::move(podUid)};
}

Container MatchScope(const std::vector<std::string_view>& segments)
{
    // back() needs at least one segment; Match returns earlier when there is none.
    const std::string_view last = segments.back();
    if (!StartsWith(last, kScopePrefix) || !EndsWith(last, kScopeSuffix)) {
        return {};
    }
    // "cri-containerd-ab12.scope" has 25 characters, less 15 and 6 leaves the 4 of "ab12". With
    // nothing in between the id is empty and IsIdentifier refuses it.
    const std::string_view id =
        last.substr(kScopePrefix.size(), last.size() - kScopePrefix.size() - kScopeSuffix.size());
    if (!IsIdentifier(id)) {
        return {};
    }
    // The parent only adds the pod's uid: if it is absent or no pod slice, the container still
    // matches with an empty uid.
    return Found(id, "", segments.size() >= 2 ? PodUidOfSlice(segments[segments.size() - 2]) : "");
}

// "kubepods", an optional QoS class, "pod<uid>" and the id, ending the path.
Container MatchKubepods(const std::vector<std::string_view>& segments)
{
    const std::size_t count = segments.size();
    if (count < 3 || !IsId(segments[count - 1])) {
        return {};
    }
    const std::string_view podUid = PodUidOfSegment(segments[count - 2]);
    if (podUid.empty()) {
        return {};
    }
    // Counted from the end, so "kubepods" may lie below any number of other parents.
    const bool direct = segments[count - 3] == kKubepods;
    // The count test guards the index count - 4, as three segments are enough to get here.
    const bool throughQos = count >= 4 && IsQos(segments[count - 3]) && segments[count - 4] == kKubepods;
    if (!direct && !throughQos) {
        return {};
    }
    return Found(segments[count - 1], "", std::string(podUid));
}

Container MatchNamespaced(const std::vector<std::string_view>& segments)
{
    if (segments.size() != 2 || !IsId(segments[0]) || !IsId(segments[1])) {
        return {};
    }
    for (const std::string_view parent : kForeignParents) {
        if (segments[0] == parent) {
            return {};
        }
    }
    return Found(segments[1], segments[0], "");
}

}  // namespace

bool IsIdentifier(std::string_view text)
{
    if (text.empty() || text.size() > kMaxIdentifierLength) {
        return false;
    }
    bool previousSeparator = true;  // no separator may come first
    for (const char c : text) {
        // The cast keeps bytes above 127 from reaching isalnum as negative values, which is
        // undefined behaviour.
        const bool alphanumeric = std::isalnum(static_cast<unsigned char>(c)) != 0;
        const bool separator = c == '.' || c == '_' || c == '-';
        if (!alphanumeric && !(separator && !previousSeparator)) {
            return false;
        }
        previousSeparator = separator;
    }
    // Refuses a separator at the end: "a-b" passes, "a--b" fails in the loop at the second "-",
    // and "a-" fails here.
    return !previousSeparator;
}

Container Match(std::string_view path)
{
    const std::vector<std::string_view> segments = Segments(path);
    if (segments.empty()) {
        return {};
    }
    // The order does not affect the result: a scope's last segment fails IsId in the other two
    // matchers, and those need at least three and exactly two segments.
    for (Container (*match)(const std::vector<std::string_view>&) : {MatchScope, MatchKubepods, MatchNamespaced}) {
        Container found = match(segments);
        if (found.engine != Engine::None) {
            return found;
        }
    }
    return {};
}

}  // namespace SDK::ContainerdCgroupPath
