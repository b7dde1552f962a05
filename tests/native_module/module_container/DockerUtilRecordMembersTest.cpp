// The record members read beside labels and posture (image reference,
// networks, times and exit state, resources, mount details, tmpfs mounts,
// device mappings, bound addresses) and the security options' case rule:
// each from small documents for what is missing, oddly typed or over its
// bound, through the module's own mapping.
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "DockerUtil.h"
#include "support/Fixtures.h"
#include "support/RecordDump.h"

namespace {

using TestSupport::List;

// Binding the helper by reference gives the tables a short name for it, so a row's JSON text
// becomes a value with Doc(text).
const auto& Doc = TestSupport::TestJson;

// Runs the whole mapping on a document already in memory, so no Docker client takes part. The id
// "c1" is a fixed argument that the summaries below do not print. An exception from the mapping
// passes through to the caller, which MemberTable relies on.
Engine::ContainerInfo Map(const Json::Value& document)
{
    // A new record for each call means that a member the mapping leaves alone shows its default,
    // which is what the rows for missing input compare against.
    Engine::ContainerInfo info;
    DockerUtil::MapContainerDocument(document, "c1", info);
    return info;
}

// ------------------------------------------------------------------ security options

struct SecurityOptCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique in the table and hold just letters, digits and underscores.
    const char* name;
    // JSON text of the HostConfig section by itself, not of a whole inspect document.
    const char* hostConfig;
    const char* expected;  // List(securityOpt)
};

class SecurityOptTable : public ::testing::TestWithParam<SecurityOptCase> {};

// Calls the HostConfig step directly, without Map, so a failure here points at that step and not
// at the mapping around it.
TEST_P(SecurityOptTable, LowerCasesTheNameAndKeepsTheValue)
{
    Engine::ContainerInfo info;
    DockerUtil::GetContainerHostConfig(Doc(GetParam().hostConfig), info);
    EXPECT_EQ(List(info.securityOpt), GetParam().expected);
}

// The name ends at the first "=" or ":", and just that part is lower-cased.
// "LABEL=type:Container_T" gives "label=type:Container_T": the "=" comes first, so the later ":"
// belongs to the value. Lowering touches ASCII letters alone, so the two bytes C3 89 stay while
// the X after them becomes x. Elements that are not strings keep their place as empty texts: null,
// an object and an array before "Ok=Y" give three empty entries, hence "[|||ok=Y]". A value that
// is not an array gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityOptTable,
    ::testing::Values(
        SecurityOptCase{"seccomp_profile_keeps_its_case",
                        R"({"SecurityOpt":["Seccomp={\"defaultAction\":\"SCMP_ACT_ALLOW\",\"names\":[\"Chmod\"]}"]})",
                        R"([seccomp={"defaultAction":"SCMP_ACT_ALLOW","names":["Chmod"]}])"},
        SecurityOptCase{"selinux_label_kept_whole", R"({"SecurityOpt":["LABEL=type:Container_T","label=level:s0:C1"]})",
                        "[label=type:Container_T|label=level:s0:C1]"},
        // The older form separates name and value with ":".
        SecurityOptCase{"colon_separator", R"({"SecurityOpt":["Label:Disable","AppArmor:Docker-Default"]})",
                        "[label:Disable|apparmor:Docker-Default]"},
        SecurityOptCase{"name_alone", R"({"SecurityOpt":["NO-NEW-PRIVILEGES"]})", "[no-new-privileges]"},
        SecurityOptCase{"empty_name", R"({"SecurityOpt":["=Value",""]})", "[=Value|]"},
        SecurityOptCase{"non_ascii_name_untouched", "{\"SecurityOpt\":[\"\xC3\x89X=\xC3\x89\"]}",
                        "[\xC3\x89x=\xC3\x89]"},
        SecurityOptCase{"odd_elements", R"({"SecurityOpt":[null,{"a":1},["B"],"Ok=Y"]})", "[|||ok=Y]"},
        SecurityOptCase{"not_an_array", R"({"SecurityOpt":"Label=X"})", "[]"},
        SecurityOptCase{"missing", R"({})", "[]"}),
    [](const ::testing::TestParamInfo<SecurityOptCase>& param) { return std::string(param.param.name); });

// ------------------------------------------------------------------ members from whole documents

std::string Ports(const Engine::ContainerInfo& i)
{
    // Writes one group per bound address, so a port published on two addresses shows up twice. The
    // order is the record's own and is part of what the rows check.
    std::string out;
    for (const auto& p : i.ports) {
        // The container port comes before the host port. A port that is exposed but not published
        // has host port -1, as "90/tcp":null shows with "(90,-1,tcp,)".
        out += "(" + std::to_string(p.containerPort) + "," + std::to_string(p.hostPort) + "," + p.protocol + "," +
               p.hostIp + ")";
    }
    return out;
}

std::string Networks(const Engine::ContainerInfo& i)
{
    // The hostname comes first and its "|" is written even when there are no networks, so an empty
    // record reads "|" and not as an empty text.
    std::string out = i.hostname + "|";
    for (const auto& n : i.networks) {
        // The fields run name, IPv4 address, IPv6 address, MAC address. An entry with nothing but
        // a name therefore reads "(a,,,)".
        out += "(" + n.name + "," + n.ipAddress + "," + n.ipv6Address + "," + n.macAddress + ")";
    }
    return out;
}

std::string State(const Engine::ContainerInfo& i)
{
    // std::to_string turns the flag into 1 or 0, so an OOM kill with exit code 137 reads "|137|1|"
    // in the middle of the text.
    return i.createdAt + "|" + i.finishedAt + "|" + std::to_string(i.exitCode) + "|" + std::to_string(i.oomKilled) +
           "|" + i.status;
}

std::string Resources(const Engine::ContainerInfo& i)
{
    // Seven values in a fixed order, with the cpuset as the one text among the numbers. When it is
    // empty two bars meet, as in "0|0|0|0|0||0".
    return std::to_string(i.memoryLimit) + "|" + std::to_string(i.memorySwapLimit) + "|" + std::to_string(i.cpuShares) +
           "|" + std::to_string(i.cpuQuota) + "|" + std::to_string(i.cpuPeriod) + "|" + i.cpusetCpus + "|" +
           std::to_string(i.pidsLimit);
}

std::string Mounts(const Engine::ContainerInfo& i)
{
    // Ordinary mounts stand before the "|" and tmpfs mounts after it, so a row shows which of the
    // two lists an entry went to.
    std::string out;
    for (const auto& m : i.mounts) {
        out += "(" + m.source + "," + m.destination + "," + m.type + "," + m.name + "," + m.propagation + ")";
    }
    out += "|";
    for (const auto& t : i.tmpfsMounts) {
        // Options may hold commas themselves: "(/run,rw,noexec,size=64k)" is the destination /run
        // with the options "rw,noexec,size=64k".
        out += "(" + t.destination + "," + t.options + ")";
    }
    return out;
}

std::string Devices(const Engine::ContainerInfo& i)
{
    // Prints two views of the same input: the plain host paths, then the full mappings. Having
    // both in one text shows that an entry without a host path is absent from both.
    std::string out = List(i.devices) + "|";
    for (const auto& d : i.deviceMappings) {
        out += "(" + d.pathOnHost + "," + d.pathInContainer + "," + d.permissions + ")";
    }
    return out;
}

std::string ImageRef(const Engine::ContainerInfo& i)
{
    // A function for a single member, because MemberCase takes its summary as a function pointer
    // of this signature.
    return i.imageRef;
}

// One row pairs a whole inspect document with the summary function for the members it is about, so
// a row says nothing about the rest of the record.
struct MemberCase {
    const char* name;
    const char* document;
    // Picks the part of the record to compare. It must be a plain function, or a lambda without
    // captures, to convert to this pointer type.
    std::string (*summary)(const Engine::ContainerInfo&);
    const char* expected;
};

class MemberTable : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberTable, MapsTheMemberWithItsFallbacks)
{
    Engine::ContainerInfo info;
    // Reading a JSON value as the wrong type can throw in jsoncpp, so the odd rows first demand
    // that nothing escapes. The record is declared before the macro because the assignment happens
    // inside the macro's own block.
    ASSERT_NO_THROW(info = Map(Doc(GetParam().document)));
    EXPECT_EQ(GetParam().summary(info), GetParam().expected);
}

// Numbers become text where text is expected (HostIp 7 gives "7"), while text never becomes a
// number (ExitCode "1" gives 0). Fractions, booleans and values beyond the integer type give 0
// too, but 8589934592 bytes of memory fits and is kept. Networks come in key order, alpha before
// zeta. A mount without a source is left out unless it is a tmpfs with a destination, and tmpfs
// entries from "Mounts" come before those from "Tmpfs". A device needs its host path; its other
// two fields may be empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemberTable,
    ::testing::Values(
        // -p 8080:80, -p 127.0.0.1:8081:81, -p [::1]:8082:82, and a binding
        // the engine lists for both address families.
        MemberCase{
            "ports_bound_addresses",
            R"({"NetworkSettings":{"Ports":{
                       "80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}],
                       "81/tcp":[{"HostIp":"127.0.0.1","HostPort":"8081"}],
                       "82/tcp":[{"HostIp":"::1","HostPort":"8082"}],
                       "83/udp":[{"HostIp":"0.0.0.0","HostPort":"8083"},{"HostIp":"::","HostPort":"8083"}]}}})",
            Ports,
            "(80,8080,tcp,0.0.0.0)(81,8081,tcp,127.0.0.1)(82,8082,tcp,::1)(83,8083,udp,0.0.0.0)(83,8083,udp,::)"},
        MemberCase{"ports_address_missing_or_odd",
                   R"({"NetworkSettings":{"Ports":{"80/tcp":[{"HostPort":"1"},{"HostIp":7,"HostPort":"2"},
                       {"HostIp":{"a":1},"HostPort":"3"}],"90/tcp":null}}})",
                   Ports, "(80,1,tcp,)(80,2,tcp,7)(80,3,tcp,)(90,-1,tcp,)"},
        MemberCase{"networks_in_name_order",
                   R"({"Config":{"Hostname":"Web-1"},"NetworkSettings":{"Networks":{
                       "zeta":{"IPAddress":"10.0.1.2","GlobalIPv6Address":"fd00::2","MacAddress":"02:42:0a:00:01:02"},
                       "alpha":{"IPAddress":"","GlobalIPv6Address":"","MacAddress":""}}}})",
                   Networks, "Web-1|(alpha,,,)(zeta,10.0.1.2,fd00::2,02:42:0a:00:01:02)"},
        MemberCase{
            "networks_odd_entries",
            R"({"Config":{"Hostname":5},"NetworkSettings":{"Networks":{"a":null,"b":[1],"c":{"IPAddress":[1]}}}})",
            Networks, "5|(a,,,)(b,,,)(c,,,)"},
        MemberCase{"networks_not_an_object", R"({"Config":[],"NetworkSettings":{"Networks":["bridge"]}})", Networks,
                   "|"},
        MemberCase{"networks_missing", R"({})", Networks, "|"},
        MemberCase{"state_exited_oom",
                   R"({"Created":"2026-12-24T12:49:24.2Z","State":{"Status":"exited","ExitCode":137,"OOMKilled":true,
                       "FinishedAt":"2026-12-24T12:50:00Z"}})",
                   State, "2026-12-24T12:49:24.2Z|2026-12-24T12:50:00Z|137|1|exited"},
        MemberCase{"state_odd_types",
                   R"({"Created":1,"State":{"Status":["x"],"ExitCode":"1","OOMKilled":"true","FinishedAt":null}})",
                   State, "1||0|0|"},
        MemberCase{"state_exit_code_beyond_int", R"({"State":{"ExitCode":4294967296,"OOMKilled":1}})", State, "||0|0|"},
        MemberCase{"state_missing", R"({"State":"running"})", State, "||0|0|"},
        MemberCase{"resources_set",
                   R"({"HostConfig":{"Memory":8589934592,"MemorySwap":-1,"CpuShares":512,"CpuQuota":50000,
                       "CpuPeriod":100000,"CpusetCpus":"0-3","PidsLimit":50}})",
                   Resources, "8589934592|-1|512|50000|100000|0-3|50"},
        MemberCase{"resources_engine_defaults",
                   R"({"HostConfig":{"Memory":0,"MemorySwap":0,"CpuShares":0,"CpuQuota":0,"CpuPeriod":0,
                       "CpusetCpus":"","PidsLimit":null}})",
                   Resources, "0|0|0|0|0||0"},
        MemberCase{"resources_odd_types",
                   R"({"HostConfig":{"Memory":"64m","MemorySwap":1.5,"CpuShares":true,"CpuQuota":[1],
                       "CpuPeriod":1e30,"CpusetCpus":3,"PidsLimit":{}}})",
                   Resources, "0|0|0|0|0|3|0"},
        MemberCase{"resources_host_config_not_an_object", R"({"HostConfig":[{"Memory":1}]})", Resources,
                   "0|0|0|0|0||0"},
        MemberCase{"mounts_types_and_tmpfs",
                   R"({"Mounts":[
                       {"Type":"bind","Source":"/h","Destination":"/c","Mode":"ro","RW":false,"Propagation":"rprivate"},
                       {"Type":"volume","Name":"data","Source":"/var/lib/docker/volumes/data/_data","Destination":"/d",
                        "Driver":"local","Mode":"z","RW":true,"Propagation":""},
                       {"Type":"tmpfs","Source":"","Destination":"/scratch","Mode":"","RW":true,"Propagation":""},
                       {"Type":"volume","Name":"pending","Source":"","Destination":"/p"}],
                       "HostConfig":{"Tmpfs":{"/run":"rw,noexec,size=64k","/tmp":""}}})",
                   Mounts,
                   "(/h,/c,bind,,rprivate)(/var/lib/docker/volumes/data/_data,/d,volume,data,)"
                   "|(/scratch,)(/run,rw,noexec,size=64k)(/tmp,)"},
        MemberCase{"mounts_odd_tmpfs",
                   R"({"Mounts":[{"Type":"tmpfs","Destination":""},{"Type":"tmpfs"},{"Type":5,"Destination":"/x"}],
                       "HostConfig":{"Tmpfs":{"/a":7,"/b":null,"/c":["ro"]}}})",
                   Mounts, "|(/a,7)(/b,)(/c,)"},
        MemberCase{"mounts_tmpfs_not_an_object", R"({"HostConfig":{"Tmpfs":["/run"]}})", Mounts, "|"},
        MemberCase{"devices_mapped",
                   R"({"HostConfig":{"Devices":[
                       {"PathOnHost":"/dev/null","PathInContainer":"/dev/mynull","CgroupPermissions":"r"},
                       {"PathOnHost":"/dev/zero"},{"PathInContainer":"/dev/x","CgroupPermissions":"rwm"},null]}})",
                   Devices, "[/dev/null|/dev/zero]|(/dev/null,/dev/mynull,r)(/dev/zero,,)"},
        MemberCase{"devices_not_an_array", R"({"HostConfig":{"Devices":{"PathOnHost":"/dev/null"}}})", Devices, "[]|"},
        MemberCase{"image_ref_tag", R"({"Image":"sha256:abc","Config":{"Image":"two:b"}})", ImageRef, "two:b"},
        MemberCase{"image_ref_digest", R"({"Config":{"Image":"busybox@sha256:0123"}})", ImageRef,
                   "busybox@sha256:0123"},
        MemberCase{"image_ref_missing", R"({"Image":"sha256:abc","Config":{}})", ImageRef, ""},
        MemberCase{"image_ref_not_a_string", R"({"Config":{"Image":["two:b"]}})", ImageRef, ""}),
    [](const ::testing::TestParamInfo<MemberCase>& param) { return std::string(param.param.name); });

// ------------------------------------------------------------------ bounds

// prefix followed by n in three digits.
std::string Numbered(const std::string& prefix, std::size_t n)
{
    // A 64-bit size has at most 20 digits, so 24 bytes hold the number and its terminating zero.
    char digits[24];
    // Zero padding makes the byte order of the names equal to their numeric order up to 999.
    // Without it "n10" would sort before "n2" and the test for the last kept entry would look at
    // the wrong name.
    std::snprintf(digits, sizeof digits, "%03zu", n);
    return prefix + digits;
}

// A document whose lists hold count entries each: networks n000, n001, ...,
// tmpfs mounts /t000, ..., devices /dev/d000, ...
Json::Value Crowded(std::size_t count)
{
    Json::Value document(Json::objectValue);
    // Assigning an empty object first means that a count of 0 still gives a present but empty
    // section. The reference stays valid while other members are added to the document, so the
    // loop can fill the lists through it.
    Json::Value& networks = document["NetworkSettings"]["Networks"] = Json::Value(Json::objectValue);
    Json::Value& tmpfs = document["HostConfig"]["Tmpfs"] = Json::Value(Json::objectValue);
    Json::Value& devices = document["HostConfig"]["Devices"] = Json::Value(Json::arrayValue);
    for (std::size_t n = 0; n < count; ++n) {
        networks[Numbered("n", n)]["IPAddress"] = "10.0.0.1";
        tmpfs[Numbered("/t", n)] = "";
        Json::Value device(Json::objectValue);
        device["PathOnHost"] = Numbered("/dev/d", n);
        // append stores a copy, so the next turn's new device does not touch the entries already
        // added.
        devices.append(device);
    }
    return document;
}

// Runs the crowded document at sizes around both bounds and checks how many entries are left and
// which ones they are.
TEST(DockerUtilRecordBounds, ListsKeepTheirFirstEntriesUpToTheBound)
{
    struct Case {
        std::size_t count;
        std::size_t networks;
        std::size_t tmpfs;
        std::size_t mappings;
    };
    // The sizes stand on either side of each bound: 32 and 33 for networks, 64 and 65 for tmpfs
    // mounts and device mappings. At 33 just the networks lose an entry; 500 shows that the bounds
    // hold far beyond them.
    const Case cases[] = {
        {0, 0, 0, 0}, {32, 32, 32, 32}, {33, 32, 33, 33}, {64, 32, 64, 64}, {65, 32, 64, 64}, {500, 32, 64, 64},
    };
    for (const Case& c : cases) {
        // Adds the count to a failure message, since the same checks run for several sizes.
        SCOPED_TRACE(c.count);
        const Engine::ContainerInfo info = Map(Crowded(c.count));
        // The size checks are fatal so that front() and back() below are reached just when the
        // lists have the expected length.
        ASSERT_EQ(info.networks.size(), c.networks);
        ASSERT_EQ(info.tmpfsMounts.size(), c.tmpfs);
        ASSERT_EQ(info.deviceMappings.size(), c.mappings);
        // devices (the host paths) keep every entry, as before.
        EXPECT_EQ(info.devices.size(), c.count);
        // With no entries, front() and back() on an empty list would be undefined behaviour.
        if (c.count > 0) {
            EXPECT_EQ(info.networks.front().name, "n000");
            // The last name shows that the first entries were kept and not some other set: for 33
            // networks it must be "n031", the 32nd in order.
            EXPECT_EQ(info.networks.back().name, Numbered("n", c.networks - 1));
            EXPECT_EQ(info.tmpfsMounts.back().destination, Numbered("/t", c.tmpfs - 1));
            EXPECT_EQ(info.deviceMappings.back().pathOnHost, Numbered("/dev/d", c.mappings - 1));
        }
    }
    // The numbers in the case table are written out, so these checks tell whoever changes a bound
    // that the table has to change with it.
    EXPECT_EQ(DockerUtil::kMaxNetworks, 32u);
    EXPECT_EQ(DockerUtil::kMaxTmpfsMounts, 64u);
    EXPECT_EQ(DockerUtil::kMaxDeviceMappings, 64u);
}

// Fills the text members with values that are at, just over or far over their bound, maps them in
// one go and compares what is left. The lengths are built from the module's constants, so the test
// follows when a bound moves.
TEST(DockerUtilRecordBounds, TextsAreCutOutsideUtf8Sequences)
{
    const std::size_t shortBound = DockerUtil::kMaxShortTextBytes;
    const std::size_t longBound = DockerUtil::kMaxLongTextBytes;
    // One byte short of the bound, then a two-byte character across it.
    const std::string acrossShort = std::string(shortBound - 1, 'h') + "\xC3\xA9" + "tail";
    // The same shape for the long bound, with 100000 more bytes behind it to cover input that is
    // far too large.
    const std::string acrossLong = std::string(longBound - 1, 'r') + "\xC3\xA9" + std::string(100000, 'x');
    Json::Value document(Json::objectValue);
    document["Config"]["Hostname"] = acrossShort;
    document["Config"]["Image"] = acrossLong;
    document["State"]["Status"] = std::string(shortBound, 's');
    // One byte over with ASCII text: the cut falls exactly at the bound, because there is no
    // sequence to step back from.
    document["Created"] = std::string(shortBound + 1, 'c');
    document["HostConfig"]["CpusetCpus"] = acrossShort;
    // Here the key is too long as well as the value. A tmpfs destination comes from a member name,
    // and names are bounded like values.
    document["HostConfig"]["Tmpfs"][std::string(longBound + 10, 'd')] = acrossLong;
    Json::Value device(Json::objectValue);
    device["PathOnHost"] = "/dev/null";
    device["PathInContainer"] = acrossLong;
    device["CgroupPermissions"] = acrossShort;
    document["HostConfig"]["Devices"].append(device);
    // The network's name is a key too, this time with the two-byte character lying across the
    // short bound.
    Json::Value& network = document["NetworkSettings"]["Networks"][acrossShort];
    network["MacAddress"] = std::string(shortBound + 5, 'm');
    // Indexing a null value with 0 turns it into an array with one element, so this makes the
    // binding list and its first entry in one step.
    Json::Value& binding = document["NetworkSettings"]["Ports"]["80/tcp"][0];
    binding["HostIp"] = acrossShort;
    binding["HostPort"] = "80";

    const Engine::ContainerInfo info = Map(document);
    // Both bytes of the split character go, not just the second, so what is left is one byte
    // shorter than the bound.
    const std::string cutShort(shortBound - 1, 'h');
    EXPECT_EQ(info.hostname, cutShort);
    EXPECT_EQ(info.imageRef, std::string(longBound - 1, 'r'));
    EXPECT_EQ(info.status, std::string(shortBound, 's'));  // at the bound: kept whole
    EXPECT_EQ(info.createdAt, std::string(shortBound, 'c'));
    EXPECT_EQ(info.cpusetCpus, cutShort);
    // Fatal, because the next lines index the first element. The same holds for the size checks
    // further down.
    ASSERT_EQ(info.tmpfsMounts.size(), 1u);
    // The key is plain ASCII, so it is cut at the bound itself, while its value below loses one
    // byte more to the split character.
    EXPECT_EQ(info.tmpfsMounts[0].destination, std::string(longBound, 'd'));
    EXPECT_EQ(info.tmpfsMounts[0].options, std::string(longBound - 1, 'r'));
    ASSERT_EQ(info.deviceMappings.size(), 1u);
    EXPECT_EQ(info.deviceMappings[0].pathInContainer, std::string(longBound - 1, 'r'));
    EXPECT_EQ(info.deviceMappings[0].permissions, cutShort);
    ASSERT_EQ(info.networks.size(), 1u);
    EXPECT_EQ(info.networks[0].name, cutShort);
    EXPECT_EQ(info.networks[0].macAddress, std::string(shortBound, 'm'));
    ASSERT_EQ(info.ports.size(), 1u);
    EXPECT_EQ(info.ports[0].hostIp, cutShort);
}

}  // namespace
