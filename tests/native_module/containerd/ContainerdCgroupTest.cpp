/*
 * Checks how cgroup paths, and whole cgroup files, are turned into a container candidate. Two
 * tables drive the tests: one feeds single paths to ParseCgroupPath and compares every field of
 * PathCase, the other feeds file texts to ParseCgroup and compares only form and id. Rows that
 * must not match expect CgroupForm::None with empty strings, so a parser that leaves half a result
 * behind fails too.
 */
#include "ContainerdCgroup.h"

#include <string>

#include <gtest/gtest.h>

#include "support/PrivateContainerd.h"

namespace {

using ContainerdCgroup::CgroupForm;
using ContainerdCgroup::ParseCgroup;
using ContainerdCgroup::ParseCgroupPath;

// Written with dashes, as the parser must return it. The systemd rows spell the same uid with
// underscores in the slice name and still expect this form.
const std::string kUid = "6b1f0c2e-3d4a-4b5c-9d6e-7f8091a2b3c4";
// Parentheses are needed: std::string{64, 'a'} would be the two characters "@a", not 64 times 'a'.
const std::string kHex = std::string(64, 'a');

// One row: the input path and what must come out of it. The name becomes part of the test's name,
// so it must be unique in its table and hold only letters, digits and underscores.
struct PathCase {
    const char* name;
    std::string path;
    CgroupForm form;
    std::string id;
    // Filled only for the Namespaced form; the Kubepods and Scope rows expect it empty.
    std::string ns;
    std::string podUid;
};

class CgroupPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(CgroupPathTest, NamesTheCandidate)
{
    const PathCase& c = GetParam();
    const ContainerdCgroup::CgroupMatch match = ParseCgroupPath(c.path);
    // EXPECT rather than ASSERT, so one run shows every field that differs.
    EXPECT_EQ(c.form, match.form);
    EXPECT_EQ(c.id, match.id);
    EXPECT_EQ(c.ns, match.ns);
    EXPECT_EQ(c.podUid, match.podUid);
}

// "/k8s.io/web" reads as namespace and id, yet "/system.slice/cron.service", also two segments,
// must give None. A kubepods path needs a pod segment with a container below it; the QoS segment
// may be absent but not unknown, and the whole may sit under other segments. A scope's id stands
// between "cri-containerd-" and ".scope". Ids of 76 characters pass and 77 fail; the passing limit
// row stands last, among the rejected ones.
INSTANTIATE_TEST_SUITE_P(
    Forms, CgroupPathTest,
    ::testing::Values(
        PathCase{"Namespaced", "/k8s.io/web", CgroupForm::Namespaced, "web", "k8s.io", ""},
        PathCase{"NamespacedHexId", "/default/" + kHex, CgroupForm::Namespaced, kHex, "default", ""},
        PathCase{"NamespacedTrailingSlash", "/k8s.io/web/", CgroupForm::Namespaced, "web", "k8s.io", ""},
        PathCase{"BestEffort", "/kubepods/besteffort/pod" + kUid + "/" + kHex, CgroupForm::Kubepods, kHex, "", kUid},
        PathCase{"Burstable", "/kubepods/burstable/pod" + kUid + "/app", CgroupForm::Kubepods, "app", "", kUid},
        PathCase{"GuaranteedHasNoQos", "/kubepods/pod" + kUid + "/app", CgroupForm::Kubepods, "app", "", kUid},
        PathCase{"KubepodsNested", "/docker/" + kHex + "/kubepods/besteffort/pod" + kUid + "/app", CgroupForm::Kubepods,
                 "app", "", kUid},
        PathCase{"SystemdScope",
                 "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod6b1f0c2e_3d4a_4b5c_9d6e_"
                 "7f8091a2b3c4.slice/cri-containerd-" +
                     kHex + ".scope",
                 CgroupForm::Scope, kHex, "", kUid},
        PathCase{
            "SystemdScopeGuaranteed",
            "/kubepods.slice/kubepods-pod6b1f0c2e_3d4a_4b5c_9d6e_7f8091a2b3c4.slice/cri-containerd-" + kHex + ".scope",
            CgroupForm::Scope, kHex, "", kUid},
        PathCase{"SystemdScopeWithoutPod", "/system.slice/cri-containerd-" + kHex + ".scope", CgroupForm::Scope, kHex,
                 "", ""},
        // Paths that only look like one of the forms.
        PathCase{"Root", "/", CgroupForm::None, "", "", ""},
        PathCase{"OneSegment", "/init.scope", CgroupForm::None, "", "", ""},
        PathCase{"SystemdService", "/system.slice/cron.service", CgroupForm::None, "", "", ""},
        PathCase{"UserSlice", "/user.slice/user-0.slice", CgroupForm::None, "", "", ""},
        PathCase{"ThreeLevels", "/a/b/c", CgroupForm::None, "", "", ""},
        PathCase{"KubepodsWithoutPod", "/kubepods/besteffort/app", CgroupForm::None, "", "", ""},
        PathCase{"PodWithoutKubepods", "/besteffort/pod" + kUid + "/app", CgroupForm::None, "", "", ""},
        PathCase{"KubepodsPodLevelOnly", "/kubepods/besteffort/pod" + kUid, CgroupForm::None, "", "", ""},
        PathCase{"KubepodsUnknownQos", "/kubepods/gold/pod" + kUid + "/app", CgroupForm::None, "", "", ""},
        PathCase{"ScopeOfDocker", "/system.slice/docker-" + kHex + ".scope", CgroupForm::None, "", "", ""},
        PathCase{"ScopeWithEmptyId", "/system.slice/cri-containerd-.scope", CgroupForm::None, "", "", ""},
        PathCase{"IdWithSlashEscape", "/k8s.io/..", CgroupForm::None, "", "", ""},
        PathCase{"IdStartingWithSeparator", "/k8s.io/-web", CgroupForm::None, "", "", ""},
        PathCase{"IdWithDoubleSeparator", "/k8s.io/we..b", CgroupForm::None, "", "", ""},
        PathCase{"IdTooLong", "/k8s.io/" + std::string(77, 'a'), CgroupForm::None, "", "", ""},
        PathCase{"IdAtLengthLimit", "/k8s.io/" + std::string(76, 'a'), CgroupForm::Namespaced, std::string(76, 'a'),
                 "k8s.io", ""}),
    [](const ::testing::TestParamInfo<PathCase>& tested) { return tested.param.name; });

// The text is a whole cgroup file, with lines of the shape "0::/k8s.io/web": hierarchy,
// controllers, path.
struct TextCase {
    const char* name;
    std::string text;
    CgroupForm form;
    std::string id;
};

class CgroupTextTest : public ::testing::TestWithParam<TextCase> {};

// In HostLinesFirst the paths "/" and "/user.slice" have no form, so the third line decides and
// gives "web".
TEST_P(CgroupTextTest, TheFirstLineWithAFormDecides)
{
    const ContainerdCgroup::CgroupMatch match = ParseCgroup(GetParam().text);
    EXPECT_EQ(GetParam().form, match.form);
    EXPECT_EQ(GetParam().id, match.id);
}

// In PathWithColon the first line must be passed over, since "web" from the second is expected.
// The fixture files are read while the tests are being registered, before the first one runs.
INSTANTIATE_TEST_SUITE_P(
    Files, CgroupTextTest,
    ::testing::Values(TextCase{"CapturedKubepods", TestSupport::ContainerdFixture("cgroup-kubepods.txt"),
                               CgroupForm::Kubepods, "cd-fixture-app"},
                      TextCase{"CapturedNamespaced", TestSupport::ContainerdFixture("cgroup-namespaced.txt"),
                               CgroupForm::Namespaced, "cd-fixture-privileged"},
                      TextCase{"UnifiedOnly", "0::/k8s.io/web\n", CgroupForm::Namespaced, "web"},
                      TextCase{"HostLinesFirst", "12:cpu:/\n11:memory:/user.slice\n0::/k8s.io/web\n",
                               CgroupForm::Namespaced, "web"},
                      TextCase{"PathWithColon", "0::/k8s.io/a:b\n1:cpu:/k8s.io/web\n", CgroupForm::Namespaced, "web"},
                      TextCase{"NoLastNewline", "0::/k8s.io/web", CgroupForm::Namespaced, "web"},
                      TextCase{"HostProcess", "12:cpu:/\n0::/init.scope\n", CgroupForm::None, ""},
                      TextCase{"Garbage", "no colons here\n::\n\n", CgroupForm::None, ""},
                      TextCase{"Empty", "", CgroupForm::None, ""}),
    [](const ::testing::TestParamInfo<TextCase>& tested) { return tested.param.name; });

}  // namespace
