/*
 * Turns event timestamps and RFC 3339 texts into nanoseconds since the epoch, so the two can be
 * compared. Parse moves one cursor through the text with Digits and Expect, and the first part
 * that does not fit ends the parse. A time that cannot be read becomes -1, and the comparison then
 * answers false.
 */
#include "EngineTimes.h"

#include <time.h>

#include <cctype>
#include <cstdio>

#include "sdk/JsonUtils.h"

namespace Engine::EngineTimes {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;

// Consumes exactly count digits at text[at]; -1 when they are not there.
int Digits(const std::string& text, std::size_t& at, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i, ++at) {
        // The cast matters: isdigit is undefined for a negative char, which a byte above 127 may
        // be.
        if (at >= text.size() || std::isdigit(static_cast<unsigned char>(text[at])) == 0) {
            return -1;
        }
        value = value * 10 + (text[at] - '0');
    }
    return value;
}

// On a mismatch the cursor stays where it was; a small "t" also passes for "T".
bool Expect(const std::string& text, std::size_t& at, char wanted)
{
    if (at >= text.size() || (text[at] != wanted && !(wanted == 'T' && text[at] == 't'))) {
        return false;
    }
    ++at;
    return true;
}

}  // namespace

int64_t OfEvent(const Json::Value& event)
{
    if (!event.isObject()) {
        return -1;
    }
    // A missing member reads as null, which is not integral, so the next choice is tried.
    const Json::Value& nanos = event["timeNano"];
    if (nanos.isIntegral()) {
        return nanos.asInt64();
    }
    const Json::Value& seconds = event["time"];
    if (seconds.isIntegral()) {
        return seconds.asInt64() * kNanosPerSecond;
    }
    return -1;
}

int64_t Parse(const std::string& text)
{
    std::size_t at = 0;
    struct tm parts {};
    const int year = Digits(text, at, 4);
    // tm_mon counts from 0: "01" gives 0, while "00" gives -1 and stops the chain, as missing
    // digits do.
    const bool date = year >= 1970 && Expect(text, at, '-') && (parts.tm_mon = Digits(text, at, 2) - 1) >= 0 &&
                      Expect(text, at, '-') && (parts.tm_mday = Digits(text, at, 2)) >= 1;
    const bool clock = date && Expect(text, at, 'T') && (parts.tm_hour = Digits(text, at, 2)) >= 0 &&
                       Expect(text, at, ':') && (parts.tm_min = Digits(text, at, 2)) >= 0 && Expect(text, at, ':') &&
                       (parts.tm_sec = Digits(text, at, 2)) >= 0;
    // Second 60 is let through for a leap second; timegm carries it into the next minute.
    if (!clock || parts.tm_mon > 11 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 ||
        parts.tm_sec > 60) {
        return -1;
    }
    parts.tm_year = year - 1900;
    int64_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        // Each digit weighs a tenth of the one before: ".5" adds 5 * 100000000, and ".123" adds up
        // to 123000000.
        int64_t scale = kNanosPerSecond;
        const std::size_t first = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
            // Digits past the nanosecond are dropped.
            if (scale > 1) {
                scale /= 10;
                fraction += (text[at] - '0') * scale;
            }
            ++at;
        }
        if (at == first) {
            return -1;
        }
    }
    int64_t offsetSeconds = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        const int hours = Digits(text, at, 2);
        if (hours < 0 || !Expect(text, at, ':')) {
            return -1;
        }
        const int minutes = Digits(text, at, 2);
        if (minutes < 0) {
            return -1;
        }
        // The offset is subtracted below: "03:04:05+02:00" gives 7200 seconds, so the instant is
        // 01:04:05 UTC.
        offsetSeconds = sign * (hours * 3600 + minutes * 60);
    } else {
        return -1;
    }
    if (at != text.size()) {
        return -1;
    }
    // timegm reads the fields as UTC; mktime would apply the host's time zone.
    const time_t seconds = timegm(&parts);
    return (static_cast<int64_t>(seconds) - offsetSeconds) * kNanosPerSecond + fraction;
}

bool EventBeforeStart(const Json::Value& event, const std::string& startedAt)
{
    const int64_t eventAt = OfEvent(event);
    const int64_t startAt = Parse(startedAt);
    // Without the checks an unknown event time of -1 would count as older than every start.
    return eventAt >= 0 && startAt >= 0 && eventAt < startAt;
}

}  // namespace Engine::EngineTimes
