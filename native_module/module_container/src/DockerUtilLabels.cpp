#include "DockerUtilLabels.h"

#include <string_view>
#include <tuple>
#include <utility>

#include "DockerUtilArrays.h"

namespace DockerUtil {

namespace {

const LabelLimits kDefaultLimits;

std::atomic<std::size_t> g_maxLabels{kDefaultLimits.maxLabels};
std::atomic<std::size_t> g_maxValueBytes{kDefaultLimits.maxValueBytes};

// The value "io.kubernetes.docker.type" has on a pod's sandbox (pause)
// container; the pod's other containers carry "container".
const std::string_view kPodSandboxType = "podsandbox";

bool IsContinuationByte(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length a lead byte announces; 1 for a byte that starts no longer
// sequence (ASCII, a stray continuation byte, an invalid lead).
std::size_t AnnouncedLength(unsigned char lead)
{
    if (lead >= 0xC0 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF7) {
        return 4;
    }
    return 1;
}

// The longest UTF-8 sequence has three continuation bytes.
constexpr std::size_t kMostContinuationBytes = 3;

// The length of the first at most maxBytes bytes of data that splits no
// UTF-8 sequence (see CutLabelValue).
std::size_t CutLength(const char* data, std::size_t size, std::size_t maxBytes)
{
    if (size <= maxBytes) {
        return size;
    }
    std::size_t end = maxBytes;
    if (IsContinuationByte(static_cast<unsigned char>(data[end]))) {
        // Find the lead byte of the sequence the first byte left out belongs to.
        std::size_t lead = end;
        while (lead > 0 && end - lead < kMostContinuationBytes &&
               IsContinuationByte(static_cast<unsigned char>(data[lead]))) {
            --lead;
        }
        const auto leadByte = static_cast<unsigned char>(data[lead]);
        if (!IsContinuationByte(leadByte) && AnnouncedLength(leadByte) > end - lead) {
            end = lead;
        }
    }
    return end;
}

// The well-known labels and the members they fill.
struct WellKnownLabel {
    std::string_view key;
    std::string Engine::ContainerInfo::*member;
};

const WellKnownLabel kWellKnownLabels[] = {
    {"io.kubernetes.pod.name", &Engine::ContainerInfo::podName},
    {"io.kubernetes.pod.namespace", &Engine::ContainerInfo::podNamespace},
    {"io.kubernetes.pod.uid", &Engine::ContainerInfo::podUid},
    {"io.kubernetes.container.name", &Engine::ContainerInfo::k8sContainerName},
    {"com.docker.compose.project", &Engine::ContainerInfo::composeProject},
    {"com.docker.compose.service", &Engine::ContainerInfo::composeService},
};

const std::string_view kPodTypeLabel = "io.kubernetes.docker.type";

// Stores the value data[0, size), cut to the value bound, in the well-known
// member key names; other keys are left alone. string_view's comparison
// looks at the lengths first, so most keys cost no byte comparison at all.
void TakeWellKnown(std::string_view key, const char* data, std::size_t size, std::size_t maxValueBytes,
                   Engine::ContainerInfo& info)
{
    if (key == kPodTypeLabel) {
        info.isPodSandbox = std::string_view(data, size) == kPodSandboxType;
        return;
    }
    for (const WellKnownLabel& label : kWellKnownLabels) {
        if (key == label.key) {
            (info.*label.member).assign(data, CutLength(data, size, maxValueBytes));
            return;
        }
    }
}

}  // namespace

void SetLabelLimits(const LabelLimits& limits)
{
    g_maxLabels.store(limits.maxLabels, std::memory_order_relaxed);
    g_maxValueBytes.store(limits.maxValueBytes, std::memory_order_relaxed);
}

LabelLimits GetLabelLimits()
{
    LabelLimits limits;
    limits.maxLabels = g_maxLabels.load(std::memory_order_relaxed);
    limits.maxValueBytes = g_maxValueBytes.load(std::memory_order_relaxed);
    return limits;
}

LabelCounters& LabelBoundCounts()
{
    static LabelCounters counters;
    return counters;
}

bool CutLabelValue(std::string& value, std::size_t maxBytes)
{
    const std::size_t length = CutLength(value.data(), value.size(), maxBytes);
    if (length == value.size()) {
        return false;
    }
    value.resize(length);
    return true;
}

LabelBounding GetContainerLabels(const Json::Value& config, Engine::ContainerInfo& info)
{
    LabelBounding bounding;
    const Json::Value& labels = MemberOrNull(config, "Labels");
    if (!labels.isObject()) {
        return bounding;
    }
    const LabelLimits limits = GetLabelLimits();
    std::size_t kept = 0;
    // An object's members come in byte order of their keys, so the labels
    // kept are the first ones in that order.
    // Values are copied only as far as they are kept: a long value is never
    // copied whole.
    const auto last = labels.end();
    for (auto it = labels.begin(); it != last; ++it) {
        if (!it->isString()) {
            continue;
        }
        // An empty string may have no storage at all; it is a value all the
        // same.
        const char* data = "";
        std::size_t size = 0;
        const char* begin = nullptr;
        const char* end = nullptr;
        if (it->getString(&begin, &end) && begin != nullptr) {
            data = begin;
            size = static_cast<std::size_t>(end - begin);
        }
        const char* keyEnd = nullptr;
        const char* keyData = it.memberName(&keyEnd);
        const std::string_view key(keyData, static_cast<std::size_t>(keyEnd - keyData));
        TakeWellKnown(key, data, size, limits.maxValueBytes, info);
        if (kept >= limits.maxLabels) {
            ++bounding.dropped;
            continue;
        }
        ++kept;
        const std::size_t length = CutLength(data, size, limits.maxValueBytes);
        if (length < size) {
            ++bounding.cut;
        }
        info.labels.emplace_hint(info.labels.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple(data, length));
    }
    LabelCounters& counters = LabelBoundCounts();
    if (bounding.dropped != 0) {
        counters.labelsDropped.fetch_add(bounding.dropped, std::memory_order_relaxed);
    }
    if (bounding.cut != 0) {
        counters.valuesCut.fetch_add(bounding.cut, std::memory_order_relaxed);
    }
    return bounding;
}

}  // namespace DockerUtil
