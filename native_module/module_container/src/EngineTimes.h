#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

// The engines' times, compared on one scale (nanoseconds since the epoch),
// so that an event can be placed against a record's start: an event older
// than the start of the record the cache holds is about an earlier run.
namespace Engine::EngineTimes {

// The time of an engine event: "timeNano", else "time" (seconds); -1 when
// it has neither.
int64_t OfEvent(const Json::Value& event);
// An RFC 3339 time as the engines write "State"."StartedAt"
// ("2026-01-02T03:04:05.123456789Z", any number of fraction digits, "Z" or
// an offset such as "+02:00"); -1 for anything else, the empty text and
// Docker's zero time ("0001-01-01T00:00:00Z") included.
int64_t Parse(const std::string& text);
// True when both times are known and event lies before the record's start.
bool EventBeforeStart(const Json::Value& event, const std::string& startedAt);

}  // namespace Engine::EngineTimes
