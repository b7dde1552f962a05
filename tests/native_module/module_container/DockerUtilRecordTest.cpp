// The record's labels, image digest, posture and state: the label bounds and
// what they count, the well-known labels, the digest of the image step, the
// posture and state sections, on small documents and on the captured
// document of a container started with all of them.
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DockerUtil.h"
#include "DockerUtilArrays.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/RecordDump.h"
#include "support/ScriptedDockerClient.h"

namespace {

using DockerUtil::LabelLimits;
using TestSupport::Dump;
using TestSupport::List;

// Parses with the module's own parser. The function returns a value, so it cannot use a fatal
// assertion; it records a failure and hands back whatever the value holds, and the caller's test
// goes on. Just the first 200 characters are shown because some documents run to thousands.
Json::Value Doc(const std::string& text)
{
    Json::Value value;
    if (!SDK::JsonUtils::ParseJson(text, value)) {
        ADD_FAILURE() << "bad test JSON: " << text.substr(0, 200);
    }
    return value;
}

// Sets label bounds for one test and puts back the ones in force before.
class LabelLimitsGuard {
public:
    // The bounds are shared by the whole process, so a test that changed them without restoring
    // would alter the ones after it. The initializer reads the old bounds before the body sets the
    // new ones; reading them later would save the new ones instead.
    explicit LabelLimitsGuard(const LabelLimits& limits) : saved_(DockerUtil::GetLabelLimits())
    {
        DockerUtil::SetLabelLimits(limits);
    }
    // Runs on any way out of the test body, including the early return of a fatal assertion.
    ~LabelLimitsGuard() { DockerUtil::SetLabelLimits(saved_); }

private:
    LabelLimits saved_;
};

LabelLimits Limits(std::size_t labels, std::size_t valueBytes)
{
    // Both arguments have the same type, so mind the order: Limits(2, 3) means two labels of up to
    // three bytes each.
    LabelLimits limits;
    limits.maxLabels = labels;
    limits.maxValueBytes = valueBytes;
    return limits;
}

// An inspect document whose "Config"."Labels" holds count labels "a000",
// "a001", ... (value "v") and then the members of extra (JSON text).
std::string ManyLabels(int count, const std::string& extra = "")
{
    std::string labels;
    for (int i = 0; i < count; ++i) {
        // Three padded digits keep the keys in numeric order when sorted, so the first 128 of 130
        // labels are a000 to a127.
        char key[16];
        std::snprintf(key, sizeof key, "a%03d", i);
        // The comma goes in front of each label but the first, which keeps the JSON valid for any
        // count, zero included.
        labels += std::string(labels.empty() ? "" : ",") + "\"" + key + "\":\"v\"";
    }
    // extra comes without a leading comma; one is added here if there are labels before it.
    if (!extra.empty()) {
        labels += (labels.empty() ? "" : ",") + extra;
    }
    return R"({"Config":{"Labels":{)" + labels + "}}}";
}

std::string Labels(const std::string& members)
{
    // Takes the members as raw JSON text, so a case can write values of any type and escapes of
    // its own.
    return R"({"Config":{"Labels":{)" + members + "}}}";
}

// The labels as "key=value;" with long values shown by their size; more than
// eight labels as their number and the first and last key.
std::string LabelSummary(const std::map<std::string, std::string>& labels)
{
    // The map is sorted by key, so its first and last entries show which range of keys was kept.
    if (labels.size() > 8) {
        return std::to_string(labels.size()) + " labels " + labels.begin()->first + ".." + labels.rbegin()->first;
    }
    std::string out;
    for (const auto& label : labels) {
        // Values over 16 bytes appear as their size: a value cut to 1024 bytes reads "<1024
        // bytes>". This shows the length and not the content, which the cut table checks on short
        // texts.
        const std::string value =
            label.second.size() > 16 ? "<" + std::to_string(label.second.size()) + " bytes>" : label.second;
        out += label.first + "=" + value + ";";
    }
    return out;
}

std::string Sized(const std::string& text)
{
    // Uses the same 16-byte limit as LabelSummary, so a long value looks alike in both summaries.
    return text.size() > 16 ? "<" + std::to_string(text.size()) + " bytes>" : text;
}

// podName|podNamespace|podUid|k8sContainerName|isPodSandbox|composeProject|composeService
std::string WellKnown(const Engine::ContainerInfo& i)
{
    // Of these members just the pod name is shown by size, as it is the one that a case fills with
    // a long value.
    return Sized(i.podName) + "|" + i.podNamespace + "|" + i.podUid + "|" + i.k8sContainerName + "|" +
           std::to_string(i.isPodSandbox) + "|" + i.composeProject + "|" + i.composeService;
}

// Seven fields with six bars between them: four empty texts, the sandbox flag as 0, then the two
// empty compose members.
const char* const kNoWellKnown = "||||0||";
// One byte over the default value bound and, below, exactly at it, so that one document shows a
// cut value beside an untouched one.
const std::string kLong1025(1025, 'x');
const std::string kLong1024(1024, 'x');

// ------------------------------------------------------------------ labels

struct LabelsCase {
    const char* name;
    std::string document;
    // An empty initializer in a row takes the type's own defaults. The rows with {} expect 128
    // labels and 1024 bytes from them.
    LabelLimits limits;
    std::string labels;     // LabelSummary of the record's labels
    std::string wellKnown;  // WellKnown of the record
    // Labels with a string value that found no place in the record. Values of other types are left
    // out without being counted.
    std::size_t dropped;
    // Values that were shortened among the labels kept. A label that was dropped does not add to
    // this.
    std::size_t cut;
};

class LabelsTable : public ::testing::TestWithParam<LabelsCase> {};

// Checks one call in three ways: the labels kept, the members read from well-known labels, and the
// counts, both as returned and as added to the process-wide counters.
TEST_P(LabelsTable, KeepsBoundedLabelsAndCountsWhatWasTakenAway)
{
    const LabelsCase& c = GetParam();
    // Set before the call under test, and put back when the case ends, so rows with different
    // bounds do not affect one another.
    LabelLimitsGuard guard(c.limits);
    // The counters go on rising across tests, so just the difference over this one call can be
    // compared.
    const std::uint64_t droppedBefore = DockerUtil::LabelBoundCounts().labelsDropped.load();
    const std::uint64_t cutBefore = DockerUtil::LabelBoundCounts().valuesCut.load();

    Engine::ContainerInfo info;
    const Json::Value document = Doc(c.document);
    // MemberOrNull lets a missing "Config", or a document that is not an object, reach the label
    // step as a null value, so those rows exercise the same call as the ordinary ones.
    const DockerUtil::LabelBounding bounding =
        DockerUtil::GetContainerLabels(DockerUtil::MemberOrNull(document, "Config"), info);
    EXPECT_EQ(LabelSummary(info.labels), c.labels);
    EXPECT_EQ(WellKnown(info), c.wellKnown);
    EXPECT_EQ(bounding.dropped, c.dropped);
    EXPECT_EQ(bounding.cut, c.cut);
    // The returned counts and the shared counters must agree. If one were updated without the
    // other, this or the check on the returned count would fail.
    EXPECT_EQ(DockerUtil::LabelBoundCounts().labelsDropped.load() - droppedBefore, c.dropped);
    EXPECT_EQ(DockerUtil::LabelBoundCounts().valuesCut.load() - cutBefore, c.cut);
}

// Four members without a comma at the end, so a case that adds another starts its text with one.
const std::string kKubernetes = R"("io.kubernetes.pod.name":"web-7d4b9c","io.kubernetes.pod.namespace":"shop",)"
                                R"("io.kubernetes.pod.uid":"0f3c1d2e","io.kubernetes.container.name":"web")";

// Well-known members are read apart from the label count: 130 plain labels and 2 well-known ones
// make 132, of which 128 are kept and 4 counted as dropped, yet the pod name is still filled. With
// both bounds zero, five labels are dropped and the texts are cut to nothing, but the sandbox flag
// is still 1, so the type is compared at its full length. Keys go in byte order, A, B, _, a, é, so
// a bound of 3 keeps the first three. Values that are not strings take no place: with a bound of
// 1, "a":1 is skipped and "b" is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelsTable,
    ::testing::Values(
        LabelsCase{"no_config", "{}", {}, "", kNoWellKnown, 0, 0},
        LabelsCase{"labels_null", R"({"Config":{"Labels":null}})", {}, "", kNoWellKnown, 0, 0},
        LabelsCase{
            "labels_an_array", R"({"Config":{"Labels":["io.kubernetes.pod.name=x"]}})", {}, "", kNoWellKnown, 0, 0},
        LabelsCase{"labels_a_string", R"({"Config":{"Labels":"a=b"}})", {}, "", kNoWellKnown, 0, 0},
        LabelsCase{"config_not_an_object", R"({"Config":[{"Labels":{"a":"b"}}]})", {}, "", kNoWellKnown, 0, 0},
        LabelsCase{"document_not_an_object", R"([{"Config":{"Labels":{"a":"b"}}}])", {}, "", kNoWellKnown, 0, 0},
        LabelsCase{"non_string_values_left_out",
                   Labels(R"("a":"1","b":2,"c":null,"d":{"x":"y"},"e":["z"],"f":true,)"
                          R"("io.kubernetes.pod.name":5,"io.kubernetes.docker.type":true)"),
                   {},
                   "a=1;",
                   kNoWellKnown,
                   0,
                   0},
        LabelsCase{"kubernetes_sandbox",
                   Labels(kKubernetes + R"(,"io.kubernetes.docker.type":"podsandbox")"),
                   {},
                   "io.kubernetes.container.name=web;io.kubernetes.docker.type=podsandbox;io.kubernetes.pod.name=web-"
                   "7d4b9c;io.kubernetes.pod.namespace=shop;io.kubernetes.pod.uid=0f3c1d2e;",
                   "web-7d4b9c|shop|0f3c1d2e|web|1||",
                   0,
                   0},
        LabelsCase{"empty_values_kept",
                   Labels(R"("a":"","io.kubernetes.pod.name":"")"),
                   {},
                   "a=;io.kubernetes.pod.name=;",
                   kNoWellKnown,
                   0,
                   0},
        LabelsCase{"kubernetes_container",
                   Labels(R"("io.kubernetes.docker.type":"container")"),
                   {},
                   "io.kubernetes.docker.type=container;",
                   kNoWellKnown,
                   0,
                   0},
        LabelsCase{"sandbox_type_is_case_sensitive",
                   Labels(R"("io.kubernetes.docker.type":"PodSandbox")"),
                   {},
                   "io.kubernetes.docker.type=PodSandbox;",
                   kNoWellKnown,
                   0,
                   0},
        LabelsCase{"compose",
                   Labels(R"("com.docker.compose.project":"shop","com.docker.compose.service":"frontend",)"
                          R"("com.docker.compose.version":"2.20")"),
                   {},
                   "com.docker.compose.project=shop;com.docker.compose.service=frontend;com.docker.compose.version="
                   "2.20;",
                   "||||0|shop|frontend",
                   0,
                   0},
        LabelsCase{"exactly_128", ManyLabels(128), {}, "128 labels a000..a127", kNoWellKnown, 0, 0},
        // The well-known labels sort after the 130 others and are dropped
        // from labels, yet fill their members.
        LabelsCase{"over_128_first_keys_kept_well_known_still_read",
                   ManyLabels(130, R"("io.kubernetes.pod.name":"p","com.docker.compose.project":"c")"),
                   {},
                   "128 labels a000..a127",
                   "p||||0|c|",
                   4,
                   0},
        LabelsCase{"byte_order_of_keys", Labels(R"("a":"1","B":"2","_":"3","\u00e9":"4","A":"5")"), Limits(3, 1024),
                   "A=5;B=2;_=3;", kNoWellKnown, 2, 0},
        LabelsCase{"value_over_1024_cut",
                   Labels("\"v\":\"" + kLong1025 + "\",\"w\":\"" + kLong1024 + "\""),
                   {},
                   "v=<1024 bytes>;w=<1024 bytes>;",
                   kNoWellKnown,
                   0,
                   1},
        LabelsCase{"cut_keeps_a_two_byte_sequence_whole",
                   Labels("\"v\":\"" + std::string(1023, 'a') + "\u00e9bbb\""),
                   {},
                   "v=<1023 bytes>;",
                   kNoWellKnown,
                   0,
                   1},
        LabelsCase{"well_known_value_cut_too",
                   Labels("\"io.kubernetes.pod.name\":\"" + std::string(1100, 'p') + "\""),
                   {},
                   "io.kubernetes.pod.name=<1024 bytes>;",
                   "<1024 bytes>||||0||",
                   0,
                   1},
        LabelsCase{"small_bounds", Labels(R"("a":"hello","b":"x","c":"yes")"), Limits(2, 3), "a=hel;b=x;", kNoWellKnown,
                   1, 1},
        LabelsCase{"zero_bounds", Labels(kKubernetes + R"(,"io.kubernetes.docker.type":"podsandbox")"), Limits(0, 0),
                   "", "||||1||", 5, 0},
        LabelsCase{"non_string_values_take_no_place", Labels(R"("a":1,"b":"x","c":"y")"), Limits(1, 1024), "b=x;",
                   kNoWellKnown, 1, 0}),
    [](const ::testing::TestParamInfo<LabelsCase>& param) { return std::string(param.param.name); });

struct CutCase {
    const char* name;
    std::string value;
    // A bound in bytes, not characters. Zero is allowed and empties the text.
    std::size_t maxBytes;
    std::string expected;
    // What the function returns: true when it shortened the text, false when the text already
    // fitted.
    bool cut;
};

class CutLabelValueTable : public ::testing::TestWithParam<CutCase> {};

// Checks the cut by itself, without a document, so the bounds can be a few bytes and the expected
// texts written out.
TEST_P(CutLabelValueTable, NeverSplitsAWellFormedSequence)
{
    const CutCase& c = GetParam();
    // The function shortens its argument in place, and the parameter is const, so it works on a
    // copy.
    std::string value = c.value;
    EXPECT_EQ(DockerUtil::CutLabelValue(value, c.maxBytes), c.cut);
    EXPECT_EQ(value, c.expected);
}

// "abc" and C3 A9 make 5 bytes; cutting at 4 would leave the lone lead byte C3, so the cut moves
// back to 3. The four-byte character after "a" is given up whole when the cut falls after its
// third byte. Moving back applies just to a sequence that the cut would split: after "abc" the
// stray 80 bytes have no lead byte, so the cut stays at 4, and in "a C3 80 80" cut at 3 the
// complete pair before the cut is kept. The text with a zero byte needs an explicit length, as a
// plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, CutLabelValueTable,
    ::testing::Values(CutCase{"shorter", "abc", 4, "abc", false}, CutCase{"exact", "abcd", 4, "abcd", false},
                      CutCase{"ascii", "abcde", 4, "abcd", true}, CutCase{"to_nothing", "abc", 0, "", true},
                      CutCase{"two_byte_split", "abc\xC3\xA9", 4, "abc", true},
                      CutCase{"two_byte_before_the_cut", "abcd\xC3\xA9", 4, "abcd", true},
                      CutCase{"three_byte_after_its_lead", "ab\xE2\x82\xAC", 3, "ab", true},
                      CutCase{"three_byte_after_its_second", "ab\xE2\x82\xAC", 4, "ab", true},
                      CutCase{"four_byte_after_its_third", "a\xF0\x9F\x90\xB3z", 4, "a", true},
                      CutCase{"four_byte_at_start", "\xF0\x9F\x90\xB3", 3, "", true},
                      CutCase{"stray_continuation_cut_where_it_falls", "abc\x80\x80", 4, "abc\x80", true},
                      CutCase{"complete_sequence_then_stray", "a\xC3\x80\x80", 3, "a\xC3\x80", true},
                      CutCase{"embedded_nul", std::string("a\0bc", 4), 2, std::string("a\0", 2), true}),
    [](const ::testing::TestParamInfo<CutCase>& param) { return std::string(param.param.name); });

// Bounds set on one thread while inspections on another read them: every
// inspection keeps within one of the bounds in force.
TEST(DockerUtilLabelLimits, BoundsSetWhileInspectionsRunAlwaysHold)
{
    // Starts from one of the two pairs that the thread sets, so an inspection that runs before the
    // thread's first change meets the same check. It is also declared before the thread, so the
    // old bounds return after the thread has ended.
    LabelLimitsGuard guard(Limits(3, 4));
    // Five labels, the first three with six bytes each, go over both pairs of bounds, so an
    // inspection has something to drop and to cut whichever pair it reads.
    const Json::Value document = Doc(Labels(R"("a":"123456","b":"123456","c":"123456","d":"1","e":"1")"));
    // Atomic because one thread writes it while the other reads it; a plain bool would be a data
    // race.
    std::atomic<bool> stop{false};
    std::thread setter([&stop] {
        for (int n = 0; !stop.load(); ++n) {
            // Even turns set two labels of three bytes, odd turns three labels of four bytes.
            DockerUtil::SetLabelLimits(n % 2 == 0 ? Limits(2, 3) : Limits(3, 4));
        }
    });
    // Failures are counted and checked once at the end. A fatal assertion inside the loop would
    // return while the thread is still joinable, and destroying such a thread ends the program.
    int outOfBounds = 0;
    for (int n = 0; n < 2000; ++n) {
        Engine::ContainerInfo info;
        DockerUtil::GetContainerLabels(document["Config"], info);
        // Two labels is what the smaller pair keeps and three what the larger keeps, so any other
        // number matches neither.
        bool within = info.labels.size() >= 2 && info.labels.size() <= 3;
        for (const auto& label : info.labels) {
            // Four bytes is the larger value bound, and values cut under the smaller pair are
            // shorter still.
            within = within && label.second.size() <= 4;
        }
        outOfBounds += within ? 0 : 1;
    }
    // Must come before join, since the thread's loop ends on nothing else and join would wait
    // forever.
    stop = true;
    setter.join();
    EXPECT_EQ(outOfBounds, 0);
}

// Reads the bounds in force without setting any, so it passes just as long as the tests that
// change them put them back.
TEST(DockerUtilLabelLimits, DefaultsAreTheDocumentedBounds)
{
    const LabelLimits limits = DockerUtil::GetLabelLimits();
    EXPECT_EQ(limits.maxLabels, 128u);
    EXPECT_EQ(limits.maxValueBytes, 1024u);
}

// ------------------------------------------------------------------ posture and state

struct PostureCase {
    const char* name;
    const char* document;
    // user|readonlyRootfs|capDrop|usernsMode|utsMode|cgroupnsMode|appArmorProfile|devices
    // |startedAt|restartCount|healthStatus
    const char* expected;
};

// Joins eleven values in the order given at PostureCase, those of the posture step first and those
// of the state step last. Flags print as 1 or 0, and lists keep their brackets when empty.
std::string PostureSummary(const Engine::ContainerInfo& i)
{
    return i.user + "|" + std::to_string(i.readonlyRootfs) + "|" + List(i.capDrop) + "|" + i.usernsMode + "|" +
           i.utsMode + "|" + i.cgroupnsMode + "|" + i.appArmorProfile + "|" + List(i.devices) + "|" + i.startedAt +
           "|" + std::to_string(i.restartCount) + "|" + i.healthStatus;
}

class PostureTable : public ::testing::TestWithParam<PostureCase> {};

// Runs the posture and state steps on one record, as both add to the same summary.
TEST_P(PostureTable, FillsPostureAndStateWithTheirFallbacks)
{
    const Json::Value document = Doc(GetParam().document);
    // The sections as the inspection passes them: the document's members
    // as they stand, whatever their type.
    const Json::Value& config = DockerUtil::MemberOrNull(document, "Config");
    Engine::ContainerInfo info;
    // The steps get sections of any type, such as a number for "State" or an array for
    // "HostConfig". Such input has to end in the fallback values and not in an exception.
    ASSERT_NO_THROW(
        DockerUtil::GetContainerPosture(document, config, DockerUtil::MemberOrNull(document, "HostConfig"), info));
    // The state step takes the document as well as its section, because "RestartCount" stands at
    // the top level while the start time and health stand under "State".
    ASSERT_NO_THROW(DockerUtil::GetContainerState(document, DockerUtil::MemberOrNull(document, "State"), info));
    EXPECT_EQ(PostureSummary(info), GetParam().expected);
}

// The summary of a record that nothing was filled into: empty texts, both lists empty, the flag
// and the restart count 0.
const char* const kFallbacks = "|0|[]|||||[]||0|";

INSTANTIATE_TEST_SUITE_P(
    Cases, PostureTable,
    ::testing::Values(
        PostureCase{"empty", "{}", kFallbacks}, PostureCase{"not_an_object", "[1]", kFallbacks},
        PostureCase{"engine_form",
                    R"({"Config":{"User":"1000:1000"},"AppArmorProfile":"docker-default","RestartCount":3,
                        "HostConfig":{"ReadonlyRootfs":true,"CapDrop":["CAP_NET_RAW","Mknod"],"UsernsMode":"host",
                                      "UTSMode":"host","CgroupnsMode":"private",
                                      "Devices":[{"PathOnHost":"/dev/null","PathInContainer":"/dev/n",
                                                  "CgroupPermissions":"rwm"},{"PathOnHost":"/dev/fuse"}]},
                        "State":{"StartedAt":"2026-12-24T12:49:24.472801245Z","Health":{"Status":"healthy"}}})",
                    "1000:1000|1|[cap_net_raw|mknod]|host|host|private|docker-default|[/dev/null|/dev/fuse]|2026-12-"
                    "24T12:49:24.472801245Z|3|healthy"},
        PostureCase{"devices_absent", R"({"HostConfig":{}})", kFallbacks},
        PostureCase{"devices_null", R"({"HostConfig":{"Devices":null,"CapDrop":null}})", kFallbacks},
        PostureCase{"devices_not_an_array", R"({"HostConfig":{"Devices":{"PathOnHost":"/dev/null"}}})", kFallbacks},
        PostureCase{"devices_odd_entries",
                    R"({"HostConfig":{"Devices":[5,null,"x",[1],{},{"PathOnHost":""},{"PathOnHost":{}},
                                                 {"PathInContainer":"/dev/x"},{"PathOnHost":"/dev/fuse"}]}})",
                    "|0|[]|||||[/dev/fuse]||0|"},
        PostureCase{"health_absent", R"({"State":{"StartedAt":"t","Status":"running"}})", "|0|[]|||||[]|t|0|"},
        PostureCase{"health_null", R"({"State":{"Health":null}})", kFallbacks},
        PostureCase{"health_not_an_object", R"({"State":{"Health":"healthy"}})", kFallbacks},
        PostureCase{"health_starting", R"({"State":{"Health":{"Status":"starting","FailingStreak":0}}})",
                    "|0|[]|||||[]||0|starting"},
        PostureCase{"odd_sections", R"({"Config":"x","HostConfig":[1],"State":5,"RestartCount":"3"})", kFallbacks},
        PostureCase{"odd_members",
                    R"({"Config":{"User":{}},"HostConfig":{"ReadonlyRootfs":"true","CapDrop":"NET_RAW",
                        "UTSMode":["host"]},"AppArmorProfile":null,"RestartCount":1.5})",
                    kFallbacks},
        PostureCase{"restart_count_beyond_int", R"({"RestartCount":4294967296})", kFallbacks},
        PostureCase{"restart_count_largest", R"({"RestartCount":2147483647})", "|0|[]|||||[]||2147483647|"}),
    [](const ::testing::TestParamInfo<PostureCase>& param) { return std::string(param.param.name); });

// ------------------------------------------------------------------ image digest

struct DigestCase {
    const char* name;
    const char* image;  // null: the image cannot be inspected
    // The digest expected in the record, empty when there is none. Both the full image step and
    // FillImageInfo must give it.
    const char* digest;
    const char* imageName;
    // What FillImageInfo returns. It follows the image's name and not its digest: an image with a
    // digest but no tag gives false, although the digest is still filled in.
    bool filled;
};

class DigestTable : public ::testing::TestWithParam<DigestCase> {};

// Checks the digest through the full image step, including how many requests it makes, and then
// through FillImageInfo alone on a second record.
TEST_P(DigestTable, FirstRepoDigestWithoutAnotherRequest)
{
    const DigestCase& c = GetParam();
    TestSupport::ScriptedDockerClient client;
    // Without an entry the client has no document to give for this id, which stands for an image
    // that cannot be inspected.
    if (c.image != nullptr) {
        client.images["sha256:img"] = Doc(c.image);
    }
    Json::Value container(Json::objectValue);
    container["Image"] = "sha256:img";
    Engine::ContainerInfo info;
    DockerUtil::GetContainerImageInfo(client, container, info);
    EXPECT_EQ(info.imageDigest, c.digest);
    EXPECT_EQ(info.imageName, c.imageName);
    // The number is the same in all rows, also when the image cannot be inspected, so reading the
    // digest costs no request of its own. It is checked before FillImageInfo uses the same client,
    // which keeps that call out of the count.
    EXPECT_EQ(client.imageRequests.size(), 2u);

    // A fresh record with just the image id set, so nothing filled by the first call can make the
    // second one look right.
    Engine::ContainerInfo scratch;
    scratch.imageId = "sha256:img";
    EXPECT_EQ(DockerUtil::FillImageInfo(client, scratch), c.filled);
    EXPECT_EQ(scratch.imageDigest, c.digest);
}

// Just the first element is looked at: with an object in front of "a@sha256:11" the digest stays
// empty, and the later string is not taken in its place. An empty, missing, null or mistyped list
// also gives no digest, and the name from the tag is unaffected by it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestTable,
    ::testing::Values(
        DigestCase{"several_digests",
                   R"({"Id":"sha256:img","RepoTags":["a:1"],"RepoDigests":["a@sha256:11","b@sha256:22"]})",
                   "a@sha256:11", "a:1", true},
        DigestCase{"none_as_after_import", R"({"Id":"sha256:img","RepoTags":["a:1"],"RepoDigests":[]})", "", "a:1",
                   true},
        DigestCase{"missing", R"({"Id":"sha256:img","RepoTags":["a:1"]})", "", "a:1", true},
        DigestCase{"null", R"({"Id":"sha256:img","RepoTags":["a:1"],"RepoDigests":null})", "", "a:1", true},
        DigestCase{"not_an_array", R"({"Id":"sha256:img","RepoTags":["a:1"],"RepoDigests":"a@sha256:11"})", "", "a:1",
                   true},
        DigestCase{"odd_element", R"({"Id":"sha256:img","RepoTags":["a:1"],"RepoDigests":[{"x":1},"a@sha256:11"]})", "",
                   "a:1", true},
        // Pulled by digest alone: no tag, yet a digest.
        DigestCase{"untagged_with_digest", R"({"Id":"sha256:img","RepoTags":[],"RepoDigests":["a@sha256:11"]})",
                   "a@sha256:11", "", false},
        DigestCase{"not_inspectable", nullptr, "", "", false}),
    [](const ::testing::TestParamInfo<DigestCase>& param) { return std::string(param.param.name); });

// ------------------------------------------------------------------ whole inspections

// The captured document of a container started with labels (a long one
// among them), a user, a read-only root, a dropped capability, a device, the
// host's UTS namespace and a health check.
TEST(DockerUtilRecord, CapturedPostureDocumentGivesEveryMember)
{
    // A complete engine document, so this test also covers how the steps work together on one
    // record, which the small documents above do not.
    const Json::Value document = TestSupport::DockerFixture("container-posture.json");
    const Json::Value image = TestSupport::DockerFixture("image-busybox.json");
    const std::string id = document["Id"].asString();
    TestSupport::ScriptedDockerClient client;
    client.containers[id] = document;
    // The test image was imported anew between the two captures; the image
    // document captured earlier answers for the container's image (and for
    // its own id, which the second image inspection asks for).
    client.images[document["Image"].asString()] = image;
    client.images[image["Id"].asString()] = image;
    // Taken before the inspection for the same reason as in the label table: the counter is shared
    // and may already be above zero.
    const std::uint64_t cutBefore = DockerUtil::LabelBoundCounts().valuesCut.load();

    Engine::ContainerInfo info;
    // Fatal, as comparing members makes no sense if the inspection itself reported failure.
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, id, info));

    // Members not set here keep their defaults, and the comparison covers what Dump prints of both
    // records. A newly mapped member that Dump shows therefore needs its expected value added
    // here.
    Engine::ContainerInfo want;
    want.running = true;
    want.containerId = id;
    want.name = "du-fixture-posture";
    want.path = "sleep";
    want.args = {"300"};
    want.imageCmd = {"/bin/sh"};
    want.storageDriver = "overlay2";
    // The id is the one in the image document, which differs from the container's "Image" in these
    // two captures. The record must end up with the image's own id.
    want.imageId = image["Id"].asString();
    want.imageName = "velmora-test/busybox:latest";
    want.networkMode = "default";
    want.ipcMode = "private";
    // The sandbox key, the root directory and the process id are particular to one run, so they
    // are read from the document and need no change when it is captured again.
    want.sandboxKey = document["NetworkSettings"]["SandboxKey"].asString();
    want.rootfs = document["GraphDriver"]["Data"]["MergedDir"].asString();
    want.mainPid = document["State"]["Pid"].asInt();
    // The value of "long" is 1023 "a", an "é" across bytes 1024 and 1025,
    // then 200 "b": the cut leaves the 1023 "a".
    want.labels = {{"com.docker.compose.project", "shop"},
                   {"com.docker.compose.service", "frontend"},
                   {"io.kubernetes.container.name", "web"},
                   {"io.kubernetes.docker.type", "podsandbox"},
                   {"io.kubernetes.pod.name", "web-7d4b9c"},
                   {"io.kubernetes.pod.namespace", "shop"},
                   {"io.kubernetes.pod.uid", "0f3c1d2e-5a6b-4c7d-8e9f-a0b1c2d3e4f5"},
                   {"long", std::string(1023, 'a')},
                   {"team", "payments"}};
    want.podName = "web-7d4b9c";
    want.podNamespace = "shop";
    want.podUid = "0f3c1d2e-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
    want.k8sContainerName = "web";
    want.isPodSandbox = true;
    want.composeProject = "shop";
    want.composeService = "frontend";
    want.imageDigest = "";  // the test image was made with docker import
    want.user = "1000:1000";
    want.readonlyRootfs = true;
    // The lower-cased form of the capability, as in the posture table.
    want.capDrop = {"cap_net_raw"};
    want.utsMode = "host";
    want.cgroupnsMode = "host";
    want.devices = {"/dev/null"};
    want.startedAt = "2026-12-24T12:49:24.472801245Z";
    want.healthStatus = "healthy";
    want.imageRef = "velmora-test/busybox:latest";
    want.hostname = "88df7d3896e5";
    // The third field, the IPv6 address, is empty: this network gave the container an IPv4 address
    // alone.
    want.networks = {{"bridge", "172.17.0.2", "", "02:42:ac:11:00:02"}};
    want.createdAt = "2026-12-24T12:49:24.228299271Z";
    // The engine's zero time, which it reports for a container that has not finished yet. The
    // record keeps it as it stands and does not turn it into an empty text.
    want.finishedAt = "0001-01-01T00:00:00Z";
    want.status = "running";
    want.deviceMappings = {{"/dev/null", "/dev/null", "rwm"}};
    // Comparing the dumps as text makes a failure show both records in full.
    EXPECT_EQ(Dump(info), Dump(want));
    // Just the value of "long" goes over the bound, so exactly one cut may be counted.
    EXPECT_EQ(DockerUtil::LabelBoundCounts().valuesCut.load() - cutBefore, 1u);
    // Three requests as before: the digest comes from a document already
    // fetched.
    EXPECT_EQ(client.imageRequests.size(), 2u);
}

// Puts a marker value into the environment, runs a whole inspection and searches the record and
// the log for it. Environment variables often carry passwords, so a change that starts to keep or
// print them has to fail here.
TEST(DockerUtilRecord, EnvironmentIsNeitherKeptNorLogged)
{
    // An invented text that occurs nowhere else in the document, so finding it can mean just one
    // thing: an environment value got through.
    const char* const secret = "hunter2-s3cr3t";
    Json::Value document = Doc(R"({"Name":"/web","Config":{"User":"app","Labels":{"team":"a"},"Env":[]}})");
    // Two variables with different names share the value, so leaving out one name that looks like
    // a password would not be enough to pass.
    document["Config"]["Env"].append(std::string("DB_PASSWORD=") + secret);
    document["Config"]["Env"].append(std::string("TOKEN=") + secret);
    TestSupport::ScriptedDockerClient client;
    client.containers["c1"] = document;
    // Opened before the inspection and at debug level, so that detailed messages are captured as
    // well as warnings and errors.
    TestSupport::LogCapture capture("container_module", Poco::Message::PRIO_DEBUG);

    Engine::ContainerInfo info;
    // The client has no image document here, and the inspection must still succeed; otherwise the
    // checks below would look at an unfinished record.
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, "c1", info));
    // The user and the label come from the same "Config" section as the environment. Finding them
    // shows that the section was read, so the missing marker is not just the result of an empty
    // record.
    EXPECT_EQ(info.user, "app");
    EXPECT_EQ(info.labels.size(), 1u);
    // The dump is added to the message so that a failure shows which member holds the value.
    EXPECT_EQ(Dump(info).find(secret), std::string::npos) << Dump(info);
    EXPECT_EQ(capture.Count(secret), 0);
}

}  // namespace
