// The settings store shared by the dialog and the command line: an INI file
// that keeps whatever else it holds when one value is written.
#include <string>
#include <vector>

#include "IniSettings.h"
#include "RecordingUi.h"

namespace vlx::test {
namespace {

TEST(IniSettings, LastFolderRoundTripsAnyText)
{
    ScratchDir dir;
    CIniSettings ini(dir / "ZUTools.conf");
    const std::string values[] = {
        "/home/user/data/",
        "C:\\data\\",
        "\\\\server\\share\\db",
        "/home/a folder with spaces/",
        " leading and trailing ",
        "say \"hi\"",
        "\"",
        "\\",
        "a;b,c=d#e",
        "[Settings]",
        "tab\there",
        "",
    };
    for (const std::string& v : values) {
        SCOPED_TRACE("[" + v + "]");
        ini.WriteString("Settings", "LastFolder", v);
        EXPECT_EQ(ini.ReadString("Settings", "LastFolder", "absent"), v);
        EXPECT_EQ(CIniSettings(dir / "ZUTools.conf").ReadString("Settings", "LastFolder", "absent"), v)
            << "a fresh store reads it back";
    }
    const std::string text = ReadText(dir / "ZUTools.conf");
    size_t entries = 0;
    for (size_t p = text.find("LastFolder="); p != std::string::npos; p = text.find("LastFolder=", p + 1))
        ++entries;
    EXPECT_EQ(entries, 1u) << text;
}

TEST(IniSettings, WritingKeepsOtherKeysAndSections)
{
    ScratchDir dir;
    WriteBytes(dir / "ZUTools.conf", {});
    {
        const std::string text = "[General]\nLastFolder=elsewhere\nOther=1\n\n[Settings]\nInternalMode=1\n"
                                 "Colour=blue\n\n[Later]\nKey=value\n";
        WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
    }
    CIniSettings ini(dir / "ZUTools.conf");
    ini.WriteString("Settings", "LastFolder", "C:\\data\\");
    ini.WriteString("Settings", "LastFolder", "/data/");
    ini.WriteString("Extra", "Name", "x");

    EXPECT_EQ(ini.ReadString("Settings", "LastFolder", ""), "/data/");
    EXPECT_EQ(ini.ReadInt("Settings", "InternalMode", 0), 1);
    EXPECT_EQ(ini.ReadString("Settings", "Colour", ""), "blue");
    EXPECT_EQ(ini.ReadString("General", "LastFolder", ""), "elsewhere");
    EXPECT_EQ(ini.ReadInt("General", "Other", 0), 1);
    EXPECT_EQ(ini.ReadString("Later", "Key", ""), "value");
    EXPECT_EQ(ini.ReadString("Extra", "Name", ""), "x");
    EXPECT_EQ(ini.ReadString("Later", "LastFolder", "none"), "none") << "keys belong to their section";
}

TEST(IniSettings, ReadIntFallsBackOnMissingOrMalformedValues)
{
    ScratchDir dir;
    struct Case {
        const char* line; // the InternalMode line in [Settings], or nullptr
        int expected;     // with the default -7
    };
    const Case cases[] = {
        {nullptr, -7}, {"InternalMode=", -7}, {"InternalMode=abc", -7}, {"InternalMode=0", 0}, {"InternalMode=1", 1}, {"InternalMode=-1", -1}, {"InternalMode = 3 ", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(absent)");
        std::string text = "[Settings]\n";
        if (c.line)
            text += std::string(c.line) + "\n";
        WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(CIniSettings(dir / "ZUTools.conf").ReadInt("Settings", "InternalMode", -7), c.expected);
    }
    EXPECT_EQ(CIniSettings(dir / "missing.conf").ReadInt("Settings", "InternalMode", -7), -7);
    EXPECT_EQ(CIniSettings(dir / "missing.conf").ReadString("Settings", "LastFolder", ""), "");
}

// The dialog's QSettings writes a value whose only special characters are
// backslashes without quotes, each backslash doubled; those came back doubled.
TEST(IniSettings, ReadsUnquotedBackslashEscapesAsTheDialogWritesThem)
{
    ScratchDir dir;
    // Lines exactly as QSettings writes them.
    const std::string text = "[Settings]\n"
                             "LastFolder=C:\\\\data\\\\\n"
                             "Quoted=\"C:\\\\data\\\\ say \\\"hi\\\" a;b\"\n"
                             "Spaced=/home/a b/\n";
    WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
    CIniSettings ini(dir / "ZUTools.conf");
    EXPECT_EQ(ini.ReadString("Settings", "LastFolder", ""), "C:\\data\\");
    EXPECT_EQ(ini.ReadString("Settings", "Quoted", ""), "C:\\data\\ say \"hi\" a;b");
    EXPECT_EQ(ini.ReadString("Settings", "Spaced", ""), "/home/a b/");
}

// A value beyond the int range used to come back cut to its low 32 bits
// (99999999999999 read as 276447231).
TEST(IniSettings, ReadIntOutOfRangeGivesTheDefaultNotATruncatedValue)
{
    ScratchDir dir;
    for (const char* v : {"99999999999999", "-99999999999999", "2147483648", "-2147483649"}) {
        SCOPED_TRACE(v);
        const std::string text = std::string("[Settings]\nInternalMode=") + v + "\n";
        WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(CIniSettings(dir / "ZUTools.conf").ReadInt("Settings", "InternalMode", -7), -7);
    }
    for (const char* v : {"2147483647", "-2147483648"}) {
        const std::string text = std::string("[Settings]\nInternalMode=") + v + "\n";
        WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(CIniSettings(dir / "ZUTools.conf").ReadInt("Settings", "InternalMode", -7), std::stoi(v));
    }
}

TEST(IniSettings, DefaultStoreFollowsXdgConfigHome)
{
    ScratchDir dir;
    ScopedEnv env("XDG_CONFIG_HOME", dir.path());
    EXPECT_EQ(CIniSettings::DefaultPath(), dir.path() + "/Quintafy/Vellorix/3/ZUTools.conf");
    CIniSettings ini;
    ini.WriteString("Settings", "LastFolder", "/x/");
    EXPECT_TRUE(Exists(dir.path() + "/Quintafy/Vellorix/3/ZUTools.conf")) << "folders made on first write";
}

} // namespace
} // namespace vlx::test
