// The settings file of --config: which extensions load, and that the keys of
// every type match in their exact case (an .ini file's too).

#include "ConfigFile.h"

#include <map>
#include <string>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "support/TempTree.h"

namespace {

// Writes each table row to a file in a temporary folder, loads it through Agent::ConfigFile and
// compares the keys, or expects a Poco::Exception where the row must not load. The file name
// matters as much as the content, since the type is chosen by its extension. A row's name becomes
// part of the test's name, so it must be unique and plain letters or digits.
struct FileCase {
    const char* name;
    const char* file;
    const char* content;
    bool loads;
    // Keys as asked (exact case) and the value each must have; "" for a key
    // that must be absent.
    std::map<std::string, std::string> keys;
};

class ConfigFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFileTest, LoadsTheKnownTypesWithKeysInTheirExactCase)
{
    const FileCase& c = GetParam();
    const TestSupport::TempTree folder("config_file");
    folder.File(c.file, c.content);
    if (!c.loads) {
        EXPECT_THROW(Agent::ConfigFile::Load(folder.Path(c.file)), Poco::Exception);
        return;
    }
    const auto config = Agent::ConfigFile::Load(folder.Path(c.file));
    for (const auto& key : c.keys) {
        SCOPED_TRACE(key.first);
        // Presence is checked for both sorts of key, the value only for those that must exist,
        // because getString throws for a missing key.
        EXPECT_EQ(config->has(key.first), !key.second.empty());
        if (!key.second.empty()) {
            EXPECT_EQ(config->getString(key.first), key.second);
        }
    }
}

// "Mod" and "mod" stay two sections, and "  key=4  " loses its outer blanks. Only the first "=" of
// a line splits it, so "k = w = x" gives "w = x".
INSTANTIATE_TEST_SUITE_P(
    Types, ConfigFileTest,
    ::testing::Values(
        FileCase{"Properties", "a.properties", "m.Key = 1\n", true, {{"m.Key", "1"}, {"m.key", ""}}},
        FileCase{"Xml", "a.xml", "<config><m><Key>2</Key></m></config>", true, {{"m.Key", "2"}, {"m.key", ""}}},
        FileCase{"IniKeepsTheCaseOfSectionsAndKeys",
                 "a.ini",
                 "; comment\n[Mod]\nKey = 3\n[mod]\n  key=4  \n",
                 true,
                 {{"Mod.Key", "3"}, {"mod.key", "4"}, {"mod.Key", ""}, {"MOD.KEY", ""}}},
        FileCase{"IniLaterLineWins", "a.ini", "[m]\nk = 1\nk = 2\n", true, {{"m.k", "2"}}},
        FileCase{
            "IniKeysBeforeAnySection", "a.ini", "top = v\n[s]\nk = w = x\n", true, {{"top", "v"}, {"s.k", "w = x"}}},
        FileCase{"Json", "a.json", "{\"m\": {\"k\": 1}}", false, {}},
        FileCase{"UpperCaseExtension", "a.INI", "[m]\nk = 1\n", false, {}},
        FileCase{"Conf", "a.conf", "k = 1\n", false, {}}, FileCase{"NoExtension", "settings", "k = 1\n", false, {}},
        FileCase{"MalformedXml", "a.xml", "<config><a>1</config>", false, {}}),
    [](const ::testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

TEST(ConfigFileMissingTest, AMissingFileOrAFolderDoesNotLoad)
{
    const TestSupport::TempTree folder("config_file_missing");
    // The folder carries an extension that does load, so the failure comes from its being a folder
    // and not from its name.
    folder.Dir("folder.properties");
    EXPECT_THROW(Agent::ConfigFile::Load(folder.Path("absent.properties")), Poco::Exception);
    EXPECT_THROW(Agent::ConfigFile::Load(folder.Path("folder.properties")), Poco::Exception);
}

}  // namespace
