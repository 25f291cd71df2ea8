// The settings store shared by the dialog and the command line: an INI file
// that keeps whatever else it holds when one value is written.
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "IniSettings.h"
#include "RecordingUi.h"

namespace vlx::test {
namespace {

TEST(IniSettings, LastFolderRoundTripsAnyText)
{
    ScratchDir dir;
    CIniSettings ini(dir / "ZUTools.conf");
    // Several of these would be misread if written raw: outer spaces could be trimmed, a semicolon
    // could start a comment, "[Settings]" looks like a section header, and a lone quote or
    // backslash could swallow what follows. The empty text must count as a stored value, not as a
    // missing one.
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
        // The default "absent" is none of the values, so a lost entry cannot pass for a stored
        // empty text.
        EXPECT_EQ(ini.ReadString("Settings", "LastFolder", "absent"), v);
        // A second object has nothing in memory from the write, so this answer has to come from
        // the file.
        EXPECT_EQ(CIniSettings(dir / "ZUTools.conf").ReadString("Settings", "LastFolder", "absent"), v)
            << "a fresh store reads it back";
    }
    const std::string text = ReadText(dir / "ZUTools.conf");
    size_t entries = 0;
    // Twelve writes of the same key must leave one line, which shows that a write replaces the
    // entry and does not append another. None of the values contains the searched text, so the
    // count is of real entries.
    for (size_t p = text.find("LastFolder="); p != std::string::npos; p = text.find("LastFolder=", p + 1))
        ++entries;
    EXPECT_EQ(entries, 1u) << text;
}

TEST(IniSettings, WritingKeepsOtherKeysAndSections)
{
    ScratchDir dir;
    WriteBytes(dir / "ZUTools.conf", {});
    {
        // LastFolder stands in [General], ahead of a [Settings] that lacks it. A write that looked
        // for the key name without regard to the section would change the wrong line.
        const std::string text = "[General]\nLastFolder=elsewhere\nOther=1\n\n[Settings]\nInternalMode=1\n"
                                 "Colour=blue\n\n[Later]\nKey=value\n";
        WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
    }
    CIniSettings ini(dir / "ZUTools.conf");
    // The three writes take different paths: the first adds a key to an existing section, the
    // second replaces that entry, and the third needs a section that is not there yet.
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
    // Two other sections hold a LastFolder by now, yet a lookup in [Later] must still end with the
    // default.
    EXPECT_EQ(ini.ReadString("Later", "LastFolder", "none"), "none") << "keys belong to their section";
}

TEST(IniSettings, ReadIntFallsBackOnMissingOrMalformedValues)
{
    ScratchDir dir;
    struct Case {
        const char* line; // the InternalMode line in [Settings], or nullptr
        int expected;     // with the default -7
    };
    // The default -7 appears in no line, so falling back can be told from reading a 0. An empty
    // value and "abc" both count as malformed, while blanks around the key and the number are
    // ignored.
    const Case cases[] = {
        {nullptr, -7}, {"InternalMode=", -7}, {"InternalMode=abc", -7}, {"InternalMode=0", 0}, {"InternalMode=1", 1}, {"InternalMode=-1", -1}, {"InternalMode = 3 ", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(absent)");
        std::string text = "[Settings]\n";
        // Without a line the section header is still written, so this case is a missing key and
        // not a missing section.
        if (c.line)
            text += std::string(c.line) + "\n";
        WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(CIniSettings(dir / "ZUTools.conf").ReadInt("Settings", "InternalMode", -7), c.expected);
    }
    // A file that does not exist is no error: both readers hand back their default.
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
    // In the file each backslash is doubled, C:\\data\\, and the C++ literal doubles them once
    // more. Reading must halve them to C:\data\.
    EXPECT_EQ(ini.ReadString("Settings", "LastFolder", ""), "C:\\data\\");
    // Inside quotes the semicolon belongs to the value, and an escaped quote does not end it.
    EXPECT_EQ(ini.ReadString("Settings", "Quoted", ""), "C:\\data\\ say \"hi\" a;b");
    EXPECT_EQ(ini.ReadString("Settings", "Spaced", ""), "/home/a b/");
}

// A value beyond the int range used to come back cut to its low 32 bits
// (99999999999999 read as 276447231).
TEST(IniSettings, ReadIntOutOfRangeGivesTheDefaultNotATruncatedValue)
{
    ScratchDir dir;
    // The last two are one step beyond the limits of a 32-bit int, so a range check that is off by
    // one fails here.
    for (const char* v : {"99999999999999", "-99999999999999", "2147483648", "-2147483649"}) {
        SCOPED_TRACE(v);
        const std::string text = std::string("[Settings]\nInternalMode=") + v + "\n";
        WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(CIniSettings(dir / "ZUTools.conf").ReadInt("Settings", "InternalMode", -7), -7);
    }
    // The limits themselves are valid and must not be mistaken for overflow.
    for (const char* v : {"2147483647", "-2147483648"}) {
        const std::string text = std::string("[Settings]\nInternalMode=") + v + "\n";
        WriteBytes(dir / "ZUTools.conf", std::vector<uint8_t>(text.begin(), text.end()));
        EXPECT_EQ(CIniSettings(dir / "ZUTools.conf").ReadInt("Settings", "InternalMode", -7), std::stoi(v));
    }
}

TEST(IniSettings, DefaultStoreFollowsXdgConfigHome)
{
    ScratchDir dir;
    // Has to be in place before DefaultPath and the store without a path argument are used, since
    // both follow this variable.
    ScopedEnv env("XDG_CONFIG_HOME", dir.path());
    EXPECT_EQ(CIniSettings::DefaultPath(), dir.path() + "/Quintafy/Vellorix/3/ZUTools.conf");
    CIniSettings ini;
    // The scratch folder is empty at this point, so the write has to create the whole chain of
    // folders as well as the file.
    ini.WriteString("Settings", "LastFolder", "/x/");
    EXPECT_TRUE(Exists(dir.path() + "/Quintafy/Vellorix/3/ZUTools.conf")) << "folders made on first write";
}

// Whatever lies at the settings name that is no readable file of sensible
// size gives the defaults at once (a FIFO must not hang the tool) and is not
// replaced by a write.
TEST(IniSettings, AnUnreadableStoreGivesDefaultsAndIsNotRewritten)
{
    struct Case {
        const char* what;
        // Puts the obstacle at the settings path. The lambdas return nothing because ASSERT_EQ can
        // be used only in void functions; it leaves just the lambda, and the lstat check after the
        // call stops the test if nothing was created.
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }},
        {"directory", [](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0700)); }},
        {"oversized file",
         [](const std::string& p) {
             std::string text = "[Settings]\nInternalMode=1\nLastFolder=/x/\n";
             // Valid settings come first and the padding brings the file to one byte over the
             // limit. If the limit were not applied, InternalMode would read as 1 and not as the
             // default.
             text.resize(kMaxSettingsBytes + 1, ';');
             WriteBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir / "ZUTools.conf";
        c.make(path);
        struct stat before {};
        // lstat looks at the name without opening it, so the test itself cannot block on the FIFO.
        ASSERT_EQ(0, ::lstat(path.c_str(), &before));
        CIniSettings ini(path);
        EXPECT_EQ(ini.ReadInt("Settings", "InternalMode", -7), -7);
        EXPECT_EQ(ini.ReadString("Settings", "LastFolder", "none"), "none");
        ini.WriteString("Settings", "LastFolder", "/y/");
        struct stat after {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &after));
        // The mode includes the file type, so a regular file put in place of the FIFO or the
        // directory would show here.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
}

// Texts the tool never writes still read and update consistently: the value
// written is the value read, other keys keep theirs.
TEST(IniSettings, OddTextsUpdateConsistently)
{
    // Among these, [Settings] occurs twice with LastFolder in the second one, so Update must
    // change the entry that Find will read. "[Settings" without its bracket opens no section. The
    // last text has an explicit length because it contains a zero byte, at which a plain literal
    // would stop; it ends inside the open quote, without a newline.
    const std::string texts[] = {
        "",
        "no newline at the end=1",
        "[Settings]\r\nInternalMode=4\r\nLastFolder=old\r\n",
        "[Settings]\nInternalMode=4\n[Other]\nx=1\n[Settings]\nLastFolder=second\n",
        "LastFolder=outside any section\n[Settings]\nInternalMode=4\n",
        "[Settings\nLastFolder=not a section\n",
        "[Settings]\n=\n==\nLastFolder\nInternalMode=4\n",
        std::string("[Settings]\nInternalMode=4\0\nLastFolder=\"unterminated\n", 48),
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        std::string mode;
        // Taken before the update as the reference: InternalMode must afterwards be found or
        // missing just as it was, with the same text.
        const bool hasMode = ini::Find(t, "Settings", "InternalMode", mode);
        // The third value imitates a section header and an entry on a new line, so unescaped it
        // would break the file's structure. The last has its length given to keep the zero byte.
        for (const std::string& v : std::vector<std::string> {"/new/", "", "\"[x]\n=y\"", std::string("a\0b", 3)}) {
            const std::string u = ini::Update(t, "Settings", "LastFolder", v);
            std::string back, modeAfter;
            EXPECT_TRUE(ini::Find(u, "Settings", "LastFolder", back));
            EXPECT_EQ(back, v);
            EXPECT_EQ(ini::Find(u, "Settings", "InternalMode", modeAfter), hasMode);
            EXPECT_EQ(modeAfter, mode);
        }
    }
}

} // namespace
} // namespace vlx::test
