#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "ContainerInfo.h"

// The container's labels ("Config"."Labels") and the well-known ones among
// them (Kubernetes pod and container, compose project and service). Labels
// are set by whoever starts a container, so they are kept within bounds: a
// container with thousands of labels or megabyte values cannot swell the
// records, the messages and every line that prints them.
namespace DockerUtil {

// The bounds of the labels an inspection keeps: at most maxLabels labels,
// those first in byte order of their keys, each value at most maxValueBytes
// bytes long.
struct LabelLimits {
    std::size_t maxLabels = 128;
    std::size_t maxValueBytes = 1024;
};

// Sets the bounds for every inspection that reads them afterwards, on any
// thread (a settings reader calls it before collection starts). Both are
// taken as given: 0 labels keeps none, 0 bytes keeps every value empty. Each
// bound is stored on its own, so an inspection running while they change may
// see one old and one new bound, never a torn value.
void SetLabelLimits(const LabelLimits& limits);
// The bounds in force: LabelLimits{} until SetLabelLimits is called.
LabelLimits GetLabelLimits();

// What the bounds took away in one inspection.
struct LabelBounding {
    std::size_t dropped = 0;  // labels left out beyond maxLabels
    std::size_t cut = 0;      // kept labels whose value was shortened
};

// Running totals over every inspection of the process. Relaxed atomics: each
// inspection adds with two uncontended increments, a reader (a counters
// report) loads them at any time; the two are not a consistent pair.
struct LabelCounters {
    std::atomic<std::uint64_t> labelsDropped{0};
    std::atomic<std::uint64_t> valuesCut{0};
};

// The process-wide totals, added to by GetContainerLabels and never reset
// here. Safe on any thread.
LabelCounters& LabelBoundCounts();

// Fills labels and the well-known members from the "Labels" of config (the
// document's "Config" member as it stands; null when missing) under
// GetLabelLimits(), adds what the bounds took away to LabelBoundCounts() and
// returns it. config or "Labels" missing, null or not an object leaves them
// all empty. A label whose value is not a string is left out before the bounds
// apply and counts nowhere. The well-known members are read from all labels,
// also from those the bound on their number drops, and cut like the kept
// values (not counted). Never throws.
LabelBounding GetContainerLabels(const Json::Value& config, Engine::ContainerInfo& info);

// Cuts value to at most maxBytes bytes; true when it was longer. A cut that
// would split a UTF-8 sequence (a lead byte whose continuation bytes reach
// past the cut) moves back to that sequence's start, so well-formed text
// stays well-formed and may come out up to 3 bytes shorter than maxBytes.
// Ill-formed bytes are cut where they fall.
bool CutLabelValue(std::string& value, std::size_t maxBytes);

}  // namespace DockerUtil
