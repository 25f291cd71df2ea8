// Start-up, closing, the busy guard, the log pane helpers and the progress
// callback of the maintenance tool's command layer.
#include <string>
#include <vector>

#include "RecordingUi.h"
#include "ToolTexts.h"

namespace vlx::test {
namespace {

TEST(ToolStartup, ToolLogSitsInTheTempFolderWithOneSeparator)
{
    ScratchDir dir;
    // No slash, one slash and two slashes at the end must all lead to the same folder text, with
    // exactly one.
    for (const std::string& tmp : {dir.path(), dir.path() + "/", dir.path() + "//"}) {
        SCOPED_TRACE("TMPDIR=" + tmp);
        ::unlink((dir / "ZUTOOLS.LOG").c_str());
        // Set before the tool is built and initialised, so that it finds this spelling of the
        // folder.
        ScopedEnv env("TMPDIR", tmp);
        RecordingUi ui;
        MemorySettings settings;
        CZUTools tool(ui, settings);
        tool.Initialise();
        EXPECT_EQ(tool.TempFolder(), dir.path() + "/");
        EXPECT_EQ(tool.LogFile(), dir.path() + "/ZUTOOLS.LOG");
        const std::vector<ToolLogEntry> log = ParseToolLog(ReadText(dir / "ZUTOOLS.LOG"));
        // Holds in each round because the log of the round before is deleted first; otherwise the
        // start lines would add up.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, "Vellorix Tools started");
        EXPECT_EQ(log[0].source, "zutoolsDlg");
        EXPECT_EQ(log[0].kind, 'I');
        EXPECT_EQ(log[0].level, 2);
        EXPECT_EQ(ui.pane, "") << "start-up writes nothing into the pane";
    }
}

TEST(ToolStartup, InternalModeDecidesWhetherTheTestCommandsShow)
{
    struct Case {
        const char* value; // nullptr: absent
        bool shown;
    };
    // The value is a number, not a flag: anything but 0 shows the commands, including -1 and 42,
    // and an absent entry counts as 0.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"-1", true}, {"42", true}};
    ScratchDir dir;
    ScopedEnv env("TMPDIR", dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        RecordingUi ui;
        MemorySettings settings;
        if (c.value)
            settings.values[{"Settings", "InternalMode"}] = c.value;
        CZUTools tool(ui, settings);
        // Initialise returns the decision itself; the caller is the one to show or hide the
        // commands.
        EXPECT_EQ(tool.Initialise(), c.shown);
        EXPECT_EQ(settings.writes, 0) << "start-up never writes a setting";
    }
}

TEST_F(ToolTest, CloseRequestWritesTheFinishedLineLastAndClosesTheLog)
{
    tool.CloseRequest();
    const std::vector<ToolLogEntry> all = ParseToolLog(ReadText(dir / "ZUTOOLS.LOG"));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().text, "Vellorix Tools finished");
    EXPECT_EQ(all.back().source, "zutoolsDlg");
    EXPECT_EQ(ToolTexts(), (std::vector<std::string> {"I Vellorix Tools started", "I Vellorix Tools finished"}));

    // Entries after the close reach no file.
    ui.choices.push_back(dir / "missing.zud");
    // On an open log this command would add entries, among them the error for the missing file.
    // The count must stay the same, so closing is final for this tool object.
    tool.OnTestRead();
    EXPECT_EQ(ParseToolLog(ReadText(dir / "ZUTOOLS.LOG")).size(), all.size());
}

// Uses the message pump to get in while Test Read is busy, which is where a user's click would
// arrive, then repeats the request when the command is over.
TEST_F(ToolTest, CancelIsRefusedWhileACommandRunsAndAllowedOtherwise)
{
    EXPECT_TRUE(tool.CancelAction());
    EXPECT_TRUE(ui.boxes.empty());

    MakeDb(dir / "db.zud", {{Sel(1, 1), 10}});
    std::vector<bool> busyDuringPumps;
    std::vector<bool> cancelResults;
    ui.onPump = [&] {
        // Recorded at every pump, so a busy flag that dropped too early would leave a false in the
        // list.
        busyDuringPumps.push_back(tool.IsBusy());
        // Asked at the first pump alone, which keeps the number of busy boxes at one for the count
        // at the end.
        if (cancelResults.empty())
            cancelResults.push_back(tool.CancelAction());
    };
    ui.choices.push_back(dir / "db.zud");
    tool.OnTestRead();
    // The callback refers to local vectors, while ui belongs to the fixture and lives longer. Left
    // in place, a later pump would write into destroyed objects.
    ui.onPump = nullptr;

    ASSERT_FALSE(busyDuringPumps.empty());
    // Compares with a list of the same length filled with true, so the number of pumps does not
    // matter.
    EXPECT_EQ(busyDuringPumps, std::vector<bool>(busyDuringPumps.size(), true));
    EXPECT_EQ(cancelResults, std::vector<bool> {false});
    ASSERT_FALSE(ui.boxes.empty());
    EXPECT_EQ(ui.boxes.front(), (RecordingUi::Box {"Application is busy. Wait!", EMsgIcon::Exclamation}));
    EXPECT_FALSE(tool.IsBusy());
    EXPECT_TRUE(tool.CancelAction());
    EXPECT_EQ(ui.boxes.size(), 2u) << "the busy box and the command's closing box only";
}

TEST_F(ToolTest, AppendLogAndAppendErrorWriteOneLineAndPump)
{
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string pane;
        int pumps;
    };
    // Code 10001 is treated as nothing to report: no line and no pump. The other codes give one
    // line ending in CR LF, and each line is followed by one pump so that it shows at once.
    const Case cases[] = {
        {"AppendLog", [&] { tool.AppendLog("Opening database..."); }, "Opening database...\r\n", 1},
        {"AppendError(10001)", [&] { tool.AppendError(10001); }, "", 0},
        {"AppendError(17004)", [&] { tool.AppendError(17004); }, "Error 17004\r\n", 1},
        {"AppendError(30002)", [&] { tool.AppendError(30002); }, "Error 30002\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui.pane.clear();
        ui.pumps = 0;
        c.call();
        EXPECT_EQ(ui.pane, c.pane);
        EXPECT_EQ(ui.pumps, c.pumps);
    }
}

// The callback gets its tool through an integer argument and not through an object, so the address
// of the fixture's tool is cast to one.
TEST_F(ToolTest, ProgressCallbackActsOnEachKind)
{
    struct Case {
        uint32_t kind;
        std::string pane;
        uint32_t pos; // where the bar stands afterwards (it starts at 7)
        bool pumps;
    };
    // Every kind is sent with 37 while the bar stands at 7, so the final position shows who uses
    // the argument: kind 4 moves to 37, kind 5 goes to 100 whatever was passed, and the rest leave
    // 7. Kinds 6 and 99 are ignored without even a pump.
    const Case cases[] = {
        {0, "Optimize: Start of phase 1\r\n", 7, true},
        {1, "Optimize: Start of phase 2\r\n", 7, true},
        {2, "Optimize: Start of copy / move\r\n", 7, true},
        {3, "Diagnosis: Start of phase 1\r\n", 7, true},
        {4, "", 37, true},
        {5, "Finished\r\n", 100, true},
        {6, "", 7, false},
        {99, "", 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        ui.pane.clear();
        ui.pumps = 0;
        ui.pos = 7;
        CZUTools::ProgressCallback(static_cast<ECBMessage>(c.kind), 37, 0, reinterpret_cast<std::uintptr_t>(&tool),
                                   nullptr);
        EXPECT_EQ(ui.pane, c.pane);
        EXPECT_EQ(ui.pos, c.pos);
        // Only whether the pump ran is checked, not how often.
        EXPECT_EQ(ui.pumps > 0, c.pumps);
    }
}

TEST_F(ToolTest, OpenLogfileOpensTheToolLog)
{
    tool.OnOpenLogfile();
    // The full path is handed over, so it works whatever the current folder is.
    EXPECT_EQ(ui.opened, std::vector<std::string> {dir / "ZUTOOLS.LOG"});
}

} // namespace
} // namespace vlx::test
