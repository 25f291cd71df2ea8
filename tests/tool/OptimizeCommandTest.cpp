// The Optimize/Repair command: the four files of a database (or the one file
// in expert mode), the free-space check, and the stop at the first failure.
#include <algorithm>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ErrorText.h"
#include "RecordingUi.h"

namespace vlx::test {
namespace {

// 50 * 1024 * 1024 bytes, the reserve the command wants free on top of the size of the file.
constexpr uint64_t kMargin = 52428800;
// This is the order in which the command handles the files. The position is also the number given
// to Records(), so .ZUP goes with 3.
const char* const kExts[] = {".ZUC", ".ZUD", ".ZUT", ".ZUP"};

class OptimizeCommand : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        // Stands in for the real free-space query. It reads the fixture's fields at the time of
        // the call, so a test can change them between runs, and it notes each path asked about.
        tool.FreeSpace = [this](const std::string& path, uint64_t& free) {
            spaceAsked.push_back(path);
            if (!freeKnown)
                return false;
            free = freeBytes;
            return true;
        };
    }

    // main.ZUC ... main.ZUP, each with a few records of its own (one of them
    // replaced by a larger one, so the rebuild has a hole to close).
    void MakeFour(const std::vector<std::string>& exts = {".ZUC", ".ZUD", ".ZUT", ".ZUP"})
    {
        for (size_t i = 0; i < exts.size(); ++i)
            MakeDb(dir / ("main" + exts[i]), Records(static_cast<uint32_t>(i)));
    }
    static std::vector<std::pair<Sel, uint32_t>> Records(uint32_t n)
    {
        // Three writes but two records, as the third replaces the first. For n = 3 that leaves 1.4
        // with 900 bytes and 2.5 with 303, so files mixed up with each other would be noticed.
        return {{Sel(1, 1 + n), 100}, {Sel(2, 5), 300 + n}, {Sel(1, 1 + n), 900}};
    }
    static void ExpectOptimizedWithRecords(const std::string& path, uint32_t n)
    {
        SCOPED_TRACE(path);
        EXPECT_NE(DiskHeader(path).LastOptimized, 0u);
        CVEKBlobDB db;
        ASSERT_EQ(db.Open(path, true), kOk);
        // The sizes are those after the replacement. Finding 100 bytes for the first selector
        // would mean that the rebuild brought back the old version.
        for (const auto& r : {std::make_pair(Sel(1, 1 + n), 900u), std::make_pair(Sel(2, 5), 300 + n)}) {
            std::vector<uint8_t> got(r.second);
            uint32_t size = 0;
            ASSERT_EQ(db.GetSize(r.first, size), kOk);
            // Has to stop the test on a mismatch, because got is exactly r.second bytes long and
            // Get is not told the length of the buffer.
            ASSERT_EQ(size, r.second);
            ASSERT_EQ(db.Get(r.first, got.data()), kOk);
            EXPECT_EQ(got, Payload(r.second, r.first.Oid));
        }
    }
    std::vector<std::string> TempFilesLeft() const
    {
        std::vector<std::string> out;
        // Temporary files are recognised by the prefix "ZUT", which the tool's own log shares and
        // is therefore left out. A database such as main.ZUT does not match, since its name starts
        // with "main".
        for (const std::string& name : dir.List())
            if (name.compare(0, 3, "ZUT") == 0 && name != "ZUTOOLS.LOG")
                out.push_back(name);
        return out;
    }

    bool freeKnown = true;
    // 1 TiB, so tests that are not about disk space pass the check without setting anything.
    uint64_t freeBytes = uint64_t(1) << 40;
    std::vector<std::string> spaceAsked;
};

std::vector<std::string> OptimizeOutline(const std::string& file)
{
    // The pane lines for one file, in order. The caller joins one such block per file, so
    // "Finished" appears in the pane once for each file, but in the log only once per command.
    std::vector<std::string> out = {"Starting optimize for " + file, "Opening database..."};
    for (const std::string& s : StatsOutline())
        out.push_back(s);
    for (const char* l : {"Optimize: Start of phase 1", "Optimize: Start of phase 2",
                          "Optimize: Start of copy / move", "Finished"})
        out.push_back(l);
    return out;
}

TEST_F(OptimizeCommand, RebuildsAllFourFilesInOrder)
{
    MakeFour();
    std::vector<bool> busy;
    // Samples the busy state whenever the command pumps messages, the only moments at which a test
    // can look inside a running command.
    ui.onPump = [&] { busy.push_back(tool.IsBusy()); };
    // The choice names one file, with a lower-case extension. The command takes the base name from
    // it and works on the four files with the upper-case extensions.
    ui.choices.push_back(dir / "main.zud");

    EXPECT_EQ(tool.OnOptimize(), kOk);

    std::vector<std::string> expected;
    std::vector<std::string> log = {"I Vellorix Tools started"};
    for (const char* ext : kExts) {
        const std::string file = dir / (std::string("main") + ext);
        for (const std::string& l : OptimizeOutline(file))
            expected.push_back(l);
        log.push_back("I Starting optimize for " + file);
    }
    log.push_back("I Finished");
    EXPECT_EQ(ui.Outline(), expected);
    EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"Finished!", EMsgIcon::None}}));
    EXPECT_EQ(ToolTexts(), log);
    EXPECT_FALSE(tool.IsBusy());
    // Without a single sample the comparison below would hold for an empty list and prove nothing.
    ASSERT_FALSE(busy.empty());
    EXPECT_EQ(busy, std::vector<bool>(busy.size(), true)) << "busy while the command runs";
    EXPECT_EQ(ui.positions.back(), 100u);
    for (uint32_t i = 0; i < 4; ++i)
        ExpectOptimizedWithRecords(dir / (std::string("main") + kExts[i]), i);
    EXPECT_EQ(TempFilesLeft(), std::vector<std::string> {}) << "every temporary file became a database";
    // One query per file, each about the temp folder, because that is where the rebuilt copy is
    // written first.
    ASSERT_EQ(spaceAsked.size(), 4u);
    for (const std::string& p : spaceAsked)
        EXPECT_EQ(p.compare(0, tool.TempFolder().size(), tool.TempFolder()), 0) << p << ": the temp folder's volume";
}

TEST_F(OptimizeCommand, MissingFirstFileStopsBeforeTheOthers)
{
    // main.ZUC comes first in the order, so leaving it out makes the command fail before it has
    // touched another file.
    MakeFour({".ZUD", ".ZUT", ".ZUP"});
    std::vector<std::vector<uint8_t>> before;
    for (const char* ext : {".ZUD", ".ZUT", ".ZUP"})
        before.push_back(ReadBytes(dir / (std::string("main") + ext)));
    ui.choices.push_back(dir / "main.zud");

    EXPECT_EQ(tool.OnOptimize(), 30002u);

    const std::string zuc = dir / "main.ZUC";
    EXPECT_EQ(ui.Lines(), (std::vector<std::string> {"Starting optimize for " + zuc, "Opening database...",
                                                     "An error ocurred: 30002"}));
    // The closing "Finished!" box and log entry also come after a failed open, so they are no sign
    // of success. The return value is.
    EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"An error ocurred: 30002", EMsgIcon::Stop},
                                                        {"Finished!", EMsgIcon::None}}));
    EXPECT_EQ(ToolTexts(), (std::vector<std::string> {"I Vellorix Tools started", "I Starting optimize for " + zuc,
                                                      "E Error 30002", "I Finished"}));
    EXPECT_FALSE(tool.IsBusy());
    // Runs in step with the extension list, which must be the same, in the same order, as the one
    // used to take the copies above.
    size_t i = 0;
    for (const char* ext : {".ZUD", ".ZUT", ".ZUP"})
        EXPECT_EQ(ReadBytes(dir / (std::string("main") + ext)), before[i++]) << ext << " untouched";
    EXPECT_FALSE(Exists(zuc));
}

TEST_F(OptimizeCommand, ExpertModeRebuildsTheChosenFileOnly)
{
    MakeFour();
    std::vector<std::vector<uint8_t>> before;
    for (const char* ext : {".ZUC", ".ZUD", ".ZUT"})
        before.push_back(ReadBytes(dir / (std::string("main") + ext)));
    // With the expert box ticked, the chosen file is taken as it is and not extended to the set of
    // four.
    ui.expertBox = 1;
    ui.choices.push_back(dir / "main.ZUP");

    EXPECT_EQ(tool.OnOptimize(), kOk);

    EXPECT_EQ(ui.Outline(), OptimizeOutline(dir / "main.ZUP"));
    EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"Finished!", EMsgIcon::None}}));
    // 3 is the position of .ZUP in kExts, and so the number its records were made with.
    ExpectOptimizedWithRecords(dir / "main.ZUP", 3);
    size_t i = 0;
    for (const char* ext : {".ZUC", ".ZUD", ".ZUT"})
        EXPECT_EQ(ReadBytes(dir / (std::string("main") + ext)), before[i++]) << ext << " untouched";
}

TEST_F(OptimizeCommand, ARebuildThatLostRecordsSaysHowManyAndIsNoPlainSuccess)
{
    MakeFour();
    // Record 2.5 of main.ZUP loses both of its descriptions: its header's
    // Magic and its index entry's place.
    const std::string zup = dir / "main.ZUP";
    const SDbHeader h = DiskHeader(zup);
    const auto entries = DiskEntries(zup);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].Class != 2 || entries[i].Oid != 5)
            continue;
        // Both places have to be damaged. If either were intact, the rebuild would still have a
        // description of the record to go by.
        PatchBytes(zup, entries[i].Offset, {0, 0});
        // The loop counts entries from 0 while EntryPos is given i + 1. The bytes are 0x40000000
        // in little-endian order, an offset of 1 GiB, far beyond the end of this small file.
        PatchBytes(zup, EntryPos(h.IndexOfs, 0, static_cast<uint32_t>(i + 1)) + 8, {0, 0, 0, 0x40});
    }
    ui.choices.push_back(dir / "main.zud");

    EXPECT_EQ(tool.OnOptimize(), kErrCorrupted);

    EXPECT_EQ(CountPaneLines("1 records could not be recovered"), 1u);
    // Lost records get an Exclamation box, not the Stop box of a failed open, and the command
    // still returns an error although the rebuild ran to its end.
    EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"1 records could not be recovered", EMsgIcon::Exclamation},
                                                        {"Finished!", EMsgIcon::None}}));
    const auto texts = ToolTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "E 1 records could not be recovered"), texts.end());
    EXPECT_NE(ReadText(dir / "ZUTOOLS.LOG").find("  Record could not be recovered: 2.5"), std::string::npos);
    // Only the first three files can be checked for their full contents. main.ZUP has lost 2.5 and
    // is looked at separately below.
    for (uint32_t i = 0; i < 3; ++i)
        ExpectOptimizedWithRecords(dir / (std::string("main") + kExts[i]), i);
    CVEKBlobDB db;
    ASSERT_EQ(db.Open(zup, true), kOk);
    EXPECT_FALSE(db.HasRecord(Sel(2, 5)));
    // Record 1.4 comes from Records(3), where the OID is 1 + 3. It shows that the loss was limited
    // to the damaged record.
    EXPECT_TRUE(db.HasRecord(Sel(1, 4)));
}

TEST_F(OptimizeCommand, FreeSpaceMustCoverTheFileAndFiftyMegabytes)
{
    MakeDb(dir / "db.zud", {{Sel(1, 1), 500}});
    // A sparse file larger than 4 GiB, so both numbers of the box need 64 bits.
    const uint64_t big = (uint64_t(5) << 30) + 12345;
    {
        const int fd = ::open((dir / "big.zud").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data. The file is no valid database, which does not
        // matter because the space check refuses it before it is opened.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big)), 0);
        ::close(fd);
    }
    struct Case {
        const char* file;
        bool known;    // whether the free space can be read
        // 0 is the exact limit and must pass, while one byte less must not, so a change from "less
        // than" to "at most" in the check would be caught.
        int64_t extra; // free space = size + 50 MiB + extra
        bool passes;
    };
    const Case cases[] = {
        {"db.zud", true, 0, true},
        {"db.zud", true, -1, false},
        {"db.zud", true, 1, true},
        {"db.zud", false, -1000, true}, // free space unknown: no check
        {"big.zud", true, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " extra " + std::to_string(c.extra) + (c.known ? "" : " (unknown)"));
        ui = RecordingUi();
        ui.expertBox = 1;
        ui.choices.push_back(dir / c.file);
        const bool small = std::string(c.file) == "db.zud";
        // The file of over 5 GiB is not read into memory. Its size is known from big, and only the
        // small database is compared afterwards.
        const std::vector<uint8_t> before = small ? ReadBytes(dir / c.file) : std::vector<uint8_t>();
        const uint64_t size = small ? before.size() : big;
        freeKnown = c.known;
        // A negative extra wraps around when converted, and the unsigned addition wraps back: -1
        // gives size + kMargin - 1, as intended.
        freeBytes = size + kMargin + static_cast<uint64_t>(c.extra);
        const size_t logBefore = ToolTexts().size();

        const uint32_t r = tool.OnOptimize();

        EXPECT_FALSE(tool.IsBusy());
        if (c.passes) {
            EXPECT_EQ(r, kOk);
            ASSERT_FALSE(ui.Lines().empty());
            EXPECT_EQ(ui.Lines()[0], "Starting optimize for " + dir / c.file);
            EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{"Finished!", EMsgIcon::None}}));
        } else {
            EXPECT_NE(r, kOk);
            // The box names only the file size as needed, without the reserve. The free bytes it
            // shows can therefore be the larger number, and the explanation checked below gives
            // the sum.
            const std::string text = "Not enough disk space available on " + tool.TempFolder() + ". " +
                                     std::to_string(size) + " Bytes needed, " + std::to_string(freeBytes) +
                                     " Bytes are free.";
            EXPECT_EQ(ui.boxes, (std::vector<RecordingUi::Box> {{text, EMsgIcon::None}}));
            // The space check comes before the start line, so a refusal leaves no trace in the
            // pane or in the log.
            EXPECT_EQ(ui.pane, "");
            EXPECT_EQ(ToolTexts().size(), logBefore) << "no start line, no \"Finished\"";
            // The explanation of the failure states the rule with both numbers.
            const std::string why = ExplainError(tool.LastFailure(), EFrontEnd::CommandLine);
            EXPECT_NE(why.find("a reserve of 52428800 bytes (50 MiB): " + std::to_string(size + kMargin) +
                               " bytes needed, " + std::to_string(freeBytes) + " bytes free."),
                      std::string::npos)
                << why;
            if (small) {
                EXPECT_EQ(ReadBytes(dir / c.file), before) << "the database is untouched";
            }
        }
        // Holds for both outcomes: a finished rebuild has used up its temporary file and a refused
        // one never made any.
        EXPECT_EQ(TempFilesLeft(), std::vector<std::string> {});
    }
}

TEST_F(OptimizeCommand, DiskSpaceStopLeavesTheRemainingFilesAlone)
{
    MakeFour();
    {
        // main.ZUD grows well beyond main.ZUC.
        CVEKBlobDB db;
        ASSERT_EQ(db.Open(dir / "main.ZUD", false), kOk);
        const std::vector<uint8_t> data = Payload(3000000, 9);
        ASSERT_EQ(db.Set(Sel(3, 3), data.data(), 3000000, 10), kOk);
        ASSERT_EQ(db.Close(), kOk);
    }
    const std::vector<uint8_t> zud = ReadBytes(dir / "main.ZUD");
    const uint64_t zucSize = ReadBytes(dir / "main.ZUC").size();
    // The test rests on this: only if main.ZUD is larger can one amount of free space be enough
    // for the first file and too little for the second.
    ASSERT_GT(zud.size(), zucSize);
    // Exactly the limit for main.ZUC, which still passes, as the test above shows with extra 0.
    freeBytes = zucSize + kMargin; // room for main.ZUC, not for main.ZUD
    ui.choices.push_back(dir / "main.zud");

    EXPECT_NE(tool.OnOptimize(), kOk);

    // The disk space box stands alone. Unlike a failed open, this stop is not followed by
    // "Finished!".
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text,
              "Not enough disk space available on " + tool.TempFolder() + ". " + std::to_string(zud.size()) +
                  " Bytes needed, " + std::to_string(freeBytes) + " Bytes are free.");
    EXPECT_EQ(CountPaneLines("Starting optimize for " + dir / "main.ZUC"), 1u);
    EXPECT_EQ(CountPaneLines("Starting optimize for " + dir / "main.ZUD"), 0u);
    EXPECT_EQ(ReadBytes(dir / "main.ZUD"), zud);
    // One query for main.ZUC and one for main.ZUD, where the command ends.
    EXPECT_EQ(spaceAsked.size(), 2u) << "main.ZUT and main.ZUP are not looked at";
    EXPECT_FALSE(tool.IsBusy());
}

} // namespace
} // namespace vlx::test
