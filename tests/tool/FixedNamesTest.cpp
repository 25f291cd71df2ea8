// The tool's fixed names in a shared temp folder ("ZUTOOLS.LOG",
// "zutoolsdiag.txt", "zutools.dat"): whatever someone else left there (a
// link to a victim, a foreign file, a folder, a FIFO, a second name of one
// of our files) is refused with a message naming it, and nothing is written
// through it. And file names in the tool log and the report stay one line.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "RecordingUi.h"
#include "SafeFile.h"
#include "ToolTexts.h"

namespace vlx::test {
namespace {

constexpr uid_t kOtherUid = 4242;

// What lies at the fixed name, and how the refusal names the reason.
struct Planted {
    const char* what;
    const char* why;
    int err;
    bool needsRoot;
};

const Planted kPlanted[] = {
    {"symbolic link to a victim", "it is a symbolic link", ELOOP, false},
    {"file of another owner", "it belongs to another user", EPERM, true},
    {"directory", "it is a directory", EISDIR, false},
    {"FIFO", "it is not a regular file", EINVAL, false},
    {"second name of a victim", "it has more than one name", EMLINK, false},
};

// A folder standing in for /tmp, holding the planted entry, plus the victim
// in a folder of its own. State() captures everything that must not change.
class PlantedTempFolder {
public:
    PlantedTempFolder(const Planted& p, const std::string& name)
        : m_at(m_dir / name), m_victim(m_dir / "victim.txt"), m_tmp("TMPDIR", m_dir.path())
    {
        WriteBytes(m_victim, {'v', 'i', 'c', 't', 'i', 'm'});
        const std::string kind = p.what;
        if (kind == "symbolic link to a victim")
            EXPECT_EQ(::symlink(m_victim.c_str(), m_at.c_str()), 0);
        else if (kind == "file of another owner") {
            WriteBytes(m_at, {'f', 'o', 'r', 'e', 'i', 'g', 'n'});
            EXPECT_EQ(::chown(m_at.c_str(), kOtherUid, kOtherUid), 0);
        } else if (kind == "directory")
            EXPECT_EQ(::mkdir(m_at.c_str(), 0777), 0);
        else if (kind == "FIFO")
            EXPECT_EQ(::mkfifo(m_at.c_str(), 0666), 0);
        else
            EXPECT_EQ(::link(m_victim.c_str(), m_at.c_str()), 0);
        m_before = State();
    }

    const std::string& at() const { return m_at; }
    const std::string& dir() const { return m_dir.path(); }

    std::string State() const
    {
        struct stat st {};
        std::string s = "victim=" + ReadText(m_victim);
        if (::lstat(m_at.c_str(), &st) == 0) {
            s += " type=" + std::to_string(st.st_mode & S_IFMT) + " uid=" + std::to_string(st.st_uid) +
                 " size=" + std::to_string(st.st_size);
            if (S_ISREG(st.st_mode))
                s += " text=" + ReadText(m_at);
        }
        return s;
    }
    bool Unchanged() const { return State() == m_before; }

private:
    ScratchDir m_dir;
    std::string m_at, m_victim;
    ScopedEnv m_tmp;
    std::string m_before;
};

std::string RefusalText(const std::string& path, const Planted& p)
{
    return "Refused to write " + path + ": " + p.why;
}

// The commands that write a fixed name; each runs on a fresh tool and
// returns its result (start-up, which has none, returns kOk).
struct Command {
    const char* name;  // the fixed name it writes
    const char* what;
    bool boxed;        // the refusal is a message box (else a pane line)
    std::function<uint32_t(CZUTools&, RecordingUi&, const std::string& dir)> run;
};

const Command kCommands[] = {
    {"ZUTOOLS.LOG", "start-up, then Open Logfile", false,
     [](CZUTools& t, RecordingUi&, const std::string&) {
         t.Initialise();
         t.OnOpenLogfile();
         t.CloseRequest();
         return kOk;
     }},
    {"zutoolsdiag.txt", "Diagnosis", true,
     [](CZUTools& t, RecordingUi& ui, const std::string& dir) {
         const std::string db = dir + "/main.zud";
         MakeDb(db, {{Sel(1, 1), 10}});
         t.Initialise();
         ui.expertBox = 1;
         ui.answerYes = true;
         ui.choices.push_back(db);
         return t.OnDiagnosis();
     }},
    {"zutools.dat", "Create DB", true,
     [](CZUTools& t, RecordingUi&, const std::string&) {
         t.Initialise();
         return t.OnCreateDb(10);
     }},
    {"zutools.dat", "Test DB", true,
     [](CZUTools& t, RecordingUi&, const std::string&) {
         t.Initialise();
         return t.OnTestDb();
     }},
};

TEST(FixedNames, WhateverSomeoneElsePlantedIsRefusedAndLeftAlone)
{
    for (const Command& c : kCommands) {
        for (const Planted& p : kPlanted) {
            SCOPED_TRACE(std::string(c.what) + " with a " + p.what + " at " + c.name);
            if (p.needsRoot && ::geteuid() != 0) {
                std::printf("skipped (needs root to chown): %s at %s\n", p.what, c.name);
                continue;
            }
            PlantedTempFolder tmp(p, c.name);
            RecordingUi ui;
            MemorySettings settings;
            CZUTools tool(ui, settings);
            const uint32_t r = c.run(tool, ui, tmp.dir());

            EXPECT_TRUE(tmp.Unchanged()) << "now: " << tmp.State();
            const std::string text = RefusalText(tmp.at(), p);
            if (c.boxed) {
                EXPECT_EQ(r, FileErrorCode(p.err));
                ASSERT_EQ(ui.boxes.size(), 1u) << ui.pane;
                EXPECT_EQ(ui.boxes[0].text, text);
                EXPECT_EQ(ui.boxes[0].icon, EMsgIcon::Stop);
                EXPECT_TRUE(ui.questions.empty()) << "nothing to show of a refused report";
                const std::string log = ReadText(tmp.dir() + "/ZUTOOLS.LOG");
                EXPECT_NE(log.find("Error " + std::to_string(FileErrorCode(p.err)) + ": " + text), std::string::npos)
                    << log;
            } else {
                ASSERT_FALSE(ui.Lines().empty());
                EXPECT_EQ(ui.Lines().front(), text) << "the pane says which file and why";
                ASSERT_EQ(ui.boxes.size(), 1u) << "Open Logfile says it again instead of opening it";
                EXPECT_EQ(ui.boxes[0].text, text);
                EXPECT_TRUE(ui.opened.empty());
            }
        }
    }
}

// A file of the user's own at a fixed name is used as before: the log is
// appended to, the report and the scratch database replaced.
TEST_F(ToolTest, OwnFilesAtTheFixedNamesAreUsed)
{
    tool.CloseRequest();
    const size_t before = ParseToolLog(ReadText(dir / "ZUTOOLS.LOG")).size();
    tool.Initialise();
    EXPECT_EQ(ParseToolLog(ReadText(dir / "ZUTOOLS.LOG")).size(), before + 1) << "appended, not started afresh";

    WriteBytes(dir / "zutools.dat", std::vector<uint8_t>(100000, 'x'));
    EXPECT_EQ(tool.OnCreateDb(5), kOk);
    EXPECT_EQ(tool.OnTestDb(), kOk);

    WriteBytes(dir / "zutoolsdiag.txt", std::vector<uint8_t>(100000, 'x'));
    ui.expertBox = 1;
    ui.choices.push_back(dir / "zutools.dat");
    EXPECT_EQ(tool.OnDiagnosis(), kOk);
    const std::string report = ReadText(dir / "zutoolsdiag.txt");
    EXPECT_EQ(report.find("xxxxxxxx"), std::string::npos) << "the old report is gone";
    EXPECT_NE(report.find("Running self test for database " + dir / "zutools.dat"), std::string::npos) << report;
    EXPECT_TRUE(ui.boxes.empty());
}

// A file name with a newline cannot forge a line: the log shows it as \n, and
// so does the report.
TEST_F(ToolTest, AFileNameWithANewlineStaysOneLineInTheLogAndTheReport)
{
    const std::string name = dir / "evil\n2026-12-16 06:52:33 L1 E zutoolsDlg(1): forged.zud";
    MakeDb(name, {{Sel(1, 1), 10}});
    ui.expertBox = 1;
    ui.choices.push_back(name);
    ASSERT_EQ(tool.OnDiagnosis(), kOk);
    tool.CloseRequest();

    const std::string shown = EscapeControls(name);
    ASSERT_NE(shown.find("evil\\n2026"), std::string::npos);
    size_t starts = 0;
    for (const ToolLogEntry& e : ParseToolLog(ReadText(dir / "ZUTOOLS.LOG"))) {
        EXPECT_NE(e.text, "forged.zud") << "a forged entry";
        if (e.text.find("forged.zud") != std::string::npos) {
            EXPECT_NE(e.text.find(shown), std::string::npos) << "the name only as a whole: " << e.text;
        }
        starts += e.text == "Starting diagnosis for " + shown;
    }
    EXPECT_EQ(starts, 1u);
    const std::string report = ReadText(dir / "zutoolsdiag.txt");
    EXPECT_NE(report.find("Running self test for database " + shown + "\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("\nforged"), std::string::npos);
    EXPECT_EQ(report.find("\n2026-12-16"), std::string::npos);
}

} // namespace
} // namespace vlx::test
