/*
 * Pins down how the JsonUtils accessors, the strict parser and the writer treat good, mistyped and
 * malformed input. The accessor tests mostly parse one shared document, then walk a table of keys
 * and compare each answer with its row. The writer tests go full circle, from a value to text with
 * JsonToString and back with ParseJson, so the output is judged by what a reader gets from it. Out
 * parameters usually start with a number, which makes a missing reset to null visible.
 */
#include "sdk/JsonUtils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using SDK::JsonUtils;

// A failed parse is recorded but does not stop the caller, because EXPECT_TRUE is non-fatal and a
// function that returns a value cannot use ASSERT. The test then goes on with whatever the parser
// left in value, which ParseJsonIsStrict requires to be null.
Json::Value Parse(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(JsonUtils::ParseJson(text, value)) << text;
    return value;
}

// One document with a member of every type, and a scalar, an array and null
// standing where objects are expected: no accessor may throw on any of them.
const char* const kDocument = R"({"s":"text","e":"","i":-7,"u":18446744073709551615,"r":1.5,
  "t":true,"f":false,"n":null,"a":[1,"x"],"o":{"k":"v"}})";

struct StringCase {
    const char* key;
    std::string expected;
};

// The table separates present but empty from absent: "e" must give "" and not the fallback, while
// null counts as absent. The number under "u" is the largest unsigned 64-bit value, so a detour
// through a signed integer or a double would change its digits.
TEST(JsonUtilsTest, GetStringValueGivesScalarsAsTextAndFallbackOtherwise)
{
    const Json::Value doc = Parse(kDocument);
    // A row that expects "FB" means that the key yielded no text, since that is the fallback
    // passed for each key.
    const std::vector<StringCase> cases = {
        {"s", "text"}, {"e", ""},     {"i", "-7"},       {"u", "18446744073709551615"},
        {"r", "1.5"},  {"t", "true"}, {"f", "false"},    {"n", "FB"},
        {"a", "FB"},   {"o", "FB"},   {"missing", "FB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonUtils::GetStringValue(doc, c.key, "FB"), c.expected) << c.key;
    }
}

TEST(JsonUtilsTest, GetStringValueKeepsBytesAndHandlesNullKey)
{
    Json::Value doc;
    // The explicit length of 6 keeps the NUL in the middle: the bytes are a, NUL, b, 0xFF, 0xC3
    // and 0xA9. Without it the string would end after the first letter.
    const std::string raw("a\0b\xff\xc3\xa9", 6);
    // The constructor with a begin and an end pointer takes the bytes by range, so the embedded
    // NUL does not cut the value short.
    doc["raw"] = Json::Value(raw.data(), raw.data() + raw.size());
    EXPECT_EQ(JsonUtils::GetStringValue(doc, "raw", ""), raw);
    // A null key asks for the text of the value itself instead of one of its members, so a string
    // or a number answers for itself.
    EXPECT_EQ(JsonUtils::GetStringValue(Json::Value("self"), nullptr, "FB"), "self");
    EXPECT_EQ(JsonUtils::GetStringValue(Json::Value(42), nullptr, "FB"), "42");
    EXPECT_EQ(JsonUtils::GetStringValue(doc, nullptr, "FB"), "FB");  // an object has no text
}

TEST(JsonUtilsTest, AccessorsNeverThrowOnWrongTypes)
{
    const Json::Value doc = Parse(kDocument);
    // JsonCpp raises an error when a member is looked up by name in a value that is neither an
    // object nor null, so an accessor has to check the holder's type before it looks at the key.
    // These holders cover null, scalars, an empty and a filled array, and a real object.
    std::vector<Json::Value> holders = {Json::Value(),
                                        Json::Value(3),
                                        Json::Value("str"),
                                        Json::Value(true),
                                        Json::Value(Json::arrayValue),
                                        doc["a"],
                                        doc};
    for (const auto& holder : holders) {
        for (const char* key : {"s", "a", "o", "t", "n", "missing"}) {
            // Made anew for each key, so that what one round leaves in it cannot influence the
            // next.
            Json::Value out(7);
            // Results are ignored here; only an escaping exception fails the test. The first throw
            // would end the block, and the calls after it would not run for that pair of holder
            // and key.
            EXPECT_NO_THROW({
                JsonUtils::GetStringValue(holder, key, "");
                JsonUtils::GetBoolValue(holder, key, true);
                JsonUtils::IsArrayValue(holder, key);
                JsonUtils::GetArrayValue(holder, key, out);
                JsonUtils::GetSubobjectValue(holder, key, out);
                JsonUtils::JsonToString(holder);
            });
        }
    }
}

struct MemberCase {
    const char* key;
    bool boolResult;  // GetBoolValue with fallback true
    bool isArray;
    bool isObject;
};

TEST(JsonUtilsTest, TypedAccessorsTakeOnlyTheirType)
{
    const Json::Value doc = Parse(kDocument);
    // With a fallback of true, only "f" proves that a stored value was read; a "t" that was read
    // and a fallback look the same. The strings, numbers and containers must not be converted to a
    // bool, so they all give the fallback.
    const std::vector<MemberCase> cases = {
        {"t", true, false, false}, {"f", false, false, false},      {"s", true, false, false},
        {"i", true, false, false}, {"n", true, false, false},       {"a", true, true, false},
        {"o", true, false, true},  {"missing", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(JsonUtils::GetBoolValue(doc, c.key, true), c.boolResult);
        EXPECT_EQ(JsonUtils::IsArrayValue(doc, c.key), c.isArray);
        // Starts as a number so that the null demanded below for a wrong type shows that the
        // accessor cleared it, not merely that it left it alone.
        Json::Value out(1);
        EXPECT_EQ(JsonUtils::GetArrayValue(doc, c.key, out), c.isArray);
        EXPECT_EQ(out.isNull(), !c.isArray);
        if (c.isArray) {
            EXPECT_EQ(out, doc[c.key]);
        }
        // Filled again because the array call has just left either a copy of the array or null in
        // it.
        out = Json::Value(1);
        EXPECT_EQ(JsonUtils::GetSubobjectValue(doc, c.key, out), c.isObject);
        EXPECT_EQ(out.isNull(), !c.isObject);
        if (c.isObject) {
            EXPECT_EQ(out, doc[c.key]);
        }
    }
}

TEST(JsonUtilsTest, OutMayAliasTheSource)
{
    Json::Value doc = Parse(R"({"o":{"k":"v"},"a":[1,2]})");
    // The result replaces the very tree it is taken from. The member has to be copied or detached
    // before doc is overwritten, or the source would be destroyed while it is being read.
    // Afterwards doc is {"k":"v"}, so "k" is found at the top level.
    ASSERT_TRUE(JsonUtils::GetSubobjectValue(doc, "o", doc));
    EXPECT_EQ(JsonUtils::GetStringValue(doc, "k", ""), "v");
}

struct ParseCase {
    const char* text;
    bool ok;
};

TEST(JsonUtilsTest, ParseJsonIsStrict)
{
    // Whitespace around a document is fine, but anything else after it is not, be it stray text or
    // a second document. Comments and trailing text are what JsonCpp's default reader settings let
    // through, so these rows fail if the strict settings are lost.
    const std::vector<ParseCase> cases = {
        {R"({"a":1})", true},   {"[1,2]", true},         {" {} \n", true},         {"", false},
        {"{", false},           {R"({"a":1} x)", false}, {R"({"a":1}{})", false},  {"{'a':1}", false},
        {R"({"a":1,})", false}, {"// c\n{}", false},     {"<html></html>", false}, {R"({"a":NaN})", false},
    };
    for (const auto& c : cases) {
        // Not null at the start, so the check below proves that a failed parse clears the old
        // value.
        Json::Value out(5);
        EXPECT_EQ(JsonUtils::ParseJson(c.text, out), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_TRUE(out.isNull()) << c.text;
        }
    }
}

TEST(JsonUtilsTest, ParseJsonSurvivesDeepNesting)
{
    // The brackets balance, so it is the depth of 100000 that makes the parse fail. JsonCpp's
    // reader recurses for each level and throws beyond its stack limit; the parser must turn that
    // into a plain false.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Json::Value out;
    EXPECT_NO_THROW(EXPECT_FALSE(JsonUtils::ParseJson(deep, out)));
}

TEST(JsonUtilsTest, JsonToStringIsCompactAndRoundTrips)
{
    Json::Value doc = Parse(kDocument);
    // The six bytes are q, a quote, a backslash, a newline, 0x01 and 0xFF: characters that need
    // escaping, a control character and a byte that UTF-8 does not allow.
    doc["bytes"] = std::string("q\"\\\n\x01\xff", 6);  // invalid UTF-8 must still give valid JSON
    doc["utf8"] = "\xc3\xa9t\xc3\xa9";
    const std::string text = JsonUtils::JsonToString(doc);
    // The "bytes" member holds a real newline, so this checks two things: the layout adds no line
    // breaks, and the newline inside the string is written as an escape.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(JsonUtils::JsonToString(Parse(R"({"a" : [1, 2]})")), R"({"a":[1,2]})");
    Json::Value back;
    ASSERT_TRUE(JsonUtils::ParseJson(text, back)) << text;
    EXPECT_EQ(back["utf8"].asString(), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(back["o"], doc["o"]);
    EXPECT_EQ(JsonUtils::JsonToString(Json::Value()), "null");
}

// ------------------------------------------------------- ill-formed UTF-8

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A row whose repaired text equals its input is a well-formed one; the test derives the expected
// answer of IsWellFormedUtf8 from that comparison, so there is no separate flag to keep in step.
struct Utf8Case {
    const char* name;
    std::string input;
    std::string repaired;  // what the text reads back as
};

class JsonToStringUtf8Test : public ::testing::TestWithParam<Utf8Case> {};

// The writer used to swallow the byte after an ill-formed lead byte; every
// byte that is not part of the ill-formed subpart must survive, as a value
// and as a member name.
TEST_P(JsonToStringUtf8Test, ReplacesOnlyTheIllFormedSubpart)
{
    const Utf8Case& c = GetParam();
    EXPECT_EQ(JsonUtils::RepairUtf8(c.input), c.repaired);
    EXPECT_EQ(JsonUtils::IsWellFormedUtf8(c.input), c.input == c.repaired);

    Json::Value doc;
    doc["value"] = c.input;
    // Puts the same bytes in a member name. The writer has to repair names as well as values,
    // which is why the entry is looked up by the repaired name after the round trip.
    doc[c.input] = "key";
    // Reaches the text through an object and an array, so a repair of the top level alone would
    // not pass.
    doc["nested"]["list"].append(c.input);
    const std::string text = JsonUtils::JsonToString(doc);
    Json::Value back;
    ASSERT_TRUE(JsonUtils::ParseJson(text, back)) << text;
    EXPECT_EQ(back["value"].asString(), c.repaired) << text;
    EXPECT_EQ(back[c.repaired].asString(), "key") << text;
    EXPECT_EQ(back["nested"]["list"][0].asString(), c.repaired) << text;
    // A byte that was replaced must be written exactly like a U+FFFD that was in the text from the
    // start.
    EXPECT_EQ(JsonUtils::JsonToString(Json::Value(c.input)), JsonUtils::JsonToString(Json::Value(c.repaired)));
}

// One U+FFFD stands for the longest start of a valid sequence, and for each byte that cannot start
// or continue one. E2 82 before "A" is a cut-off sequence and gives one replacement, with "A"
// kept. In E0 80 AF the 80 may not follow E0, so three bytes give three replacements; the
// surrogate ED A0 80 goes the same way. Literals such as "\xC3" "Bc" are split because a hex
// escape would otherwise swallow the B and the c as further digits.
INSTANTIATE_TEST_SUITE_P(Cases, JsonToStringUtf8Test,
                         ::testing::Values(Utf8Case{"WellFormed",
                                                    "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xB3\xF4\x8F\xBF\xBFz",
                                                    "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xB3\xF4\x8F\xBF\xBFz"},
                                           Utf8Case{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)},
                                           Utf8Case{"LeadThenAscii",
                                                    "a\xC3"
                                                    "Bc",
                                                    "a" + R + "Bc"},
                                           Utf8Case{"ThreeByteLeadThenAscii",
                                                    "\xE2\x82"
                                                    "A",
                                                    R + "A"},
                                           Utf8Case{"FourByteLeadThenAscii",
                                                    "\xF0\x9F\x90"
                                                    "B",
                                                    R + "B"},
                                           Utf8Case{"LeadAtEnd", "x\xE2", "x" + R},
                                           Utf8Case{"LoneContinuation", "a\x80z", "a" + R + "z"},
                                           Utf8Case{"LeadThenLead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
                                           Utf8Case{"NeverLeadBytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
                                           Utf8Case{"OverlongTwoByte", "\xC0\xAF", R + R},
                                           Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", R + R + R},
                                           Utf8Case{"Surrogate", "\xED\xA0\x80", R + R + R},
                                           Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", R + R + R + R},
                                           Utf8Case{"Latin1",
                                                    "caf\xE9-\xFC"
                                                    "ber",
                                                    "caf" + R + "-" + R + "ber"}),
                         [](const ::testing::TestParamInfo<Utf8Case>& p) { return std::string(p.param.name); });

}  // namespace
