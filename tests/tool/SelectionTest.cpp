// Choosing a database: the file dialog's filter and initial folder, the
// remembered folder, and the four files a chosen file stands for.
#include <list>
#include <string>
#include <vector>

#include "RecordingUi.h"
#include "ToolTexts.h"

namespace vlx::test {
namespace {

// Filter the dialog is expected to get when the expert box is on or the caller asks for all types.
// Descriptions and patterns alternate between single bars, and a double bar ends the list.
const char* const kAllTypes =
    "Vellorix Databases (*.zuc;*.zud;*.zup;*.zut)|*.zuc;*.zud;*.zup;*.zut|All files (*.*)|*.*||";
// Expected with both switches off: the single .zud pair, without even the "All files" entry.
const char* const kDefault = "Vellorix Databases (*.zud)|*.zud||";

// The list starts with an entry of its own, so a GetDatabaseFiles that appended instead of
// replacing would give five names and fail the comparison.
std::vector<std::string> Files(const std::string& path)
{
    std::list<std::string> list = {"left over"};
    CZUTools::GetDatabaseFiles(path, list);
    return std::vector<std::string>(list.begin(), list.end());
}

TEST_F(ToolTest, ChosenFileGivesFourDatabaseFilesAndTheRememberedFolder)
{
    struct Case {
        std::string chosen;
        std::string stem;       // the four files are stem + .ZUC/.ZUD/.ZUT/.ZUP
        std::string lastFolder; // what the choice leaves in "LastFolder"
    };
    // Only the last extension goes: archive.old.zud keeps "archive.old", and the dot in the folder
    // v1.2 plays no part. The folder keeps its trailing separator, except below a network share:
    // \\server\share\db\main.zud leaves \\server\share\db, while a file directly in the share
    // leaves \\server\share\.
    const Case cases[] = {
        {"/data/main.zud", "/data/main", "/data/"},
        {"/data/archive.old.zud", "/data/archive.old", "/data/"},
        {"/data/MAIN.ZUD", "/data/MAIN", "/data/"},
        {"/data/v1.2/main.zup", "/data/v1.2/main", "/data/v1.2/"},
        {"/data/noext", "/data/noext", "/data/"},
        {"C:\\data\\main.zud", "C:\\data\\main", "C:\\data\\"},
        {"C:\\data\\archive.old.zud", "C:\\data\\archive.old", "C:\\data\\"},
        {"\\\\server\\share\\db\\main.zud", "\\\\server\\share\\db\\main", "\\\\server\\share\\db"},
        {"\\\\server\\share\\main.zud", "\\\\server\\share\\main", "\\\\server\\share\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        // Set again in each round, because the choice before it has overwritten the value with its
        // own folder.
        settings.values[{"Settings", "LastFolder"}] = "/previous/";
        ui.choices.push_back(c.chosen);
        EXPECT_EQ(tool.SelectDatabase(false), c.chosen);
        ASSERT_FALSE(ui.dialogs.empty());
        EXPECT_EQ(ui.dialogs.back().initialFolder, "/previous/");
        EXPECT_EQ(settings.ReadString("Settings", "LastFolder", ""), c.lastFolder);
        // The order is part of the contract, and the extensions come out in capitals even when the
        // chosen name has a small .zud or no extension.
        EXPECT_EQ(Files(c.chosen), (std::vector<std::string> {c.stem + ".ZUC", c.stem + ".ZUD", c.stem + ".ZUT",
                                                              c.stem + ".ZUP"}));
    }
}

TEST_F(ToolTest, ExpertModeOrAllTypesOffersEveryDatabaseFileType)
{
    struct Case {
        int expert;
        bool allTypes;
        const char* filter;
    };
    // Either switch alone is enough for the long filter; the four rows are the full truth table.
    const Case cases[] = {{0, false, kDefault}, {1, false, kAllTypes}, {0, true, kAllTypes}, {1, true, kAllTypes}};
    for (const Case& c : cases) {
        SCOPED_TRACE("expert " + std::to_string(c.expert) + ", allTypes " + std::to_string(c.allTypes));
        ui.expertBox = c.expert;
        tool.SelectDatabase(c.allTypes);
        ASSERT_FALSE(ui.dialogs.empty());
        EXPECT_EQ(ui.dialogs.back().filter, c.filter);
        // No choice is queued in this test, so no round stores a folder and the dialog starts
        // without one all four times.
        EXPECT_EQ(ui.dialogs.back().initialFolder, "") << "no folder remembered yet";
    }
}

TEST_F(ToolTest, CancelledChoiceDoesNothingAtAll)
{
    struct Case {
        const char* command;
        std::function<uint32_t()> run;
        const char* filter;
    };
    // Test Read asks for all types by itself, so it gets the long filter where the other three
    // commands get the default one.
    const Case cases[] = {
        {"Optimize", [&] { return tool.OnOptimize(); }, kDefault},
        {"Diagnosis", [&] { return tool.OnDiagnosis(); }, kDefault},
        {"Test Read", [&] { return tool.OnTestRead(); }, kAllTypes},
        {"X Test", [&] { return tool.OnXTest(); }, kDefault},
    };
    // Placed directly in the map and not through WriteString, so the count of writes checked below
    // is still 0.
    settings.values[{"Settings", "LastFolder"}] = "/kept/";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ui.dialogs.clear();
        EXPECT_EQ(c.run(), kOk);
        ASSERT_EQ(ui.dialogs.size(), 1u);
        EXPECT_EQ(ui.dialogs[0].filter, c.filter);
        EXPECT_EQ(ui.dialogs[0].initialFolder, "/kept/");
        EXPECT_EQ(ui.pane, "");
        EXPECT_TRUE(ui.boxes.empty());
        EXPECT_TRUE(ui.questions.empty());
        EXPECT_TRUE(ui.opened.empty());
        EXPECT_FALSE(tool.IsBusy());
        EXPECT_EQ(settings.writes, 0);
        EXPECT_EQ(settings.ReadString("Settings", "LastFolder", ""), "/kept/");
        // The start line is still the sole entry after every command: nothing is logged before a
        // database has been chosen.
        EXPECT_EQ(ToolTexts(), std::vector<std::string> {"I Vellorix Tools started"});
        EXPECT_FALSE(Exists(dir / "zutoolsdiag.txt"));
    }
    EXPECT_EQ(dir.List(), std::vector<std::string> {"ZUTOOLS.LOG"}) << "no temporary file, no report";
}

} // namespace
} // namespace vlx::test
