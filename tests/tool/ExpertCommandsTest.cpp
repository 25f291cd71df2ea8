// The internal-mode commands: Create DB and Test DB on the scratch database,
// and X Test's direct walk over a file's record headers.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "RecordingUi.h"

namespace vlx::test {
namespace {

// Reads a number that a pane line carries after prefix.
uint32_t NumberAfter(const std::string& line, const std::string& prefix)
{
    // EXPECT does not stop the function, so a wrong line is recorded as a failure and the parse
    // below still runs on it.
    EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    // stoul stops at the first character that is not a digit, so "Adding 1234 records" with prefix
    // "Adding " gives 1234. It throws when no digit follows the prefix.
    return static_cast<uint32_t>(std::stoul(line.substr(prefix.size())));
}

// Every record of class 1 is a test record: 'F' first, 'X' last. Returns
// how many there are.
size_t CheckTestRecords(const std::string& path)
{
    CVEKBlobDB db;
    EXPECT_EQ(db.Open(path, true), kOk);
    TVZUOID oids;
    (void)db.GetOids(1, oids, false);
    // Twice the 4096 bytes allowed below, because the size checks are EXPECTs and do not keep Get
    // from running.
    std::vector<uint8_t> buf(8192);
    for (uint32_t oid : oids) {
        uint32_t size = 0;
        EXPECT_EQ(db.GetSize(Sel(1, oid), size), kOk);
        // Two bytes is the smallest size at which the leading 'F' and the trailing 'X' are
        // separate bytes, and it keeps size - 1 a valid index.
        EXPECT_GE(size, 2u);
        EXPECT_LE(size, 4096u);
        EXPECT_EQ(db.Get(Sel(1, oid), buf.data()), kOk);
        // Stopping at the first bad record gives one failure instead of possibly thousands. The
        // count returned is still that of the listed OIDs, not of the records checked.
        if (buf[0] != 'F' || buf[size - 1] != 'X') {
            ADD_FAILURE() << "record " << oid << " is not a test record";
            break;
        }
    }
    return oids.size();
}

TEST_F(ToolTest, CreateDbThenTestDbReadsAddsUpdatesAndRemoves)
{
    EXPECT_EQ(tool.OnCreateDb(3000), kOk);
    EXPECT_EQ(ui.Lines(), (std::vector<std::string> {"Database created", "Adding initial records",
                                                     "Initial records added", "Database closed"}));
    // The last progress position is one past the record count: 3000 records end at 3001.
    EXPECT_EQ(ui.positions.back(), 3001u);
    EXPECT_EQ(ui.beeps, 1);
    EXPECT_FALSE(tool.IsBusy());
    {
        // The inner block ends this reader's lifetime before OnTestDb works on the same file.
        CVEKBlobDB db;
        ASSERT_EQ(db.Open(dir / "zutools.dat", true), kOk);
        TVZUOID oids;
        (void)db.GetOids(1, oids, false);
        ASSERT_EQ(oids.size(), 3000u);
        // Together with the count of 3000, the first and last OID show that numbering starts at 1
        // and, in an ascending list without duplicates, has no gaps.
        EXPECT_EQ(oids.front(), 1u);
        EXPECT_EQ(oids.back(), 3000u);
    }
    EXPECT_EQ(CheckTestRecords(dir / "zutools.dat"), 3000u);

    // Assigning a fresh recorder in place drops the lines and beeps of Create DB, so the outline
    // and the single beep checked below belong to Test DB alone.
    ui = RecordingUi();
    EXPECT_EQ(tool.OnTestDb(), kOk);

    const std::vector<std::string> got = ui.Outline();
    // StatsOutline() has to supply 10 of these lines, as the list below adds 20. The fixed indexes
    // depend on that: got[18] is the ninth line after the statistics. ASSERT keeps them from
    // reading past the end.
    ASSERT_EQ(got.size(), 30u) << ::testing::PrintToString(got);
    // The four amounts are not fixed, so they are read back from the output, put into the expected
    // text and then checked against their ranges and against each other.
    const uint32_t added = NumberAfter(got[18], "Adding ");
    const uint32_t updated = NumberAfter(got[21], "Updating ");
    const uint32_t addedSmall = NumberAfter(got[25], "Adding ");
    const uint32_t removals = NumberAfter(got[27], "Removing ");
    std::vector<std::string> expected = StatsOutline();
    for (const std::string& l :
         {std::string("Physical read for 3000 records"), std::string("Finished"),
          std::string("Optimized sequential read for 3000 records"), std::string("Finished"),
          std::string("Random read for 10000 records"), std::string("Finished"), std::string("Adding new records"),
          std::string("Highest OID is 3000"), "Adding " + std::to_string(added) + " records", std::string("Finished"),
          std::string("Updating existing records"), "Updating " + std::to_string(updated) + " records",
          std::string("Finished"), std::string("Adding new SMALL records"),
          "Highest OID is " + std::to_string(3000 + added),
          "Adding " + std::to_string(addedSmall) + " SMALL records", std::string("Finished"),
          "Removing " + std::to_string(removals) + " records", std::string("Finished"),
          std::string("Database closed")})
        expected.push_back(l);
    EXPECT_EQ(got, expected);
    // An amount outside its range would still match the outline, since the expected text was built
    // from it. Only these bounds catch it.
    EXPECT_GE(added, 1000u);
    EXPECT_LE(added, 4999u);
    EXPECT_GE(updated, 1000u);
    EXPECT_LE(updated, 4999u);
    EXPECT_GE(addedSmall, 2000u);
    EXPECT_LE(addedSmall, 5999u);
    // New records are numbered on from the highest OID, so the total is the sum of the three
    // batches. With 1000 added and 2000 small ones it is 6000, and the integer division gives 120
    // removals.
    const uint32_t listed = 3000 + added + addedSmall;
    EXPECT_EQ(removals, listed / 50);

    // A tool log text starts with its level letter, 'E' for an error and 'I' for information, so
    // the first character is enough.
    for (const std::string& e : ToolTexts())
        EXPECT_NE(e[0], 'E') << e;
    EXPECT_EQ(ReadText(dir / "ZUTOOLS.LOG").find("Buffer invalid"), std::string::npos);
    EXPECT_EQ(ui.beeps, 1);
    EXPECT_FALSE(tool.IsBusy());
    const size_t left = CheckTestRecords(dir / "zutools.dat");
    // The remaining count is checked as a range because a removal need not take away a record of
    // its own. With 6000 listed and 120 removals, 5880 to 6000 may be left.
    EXPECT_LE(left, listed);
    EXPECT_GE(left, listed - removals) << "at most one fiftieth removed";
}

TEST_F(ToolTest, TestDbWithNothingToReadStillCompletes)
{
    struct Case {
        const char* what;
        bool create; // an empty scratch database, or none at all
        uint32_t result;
    };
    // A database that cannot be opened does not end the command here: it goes through its steps to
    // "Database closed" and returns the error at the end. CreateDbAndTestDbCanStopAtTheFailedOpen
    // covers the other setting.
    const Case cases[] = {{"empty database", true, kOk}, {"no database", false, 30002u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((dir / "zutools.dat").c_str());
        if (c.create)
            MakeDb(dir / "zutools.dat", {});
        ui = RecordingUi();
        // The log file keeps growing across the cases while ui is replaced, so the entries already
        // there are counted now and cut off after the run.
        const size_t logBefore = ToolTexts().size();

        EXPECT_EQ(tool.OnTestDb(), c.result);

        const std::vector<std::string> lines = ui.Lines();
        EXPECT_EQ(CountPaneLines("Physical read for 0 records"), 1u);
        EXPECT_EQ(CountPaneLines("Optimized sequential read for 0 records"), 1u);
        EXPECT_EQ(CountPaneLines("Random read for 10000 records"), 1u);
        EXPECT_EQ(CountPaneLines("Database closed"), 1u);
        // Guards back() here and front() further down, which are undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Database closed");
        EXPECT_EQ(ui.beeps, 1);
        std::vector<std::string> log = ToolTexts();
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logBefore));
        if (c.create) {
            // Only the first batch of additions starts from OID 0. By the second batch the records
            // just added have raised the highest OID.
            EXPECT_EQ(CountPaneLines("Highest OID is 0"), 1u);
            EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
        } else {
            EXPECT_EQ(lines.front(), "Error 30002");
            // No addition succeeds without a database, so the second batch also finds 0 as the
            // highest OID, and the removals come to 0 / 50 = 0.
            EXPECT_EQ(CountPaneLines("Highest OID is 0"), 2u);
            EXPECT_EQ(CountPaneLines("Removing 0 records"), 1u);
            // The smallest batches are 1000 new and 2000 small records, so at least 3000 writes
            // fail whatever amounts were picked.
            EXPECT_GE(CountPaneLines("Error 17004"), 3000u) << "every write reports the closed database";
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.front(), "E Error 30002");
            // Opening for the test must not create the file as a side effect.
            EXPECT_FALSE(Exists(dir / "zutools.dat"));
        }
    }
}

// With the stop at a failed Create or Open (the command line's choice),
// the commands end after that one error line and name the file.
TEST_F(ToolTest, CreateDbAndTestDbCanStopAtTheFailedOpen)
{
    tool.SetStopAtOpenFailure(true);
    const struct {
        const char* what;
        // The calls are wrapped so that both run inside the loop, each after its own reset of ui.
        std::function<uint32_t()> run;
        uint32_t code;
    } cases[] = {
        {"Create DB", [this] { return tool.OnCreateDb(10, dir / "no/such/folder/t.zud"); }, 30002u},
        {"Test DB", [this] { return tool.OnTestDb(dir / "missing.zud"); }, 30002u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ui = RecordingUi();
        EXPECT_EQ(c.run(), c.code);
        // Comparing the whole pane shows that no later step ran: there is no heading and no
        // "Database closed", and the beep that ends a full run is absent too.
        EXPECT_EQ(ui.Lines(), std::vector<std::string> {"Error " + std::to_string(c.code)});
        EXPECT_EQ(tool.LastFailure().code, c.code);
        EXPECT_EQ(ui.beeps, 0);
    }
}

TEST_F(ToolTest, TestDbReportsARecordLargerThanItsBufferWithoutReadingIt)
{
    {
        CVEKBlobDB db;
        ASSERT_EQ(db.Create(dir / "zutools.dat", 0), kOk);
        // 5000 bytes is more than the 4096 that CheckTestRecords accepts. The 'F' and 'X' at the
        // ends are correct, so the size is the only thing wrong with this record.
        std::vector<uint8_t> big(5000, 'M');
        big.front() = 'F';
        big.back() = 'X';
        ASSERT_EQ(db.Set(Sel(1, 1), big.data(), 5000, 10), kOk);
        // A valid neighbour shows that one oversized record does not stop the reads: both headings
        // must still count 2 records, and this one must add no error line.
        const uint8_t small[] = {'F', 'M', 'X'};
        ASSERT_EQ(db.Set(Sel(1, 2), small, 3, 10), kOk);
        ASSERT_EQ(db.Close(), kOk);
    }

    EXPECT_NE(tool.OnTestDb(), kOk);

    // Between each read's heading and its "Finished": the oversized record's
    // error line(s), nothing else.
    const std::vector<std::string> lines = ui.Lines();
    for (const char* heading : {"Physical read for 2 records", "Optimized sequential read for 2 records"}) {
        SCOPED_TRACE(heading);
        auto at = std::find(lines.begin(), lines.end(), heading);
        ASSERT_NE(at, lines.end());
        // The search starts at the heading, so it finds the "Finished" of this read and not that
        // of an earlier one.
        auto end = std::find(at, lines.end(), "Finished");
        ASSERT_NE(end, lines.end());
        // Requires at least one line in between, because the loop below would otherwise pass
        // without checking anything.
        ASSERT_GT(end - at, 1);
        for (auto it = at + 1; it != end; ++it)
            EXPECT_EQ(*it, "Error 10002");
    }
    EXPECT_EQ(lines.back(), "Database closed");
    bool logged = false;
    for (const std::string& e : ToolTexts())
        logged = logged || e == "E Error 10002";
    EXPECT_TRUE(logged);
}

TEST_F(ToolTest, XTestCountsRecordAndFreeHeaders)
{
    // The returned function holds its own copy of the records, since it runs later in the loop,
    // when this parameter no longer exists.
    const auto db = [](std::vector<std::pair<Sel, uint32_t>> records) {
        return [records](const std::string& path) { MakeDb(path, records); };
    };
    const auto bytes = [](std::string content) {
        return [content](const std::string& path) { WriteBytes(path, std::vector<uint8_t>(content.begin(), content.end())); };
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        int records, free;
        // Counts that cannot be trusted are followed by the failure's box.
        uint32_t result = kOk;
    };
    const Case cases[] = {
        {"new database", db(std::vector<std::pair<Sel, uint32_t>>()), 0, 0},
        {"three records", db({{Sel(1, 1), 10}, {Sel(1, 2), 20}, {Sel(2, 1), 30}}), 3, 0},
        {"record overwritten by a larger one", db({{Sel(1, 1), 100}, {Sel(1, 1), 5000}}), 1, 1},
        {"same selector in two used headers",
         [](const std::string& path) {
             MakeDb(path, {{Sel(1, 1), 10}});
             // A copy of the record (header and payload) just behind it.
             std::vector<uint8_t> b = ReadBytes(path);
             const uint64_t next = DiskHeader(path).DataNext;
             // The data area starts at 102, a record header takes 23 bytes and the payload 10, so
             // the next free place is at 135 or later.
             ASSERT_GE(next, 102u + 23u + 10u);
             const uint64_t len = next - 102;
             // The copy must end before the index, with room for one more 23-byte header behind
             // it. Otherwise it would overwrite index entries and test something else.
             ASSERT_LE(next + len + 23, DiskHeader(path).IndexOfs) << "room behind the data area";
             // With next at 135, bytes 102 to 134 are repeated from 135 on. The file header is not
             // changed, so its DataNext still points at the start of the copy. The selector counts
             // as one record although two headers carry it.
             std::copy(b.begin() + 102, b.begin() + static_cast<std::ptrdiff_t>(next),
                       b.begin() + static_cast<std::ptrdiff_t>(next));
             WriteBytes(path, b);
         },
         1, 0},
        {"not a database", bytes(std::string(4096, 'q')), 0, 0, kErrBadId},
        {"shorter than a header", bytes("VEKBDB"), 0, 0, kErrBadId},
        // The second of three records claims more room than the data area
        // has: the walk jumps past the third.
        {"Alloc of a record damaged",
         [](const std::string& path) {
             MakeDb(path, {{Sel(1, 1), 10}, {Sel(1, 2), 10}, {Sel(1, 3), 10}});
             const SRecordHeader first = DiskRecord(path, 102);
             // The first record's Alloc leads to the second header, at 102 + 23 + Alloc. The bytes
             // written there are 0x00100000 in little-endian order, a claim of 1048576 bytes, so
             // the count stops at 2.
             PatchBytes(path, 102 + 23 + first.Alloc + 11, {0x00, 0x00, 0x10, 0x00});
         },
         2, 0, kErrCorrupted},
        {"header checksum damaged",
         [](const std::string& path) {
             MakeDb(path, {{Sel(1, 1), 10}});
             // Byte 46 lies in the file header, before the data area at 102. The record is intact,
             // so the walk still counts it and the error is reported in addition.
             PatchBytes(path, 46, {0xEE});
         },
         1, 0, kErrChecksum},
    };
    // regex_match needs the whole box text to fit, so extra words would fail. The time is required
    // to be a number, but its value is not compared because it varies from run to run.
    const std::regex result("(\\d+) records found\\. (\\d+) free entries in file\nTime: (\\d+)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(dir / "x.zud");
        ui = RecordingUi();
        ui.choices.push_back(dir / "x.zud");
        // Taken after the file has been built and damaged, so the comparison at the end shows
        // changes made by the walk alone.
        const std::vector<uint8_t> before = ReadBytes(dir / "x.zud");

        EXPECT_EQ(tool.OnXTest(), c.result);

        // The counts are shown even after a failure, and the box with the error follows them. The
        // order matters to the indexes below.
        ASSERT_EQ(ui.boxes.size(), c.result == kOk ? 1u : 2u);
        EXPECT_EQ(ui.boxes[0].icon, EMsgIcon::None);
        if (c.result != kOk) {
            EXPECT_EQ(ui.boxes[1].icon, EMsgIcon::Stop);
            EXPECT_EQ(tool.LastFailure().code, c.result);
            EXPECT_EQ(tool.LastFailure().file, dir / "x.zud");
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ui.boxes[0].text, m, result)) << ui.boxes[0].text;
        EXPECT_EQ(std::stoi(m[1]), c.records);
        EXPECT_EQ(std::stoi(m[2]), c.free);
        EXPECT_EQ(ui.pane, "");
        EXPECT_EQ(ReadBytes(dir / "x.zud"), before) << "read only";
    }
    // Checked once after the loop, so it covers the failing cases as well: X Test reports them in
    // boxes and leaves the start-up line as the only log entry.
    EXPECT_EQ(ToolTexts(), std::vector<std::string> {"I Vellorix Tools started"}) << "nothing in the tool log";
}

TEST_F(ToolTest, XTestOfAMissingFileShowsABoxInsteadOfCrashing)
{
    ui.choices.push_back(dir / "missing.zud");
    EXPECT_EQ(tool.OnXTest(), 30002u);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_NE(ui.boxes[0].text, "");
    // Unlike a damaged file, one that cannot be opened gets no box with counts, as there was
    // nothing to walk.
    EXPECT_EQ(ui.boxes[0].text.find("records found"), std::string::npos);
    EXPECT_EQ(ui.pane, "");
    EXPECT_FALSE(Exists(dir / "missing.zud"));
}

// The walk reads in a read turn: a program that holds the database
// alone keeps it out, as it keeps out every other reader.
TEST_F(ToolTest, XTestOfADatabaseHeldAloneSaysItIsInUse)
{
    MakeDb(dir / "x.zud", {{Sel(1, 1), 10}});
    CVEKBlobDB holder;
    // Set before Open, so that the holder already has the database to itself when the command
    // tries to read it.
    holder.SetExclusive(true);
    ASSERT_EQ(holder.Open(dir / "x.zud", false), kOk);
    ui.choices.push_back(dir / "x.zud");
    EXPECT_EQ(tool.OnXTest(), kErrInUse);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].icon, EMsgIcon::Stop);
    EXPECT_EQ(tool.LastFailure().file, dir / "x.zud");
    (void)holder.Close();
    ui = RecordingUi();
    // The new recorder has lost the queued choice, so it is given again. Success on the same file
    // shows that the holder alone caused the refusal.
    ui.choices.push_back(dir / "x.zud");
    EXPECT_EQ(tool.OnXTest(), kOk);
}

} // namespace
} // namespace vlx::test
