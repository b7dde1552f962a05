// The engines' times on one scale: start times as the engines write them and
// event times, and which of the two came first.

#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "EngineTimes.h"

namespace {

using Engine::EngineTimes::EventBeforeStart;
using Engine::EngineTimes::OfEvent;
using Engine::EngineTimes::Parse;

// Checks how start time texts and event objects become nanoseconds since 1970, with -1 standing
// for a time that can't be read. A table of texts runs through Parse and compares exact values.
// One event object is then changed step by step to show which field OfEvent takes. Last,
// EventBeforeStart is given an event and a start text, which joins both readings on the same
// scale.
struct ParseCase {
    const char* name;
    const char* text;
    long long nanos;  // -1: not a time
};

class EngineTimesParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EngineTimesParseTest, ReadsStartTimes)
{
    EXPECT_EQ(Parse(GetParam().text), GetParam().nanos) << GetParam().text;
}

// An offset is taken off the written time: 02:00:01+02:00 is 00:00:01 UTC, and 00:00:01-01:00 is
// 01:00:01 UTC, 3601 seconds. Digits past the ninth are cut, not rounded: .0000000019 gives 1
// nanosecond, not 2.
INSTANTIATE_TEST_SUITE_P(
    Texts, EngineTimesParseTest,
    ::testing::Values(ParseCase{"Docker", "2026-03-01T10:00:05.123456789Z", 1772359205123456789LL},
                      ParseCase{"NoFraction", "1970-01-01T00:00:01Z", 1000000000LL},
                      ParseCase{"ShortFraction", "1970-01-01T00:00:01.5Z", 1500000000LL},
                      ParseCase{"PastNanoseconds", "1970-01-01T00:00:01.0000000019Z", 1000000001LL},
                      ParseCase{"PositiveOffset", "1970-01-01T02:00:01+02:00", 1000000000LL},
                      ParseCase{"NegativeOffset", "1969-12-31T23:30:01-00:30", -1},
                      ParseCase{"NegativeOffsetLater", "1970-01-01T00:00:01-01:00", 3601000000000LL},
                      ParseCase{"DockersZeroTime", "0001-01-01T00:00:00Z", -1}, ParseCase{"Empty", "", -1},
                      ParseCase{"NoZone", "2026-03-01T10:00:05", -1},
                      ParseCase{"TrailingText", "2026-03-01T10:00:05Zx", -1},
                      ParseCase{"MonthOutOfRange", "2026-13-01T10:00:05Z", -1},
                      ParseCase{"EmptyFraction", "2026-03-01T10:00:05.Z", -1}, ParseCase{"NotATime", "T1", -1}),
    [](const ::testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

TEST(EngineTimesTest, EventsAreTimedByTheirNanosecondsElseTheirSeconds)
{
    Json::Value event;
    EXPECT_EQ(OfEvent(event), -1);
    // The same event object is kept throughout, so "time" stays set while "timeNano" comes and
    // changes below.
    event["time"] = 1772359205;
    EXPECT_EQ(OfEvent(event), 1772359205000000000LL);
    event["timeNano"] = Json::Int64(1772359205123456789LL);
    EXPECT_EQ(OfEvent(event), 1772359205123456789LL);
    // The digits are right but the type is a string, so the result falls back to the whole seconds
    // of "time".
    event["timeNano"] = "1772359205123456789";
    EXPECT_EQ(OfEvent(event), 1772359205000000000LL) << "a time of another type is not read";
    EXPECT_EQ(OfEvent(Json::Value("text")), -1);
}

TEST(EngineTimesTest, AnEventIsBeforeAStartOnlyWhenBothAreKnown)
{
    Json::Value event;
    // One nanosecond before the first start text, the smallest difference the scale can show.
    event["timeNano"] = Json::Int64(1772359205123456788LL);
    EXPECT_TRUE(EventBeforeStart(event, "2026-03-01T10:00:05.123456789Z"));
    EXPECT_FALSE(EventBeforeStart(event, "2026-03-01T10:00:05.123456788Z")) << "the same moment is not before";
    EXPECT_FALSE(EventBeforeStart(event, "2026-03-01T10:00:04Z"));
    EXPECT_FALSE(EventBeforeStart(event, "")) << "an unknown start holds nothing back";
    EXPECT_FALSE(EventBeforeStart(Json::Value(Json::objectValue), "2026-03-01T10:00:05Z"));
}

}  // namespace
