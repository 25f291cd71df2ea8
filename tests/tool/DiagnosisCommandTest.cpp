// The Diagnosis command: one report for the four files of a database, the
// closing question, and the stop at the first file that cannot be opened.
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "RecordingUi.h"

namespace vlx::test {
namespace {

// Runs the Diagnosis command against small databases and checks what it leaves behind: the report
// file, the tool log, the pane, message boxes and the closing question. The recording UI plays the
// user, so the file choice and the answer must be set before OnDiagnosis is called. Results are
// then read from the UI's recordings and from the files in the scratch folder, with
// ReportedDatabases extracting from the report which files were tested and in what order.
const char* const kQuestion = "Diagnosis completed.\r\nDo you want to see the log file?";

class DiagnosisCommand : public ToolTest {
protected:
    // The second figure of the first entry grows with n as 50, 100, 150 and 200, so the four files
    // are not copies of one another.
    void MakeFour()
    {
        uint32_t n = 0;
        for (const char* ext : {".ZUC", ".ZUD", ".ZUT", ".ZUP"}) {
            ++n;
            MakeDb(dir / (std::string("main") + ext), {{Sel(1, n), 50 * n}, {Sel(4, 1), 70}});
        }
    }
    // The databases the report's self-tests ran on, in report order.
    std::vector<std::string> ReportedDatabases() const
    {
        // Everything after this prefix is taken as the path, so the result keeps the order of the
        // report and any repeated entry.
        const std::string prefix = "Running self test for database ";
        std::vector<std::string> out;
        std::istringstream in(ReadText(dir / "zutoolsdiag.txt"));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }
};

TEST_F(DiagnosisCommand, ReportsTheFourFilesInOrderAndOffersTheReport)
{
    struct Case {
        bool yes;
    };
    for (const Case c : {Case {true}, Case {false}}) {
        SCOPED_TRACE(c.yes ? "answer Yes" : "answer No");
        MakeFour();
        // A new object drops the recordings and choices of the previous round, so each answer is
        // judged alone.
        ui = RecordingUi();
        ui.answerYes = c.yes;
        // Chosen in lower case although the files on disk have upper-case extensions.
        ui.choices.push_back(dir / "main.zud");
        std::vector<bool> busy;
        // Samples the busy state each time the command pumps, since it can only be seen while the
        // command is running.
        ui.onPump = [&] { busy.push_back(tool.IsBusy()); };
        // The tool log keeps growing over both rounds. Its length is noted here so that only the
        // new entries are compared.
        const size_t logBefore = ToolTexts().size();

        EXPECT_EQ(tool.OnDiagnosis(), kOk);

        std::vector<std::string> files;
        std::vector<std::string> expectedLog;
        for (const char* ext : {".ZUC", ".ZUD", ".ZUT", ".ZUP"}) {
            files.push_back(dir / (std::string("main") + ext));
            expectedLog.push_back("I Starting diagnosis for " + files.back());
        }
        expectedLog.push_back("I Finished");
        EXPECT_EQ(ReportedDatabases(), files);
        const std::string report = ReadText(dir / "zutoolsdiag.txt");
        EXPECT_NE(report.rfind("Database is healthy!"), std::string::npos);
        EXPECT_EQ(ui.questions, std::vector<std::string> {kQuestion});
        EXPECT_TRUE(ui.boxes.empty());
        // The report is opened only after a Yes; the question itself is asked either way.
        EXPECT_EQ(ui.opened, c.yes ? std::vector<std::string> {dir / "zutoolsdiag.txt"} : std::vector<std::string> {});
        std::vector<std::string> log = ToolTexts();
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logBefore));
        EXPECT_EQ(log, expectedLog);
        EXPECT_FALSE(tool.IsBusy());
        // An empty list would equal the empty expectation below and prove nothing, so at least one
        // sample is required.
        ASSERT_FALSE(busy.empty());
        EXPECT_EQ(busy, std::vector<bool>(busy.size(), true));

        // Each file's block in the pane: its start line, the statistics, the
        // self-test's progress lines and what it found.
        std::vector<std::string> expected;
        for (const std::string& f : files) {
            expected.push_back("Starting diagnosis for " + f);
            expected.push_back("Opening database...");
            for (const std::string& s : StatsOutline())
                expected.push_back(s);
            expected.push_back("Diagnosis: Start of phase 1");
            expected.push_back("Finished");
            expected.push_back(f + ": healthy");
        }
        EXPECT_EQ(ui.Outline(), expected);
    }
}

TEST_F(DiagnosisCommand, SecondFileMissingLeavesOnlyTheFirstReportAndStillAsks)
{
    MakeFour();
    ui.choices.push_back(dir / "main.zud");
    ASSERT_EQ(tool.OnDiagnosis(), kOk);
    // Four entries now make the single entry after the second run meaningful: it cannot be left
    // over from this one.
    ASSERT_EQ(ReportedDatabases().size(), 4u);

    // The second run replaces the first run's report.
    ASSERT_EQ(::unlink((dir / "main.ZUD").c_str()), 0);
    ui = RecordingUi();
    ui.choices.push_back(dir / "main.zud");

    EXPECT_EQ(tool.OnDiagnosis(), 30002u);

    // The first file was finished before the failure, and its part of the report stays. The run
    // stops at .ZUD, so .ZUT is not even started, although it exists.
    EXPECT_EQ(ReportedDatabases(), std::vector<std::string> {dir / "main.ZUC"});
    EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"An error ocurred: 30002", EMsgIcon::Stop}}));
    EXPECT_EQ(ui.questions, std::vector<std::string> {kQuestion});
    EXPECT_EQ(CountPaneLines("An error ocurred: 30002"), 1u);
    EXPECT_EQ(CountPaneLines("Starting diagnosis for " + dir / "main.ZUT"), 0u);
    const std::vector<std::string> log = ToolTexts();
    // Guards the step back of three entries from the end below.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string> {"I Starting diagnosis for " + dir / "main.ZUD", "E Error 30002",
                                         "I Finished"}));
    EXPECT_FALSE(tool.IsBusy());
}

// A set whose files carry their extensions in lower case (or mixed) is
// found as the upper-case names would be.
TEST_F(DiagnosisCommand, FindsTheFilesOfASetWhateverTheCaseOfTheirExtensions)
{
    const char* const names[] = {"x.zuc", "x.zud", "x.Zut", "x.ZUP"};
    uint32_t n = 0;
    // Each file gets a different selector through ++n, so no two of them have the same content.
    for (const char* name : names)
        MakeDb(dir / name, {{Sel(1, ++n), 40}});
    // One spelling matches the file on disk and the other does not. Both must lead to the same
    // set, reported under the names as they are on disk.
    for (const char* chosen : {"x.zud", "x.ZUD"}) {
        SCOPED_TRACE(chosen);
        ui = RecordingUi();
        ui.choices.push_back(dir / chosen);
        EXPECT_EQ(tool.OnDiagnosis(), kOk);
        std::vector<std::string> want;
        for (const char* name : names)
            want.push_back(dir / name);
        EXPECT_EQ(ReportedDatabases(), want);
        EXPECT_TRUE(ui.boxes.empty());
    }
    // A file that is missing in every case stays missing under its own name.
    ASSERT_EQ(::unlink((dir / "x.Zut").c_str()), 0);
    ui = RecordingUi();
    ui.choices.push_back(dir / "x.zud");
    EXPECT_EQ(tool.OnDiagnosis(), 30002u);
    // With no match in any spelling, the failure names the upper-case form and not the mixed-case
    // name that was deleted.
    EXPECT_EQ(tool.LastFailure().file, dir / "x.ZUT");
}

TEST_F(DiagnosisCommand, ExpertModeTestsTheChosenFileOnly)
{
    MakeFour();
    // The other three files exist as well, so a single reported database shows that expert mode
    // left them out.
    ui.expertBox = 1;
    ui.choices.push_back(dir / "main.ZUT");
    EXPECT_EQ(tool.OnDiagnosis(), kOk);
    EXPECT_EQ(ReportedDatabases(), std::vector<std::string> {dir / "main.ZUT"});
}

} // namespace
} // namespace vlx::test
