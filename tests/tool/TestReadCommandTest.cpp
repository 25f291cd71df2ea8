// The Test Read command: every record of one file, class by class, read-only.
#include <string>
#include <vector>

#include "ErrorText.h"
#include "RecordingUi.h"

namespace vlx::test {
namespace {

using Records = std::vector<std::pair<Sel, uint32_t>>;

// Gives OIDs that are multiples of 3, so there are gaps between them, each paired with a number
// from 20 to 69: i = 1 gives OID 3 with 21, i = 50 gives OID 150 with 20.
Records Class(uint16_t cls, uint32_t count)
{
    Records r;
    for (uint32_t i = 1; i <= count; ++i)
        r.push_back({Sel(cls, i * 3), 20 + i % 50});
    return r;
}

// Keeps the order of the parts, which lets a case hand over class 7 before class 1 and still
// expect class 1 to be reported first.
Records Join(std::initializer_list<Records> parts)
{
    Records all;
    for (const Records& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Both reading orders are held to the same expectations: the tick box may change how records are
// fetched, but not what the pane, the message box and the log say.
TEST_F(ToolTest, TestReadVisitsClassesOneTo9999InBothOrders)
{
    struct Case {
        const char* what;
        Records records;
        std::vector<std::string> lines; // pane lines after the statistics
    };
    // Classes 0, 10000 and 65535 lie outside the range the command walks, so of the 8 records in
    // the second case just the one of class 9999 is reported. A class without records gets no
    // line, so the empty file adds nothing after the statistics.
    const Case cases[] = {
        {"classes 1 and 7",
         Join({Class(7, 2), Class(1, 3)}),
         {"Reading 3 records for selector 1", "Finished in 0 s", "Reading 2 records for selector 7",
          "Finished in 0 s"}},
        {"classes 0, 9999, 10000 and 65535",
         Join({Class(0, 2), Class(9999, 1), Class(10000, 4), Class(65535, 1)}),
         {"Reading 1 records for selector 9999", "Finished in 0 s"}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        MakeDb(dir / "db.zuc", c.records);
        const std::vector<uint8_t> before = ReadBytes(dir / "db.zuc");
        for (const int sequential : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (sequential ? ", sequential" : ", by OID"));
            ui = RecordingUi();
            ui.sequentialBox = sequential;
            ui.choices.push_back(dir / "db.zuc");
            // ui starts afresh for each run but the tool log keeps growing, so its length is noted
            // here and the older entries are cut off before the comparison.
            const size_t logBefore = ToolTexts().size();

            EXPECT_EQ(tool.OnTestRead(), kOk);

            std::vector<std::string> expected = {"Opening database..."};
            for (const std::string& s : StatsOutline())
                expected.push_back(s);
            expected.insert(expected.end(), c.lines.begin(), c.lines.end());
            EXPECT_EQ(ui.Outline(), expected);
            EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"Diagnosis completed without errors", EMsgIcon::None}}));
            std::vector<std::string> log = ToolTexts();
            log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logBefore));
            // The class lines go to the log as well, but the statistics do not.
            std::vector<std::string> expectedLog = {"I Testing database " + dir / "db.zuc"};
            for (const std::string& l : c.lines)
                expectedLog.push_back("I " + l);
            expectedLog.push_back("I Finished");
            EXPECT_EQ(log, expectedLog);
            EXPECT_FALSE(tool.IsBusy());
            EXPECT_EQ(ReadBytes(dir / "db.zuc"), before) << "read-only";
        }
    }
}

TEST_F(ToolTest, TestReadMovesTheBarEvery500Records)
{
    MakeDb(dir / "db.zud", Class(3, 1200));
    ui.choices.push_back(dir / "db.zud");
    ASSERT_EQ(tool.OnTestRead(), kOk);
    // The bar moves in steps of 500, so the last step (1500) lies past the range of 1200; the
    // closing move then sets it to the true count.
    EXPECT_EQ(ui.PositionsAfter("Reading 1200 records for selector 3"), (std::vector<uint32_t> {0, 500, 1000, 1500, 1200}));
    EXPECT_EQ(ui.ranges.back(), std::make_pair(0u, 1200u));
}

TEST_F(ToolTest, TestReadOfAFileThatWillNotOpenShowsTheCode)
{
    ui.choices.push_back(dir / "missing.zud");
    // 30002 is the file error base 30000 plus ENOENT (2). The command stops before any statistics,
    // still logs its closing entry and clears the busy flag.
    EXPECT_EQ(tool.OnTestRead(), 30002u);
    EXPECT_EQ(ui.Lines(), std::vector<std::string> {"Opening database..."});
    EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"An error ocurred: 30002", EMsgIcon::Stop}}));
    EXPECT_EQ(ToolTexts(), (std::vector<std::string> {"I Vellorix Tools started", "I Testing database " + dir / "missing.zud",
                                                      "E Error 30002", "I Finished"}));
    EXPECT_FALSE(tool.IsBusy());
    EXPECT_FALSE(Exists(dir / "missing.zud"));
}

// A journal left pending by a writer that stopped: Test Read reads nothing
// of the half-done change and changes no file, and the sentence says what to
// run instead.
TEST_F(ToolTest, TestReadOfADatabaseWithAPendingJournalChangesNothing)
{
    const std::string db = dir / "db.zud";
    BuildDb(db, 5);
    std::vector<uint8_t> journal(263, 0);
    journal[0] = 0xFF, journal[1] = 0xFE, journal[2] = 0xFE, journal[4] = 1, journal[6] = 1; // pending
    WriteBytes(db + ".jou", journal);
    const std::vector<uint8_t> bytes = ReadBytes(db);
    ui.choices.push_back(db);
    // The refusal must come from the open itself, so the pane ends at its first line.
    EXPECT_EQ(tool.OnTestRead(), 19004u);
    EXPECT_EQ(ui.Lines(), std::vector<std::string> {"Opening database..."});
    EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"An error ocurred: 19004", EMsgIcon::Stop}}));
    EXPECT_EQ(tool.LastFailure().code, 19004u);
    // This is the dialog's kErrInterrupted sentence with kDialogWords filled in; a change of
    // wording in ErrorText.cpp has to be repeated here.
    EXPECT_EQ(ExplainError(tool.LastFailure(), EFrontEnd::Dialog),
              "The journal of " + db + " (" + db + ".jou) holds an interrupted change that a writable open rolls "
              "back; nothing was changed. Open it for writing first: run Optimize/Repair (tick Expert Mode to work "
              "on this file alone).");
    EXPECT_EQ(ReadBytes(db), bytes);
    EXPECT_EQ(ReadBytes(db + ".jou"), journal);
    EXPECT_FALSE(Exists(db + ".log"));
    EXPECT_FALSE(Exists(db + ".damaged"));
}

} // namespace
} // namespace vlx::test

namespace vlx::test {
namespace {

// The engines a command creates use the environment the tool was given.
TEST_F(ToolTest, CommandsReachTheirDatabasesThroughTheToolsEnvironment)
{
    MakeDb(dir / "db.zud", Class(3, 10));
    CFaultEnv env;
    tool.SetEnv(env);
    ui.choices.push_back(dir / "db.zud");
    EXPECT_EQ(tool.OnTestRead(), kOk);
    // A count above zero proves that the reads went through env and not through the default
    // environment.
    EXPECT_GT(env.Count(kOpRead), 0u);

    env.Reset();
    env.FailAt(kOpRead, 1, EIO, true);
    ui = RecordingUi();
    ui.choices.push_back(dir / "db.zud");
    EXPECT_EQ(tool.OnTestRead(), FileErrorCode(EIO));
    EXPECT_TRUE(env.Failed());
    // env is local to this test while tool belongs to the fixture and lives on, so the default
    // must be put back before env goes out of scope.
    tool.SetEnv(DefaultEnv());
}

} // namespace
} // namespace vlx::test
