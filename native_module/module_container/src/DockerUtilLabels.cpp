#include "DockerUtilLabels.h"

#include <utility>

#include "DockerUtilArrays.h"

namespace DockerUtil {

namespace {

const LabelLimits kDefaultLimits;

std::atomic<std::size_t> g_maxLabels{kDefaultLimits.maxLabels};
std::atomic<std::size_t> g_maxValueBytes{kDefaultLimits.maxValueBytes};

// The value "io.kubernetes.docker.type" has on a pod's sandbox (pause)
// container; the pod's other containers carry "container".
const char* const kPodSandboxType = "podsandbox";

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

// The raw bytes of a string value, embedded NULs included.
std::string RawText(const Json::Value& value)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!value.getString(&begin, &end) || begin == nullptr) {
        return std::string();
    }
    return std::string(begin, end);
}

// Stores value, cut to the value bound, in the well-known member key names;
// other keys are left alone.
void TakeWellKnown(const std::string& key, const std::string& value, std::size_t maxValueBytes,
                   Engine::ContainerInfo& info)
{
    std::string* member = nullptr;
    if (key == "io.kubernetes.pod.name") {
        member = &info.podName;
    } else if (key == "io.kubernetes.pod.namespace") {
        member = &info.podNamespace;
    } else if (key == "io.kubernetes.pod.uid") {
        member = &info.podUid;
    } else if (key == "io.kubernetes.container.name") {
        member = &info.k8sContainerName;
    } else if (key == "com.docker.compose.project") {
        member = &info.composeProject;
    } else if (key == "com.docker.compose.service") {
        member = &info.composeService;
    } else if (key == "io.kubernetes.docker.type") {
        info.isPodSandbox = value == kPodSandboxType;
        return;
    } else {
        return;
    }
    *member = value;
    CutLabelValue(*member, maxValueBytes);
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
    if (value.size() <= maxBytes) {
        return false;
    }
    std::size_t end = maxBytes;
    if (IsContinuationByte(static_cast<unsigned char>(value[end]))) {
        // Find the lead byte of the sequence the first byte left out belongs to.
        std::size_t lead = end;
        while (lead > 0 && end - lead < kMostContinuationBytes &&
               IsContinuationByte(static_cast<unsigned char>(value[lead]))) {
            --lead;
        }
        const auto leadByte = static_cast<unsigned char>(value[lead]);
        if (!IsContinuationByte(leadByte) && AnnouncedLength(leadByte) > end - lead) {
            end = lead;
        }
    }
    value.resize(end);
    return true;
}

LabelBounding GetContainerLabels(const Json::Value& document, Engine::ContainerInfo& info)
{
    LabelBounding bounding;
    const Json::Value& labels = MemberOrNull(MemberOrNull(document, "Config"), "Labels");
    if (!labels.isObject()) {
        return bounding;
    }
    const LabelLimits limits = GetLabelLimits();
    std::size_t kept = 0;
    // An object's members come in byte order of their keys, so the labels
    // kept are the first ones in that order.
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        if (!it->isString()) {
            continue;
        }
        std::string key = it.name();
        std::string value = RawText(*it);
        TakeWellKnown(key, value, limits.maxValueBytes, info);
        if (kept >= limits.maxLabels) {
            ++bounding.dropped;
            continue;
        }
        ++kept;
        if (CutLabelValue(value, limits.maxValueBytes)) {
            ++bounding.cut;
        }
        info.labels[std::move(key)] = std::move(value);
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
