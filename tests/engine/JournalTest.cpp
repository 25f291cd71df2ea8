// The journal on its own: what SaveAtCurrent records, what Close leaves on
// disk, and what Restore writes back from sound and from damaged journals.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DbFormat.h"
#include "JournalFile.h"
#include "ResultCodes.h"
#include "TestUtil.h"
#include "ZUException.h"

namespace vlx::test {
namespace {

constexpr uint32_t kDbLength = 100;

// One journal record as it lies in the journal file.
struct SJournalRecord {
    uint32_t magic = 0;
    uint64_t pos = 0;
    uint32_t length = 0;
    uint8_t complete = 0;
    std::vector<uint8_t> bytes;
};

std::vector<SJournalRecord> ParseRecords(const std::vector<uint8_t>& j)
{
    std::vector<SJournalRecord> out;
    size_t at = CJournalFile::kHeaderSize;
    while (at + CJournalFile::kRecordHeaderSize <= j.size()) {
        SJournalRecord r;
        r.magic = Get32(&j[at]);
        r.pos = Get64(&j[at + 4]);
        r.length = Get32(&j[at + 12]);
        r.complete = j[at + 16];
        at += CJournalFile::kRecordHeaderSize;
        const size_t end = std::min(j.size(), at + r.length);
        r.bytes.assign(j.begin() + static_cast<std::ptrdiff_t>(at), j.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
        out.push_back(r);
    }
    return out;
}

// A 100-byte stand-in for a database file, open for writing, and a log.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteBytes(dbPath, original);
        db.Open(dbPath, false);
    }

    // Overwrites n bytes at pos of the database file (lengthening it when
    // they reach past its end), leaving its position alone.
    void Scribble(uint64_t pos, uint32_t n, uint8_t value)
    {
        const std::vector<uint8_t> junk(n, value);
        db.WriteAt(pos, junk.data(), n);
    }

    ScratchDir dir;
    const std::string dbPath = dir / "db";
    const std::string jouPath = CJournalFile::JournalName(dbPath);
    CapturedLog log {dir / "log.txt"};
    const std::vector<uint8_t> original = Payload(kDbLength, 7);
    CZUFile db;
};

struct SSaveCase {
    const char* name;
    uint64_t pos;
    uint32_t n;
    uint32_t saved;          // length of the record written
    uint64_t lengthRestored; // file length after the scribble and Restore
};

void PrintTo(const SSaveCase& c, std::ostream* os) { *os << c.name; }

class JournalSave : public JournalTest, public ::testing::WithParamInterface<SSaveCase> {};

// SaveAtCurrent takes n bytes, or what is left up to the end of the file, as
// one complete record, leaves the file position alone and marks the journal
// pending; Restore writes exactly that back (a length-0 record cuts the file).
TEST_P(JournalSave, RecordsTheStretchAndRestoresIt)
{
    const SSaveCase& c = GetParam();
    {
        CJournalFile journal(log.get(), DefaultEnv());
        journal.Create(jouPath);
        db.Seek(static_cast<int64_t>(c.pos), SeekBegin);
        journal.SaveAtCurrent(c.n, db);
        EXPECT_EQ(c.pos, db.GetFilePosition());
        EXPECT_TRUE(journal.IsPending());
        journal.Close(false);
    }
    ASSERT_TRUE(Exists(jouPath)) << "a pending journal closed without discard stays";
    const std::vector<uint8_t> j = ReadBytes(jouPath);
    ASSERT_EQ(CJournalFile::kHeaderSize + CJournalFile::kRecordHeaderSize + c.saved, j.size());
    EXPECT_EQ(CJournalFile::kMagic, Get32(j.data()));
    EXPECT_EQ(1, Get16(j.data() + 4));
    EXPECT_EQ(1, j[6]) << "pending flag";
    const std::vector<SJournalRecord> records = ParseRecords(j);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(CJournalFile::kRecordMagic, records[0].magic);
    EXPECT_EQ(c.pos, records[0].pos);
    EXPECT_EQ(c.saved, records[0].length);
    EXPECT_EQ(1, records[0].complete);
    EXPECT_EQ(std::vector<uint8_t>(original.begin() + static_cast<std::ptrdiff_t>(c.pos),
                                   original.begin() + static_cast<std::ptrdiff_t>(c.pos + c.saved)),
              records[0].bytes);

    Scribble(c.pos, c.n == 0 ? 8 : c.n, 0xEE);
    db.Seek(33, SeekBegin);
    CJournalFile restorer(log.get(), DefaultEnv());
    restorer.Restore(jouPath, db);
    EXPECT_EQ(33u, db.GetFilePosition());
    EXPECT_FALSE(Exists(jouPath));
    db.Close();
    const std::vector<uint8_t> back = ReadBytes(dbPath);
    ASSERT_EQ(c.lengthRestored, back.size());
    const size_t kept = std::min<size_t>(c.lengthRestored, kDbLength);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(kept), original.begin()));
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalSave,
                         ::testing::Values(SSaveCase {"AtTheEnd", kDbLength, 4, 0, kDbLength},
                                           SSaveCase {"ThreeBeforeTheEnd", kDbLength - 3, 10, 3, kDbLength + 7},
                                           SSaveCase {"Inside", 10, 10, 10, kDbLength},
                                           SSaveCase {"WholeFile", 0, kDbLength, kDbLength, kDbLength},
                                           SSaveCase {"NothingInside", 50, 0, 0, 50}),
                         [](const ::testing::TestParamInfo<SSaveCase>& i) { return std::string(i.param.name); });

struct SCloseCase {
    const char* name;
    bool save;       // a record was saved (the journal is pending)
    int how;         // 0 Close(true), 1 Close(false), 2 destroyed unclosed
    bool fileStays;
};

void PrintTo(const SCloseCase& c, std::ostream* os) { *os << c.name; }

class JournalClose : public JournalTest, public ::testing::WithParamInterface<SCloseCase> {};

// Only a pending journal that is not discarded survives its object.
TEST_P(JournalClose, LeavesAFileOnlyForAPendingChange)
{
    const SCloseCase& c = GetParam();
    {
        CJournalFile journal(log.get(), DefaultEnv());
        journal.Create(jouPath);
        if (c.save) {
            db.Seek(20, SeekBegin);
            journal.SaveAtCurrent(16, db);
        }
        if (c.how == 0)
            journal.Close(true);
        else if (c.how == 1)
            journal.Close(false);
    }
    EXPECT_EQ(c.fileStays, Exists(jouPath));
    EXPECT_EQ(original, ReadBytes(dbPath)) << "the journal never writes the database";
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalClose,
                         ::testing::Values(SCloseCase {"DiscardedAfterSave", true, 0, false},
                                           SCloseCase {"DiscardedEmpty", false, 0, false},
                                           SCloseCase {"KeptAfterSave", true, 1, true},
                                           SCloseCase {"KeptEmpty", false, 1, false},
                                           SCloseCase {"DestroyedAfterSave", true, 2, true},
                                           SCloseCase {"DestroyedEmpty", false, 2, false}),
                         [](const ::testing::TestParamInfo<SCloseCase>& i) { return std::string(i.param.name); });

// Leaves a pending journal on disk with records saving [0,4) and [20,28).
void MakePendingJournal(const std::string& jouPath, CZUFile& db, CVEKLogfile* log)
{
    CJournalFile journal(log, DefaultEnv());
    journal.Create(jouPath);
    db.Seek(0, SeekBegin);
    journal.SaveAtCurrent(4, db);
    db.Seek(20, SeekBegin);
    journal.SaveAtCurrent(8, db);
    journal.Close(false);
}

struct SNothingCase {
    const char* name;
    size_t cutTo; // journal length after damage; 0 = only the pending flag cleared
};

void PrintTo(const SNothingCase& c, std::ostream* os) { *os << c.name; }

class JournalNothingPending : public JournalTest, public ::testing::WithParamInterface<SNothingCase> {};

// A journal without a pending change is deleted and writes nothing back.
TEST_P(JournalNothingPending, RestoresNothing)
{
    MakePendingJournal(jouPath, db, log.get());
    std::vector<uint8_t> j = ReadBytes(jouPath);
    if (GetParam().cutTo == 0)
        j[6] = 0;
    else
        j.resize(GetParam().cutTo);
    WriteBytes(jouPath, j);
    Scribble(0, 30, 0xEE);
    const std::vector<uint8_t> scribbled = ReadBytes(dbPath);

    CapturedLog restoreLog(dir / "restore.txt");
    CJournalFile restorer(restoreLog.get(), DefaultEnv());
    restorer.Restore(jouPath, db);
    EXPECT_FALSE(Exists(jouPath));
    EXPECT_EQ(scribbled, ReadBytes(dbPath));
    EXPECT_EQ((std::vector<std::string> {"Restoring journal file", "Nothing to restore", "Done"}),
              restoreLog.Messages());
}

INSTANTIATE_TEST_SUITE_P(Journal, JournalNothingPending,
                         ::testing::Values(SNothingCase {"FlagClear", 0}, SNothingCase {"HeaderCutShort", 100},
                                           SNothingCase {"Empty", 1}),
                         [](const ::testing::TestParamInfo<SNothingCase>& i) { return std::string(i.param.name); });

struct SDamageCase {
    const char* name;
    size_t offset; // offset in the journal file of the damaged byte (or the cut)
    bool cut;      // cut the journal there instead of setting the byte to 0
};

void PrintTo(const SDamageCase& c, std::ostream* os) { *os << c.name; }

class JournalDamaged : public JournalTest, public ::testing::WithParamInterface<SDamageCase> {};

// A damaged pending journal fails Restore with 10503, is deleted, and the
// database file position is back where it was.
TEST_P(JournalDamaged, RaisesAndIsDeleted)
{
    const SDamageCase& c = GetParam();
    MakePendingJournal(jouPath, db, log.get());
    std::vector<uint8_t> j = ReadBytes(jouPath);
    if (c.cut)
        j.resize(c.offset);
    else
        j[c.offset] = 0;
    WriteBytes(jouPath, j);
    ASSERT_EQ(1, j[6]) << "the journal must still be pending";

    db.Seek(33, SeekBegin);
    CJournalFile restorer(log.get(), DefaultEnv());
    try {
        restorer.Restore(jouPath, db);
        ADD_FAILURE() << "Restore accepted a damaged journal";
    } catch (const CZUException& e) {
        EXPECT_EQ(kErrJournalDamaged, e.GetCode());
    }
    EXPECT_FALSE(Exists(jouPath));
    EXPECT_EQ(33u, db.GetFilePosition());
    EXPECT_EQ(1u, log.Count("Error"));
}

// The second record starts at 263 + 49 + 4 = 316.
INSTANTIATE_TEST_SUITE_P(Journal, JournalDamaged,
                         ::testing::Values(SDamageCase {"LastRecordIncomplete", 316 + 16, false},
                                           SDamageCase {"FirstRecordIncomplete", 263 + 16, false},
                                           SDamageCase {"RecordMagicWrong", 316, false},
                                           SDamageCase {"RecordHeaderCutShort", 316 + 20, true},
                                           SDamageCase {"SavedBytesCutShort", 316 + 49 + 5, true}),
                         [](const ::testing::TestParamInfo<SDamageCase>& i) { return std::string(i.param.name); });

// Records are written back first to last: a later record for the same
// place wins, and a stretch saved behind an old end lengthens the file again
// after the cut (the pattern of a resize).
TEST_F(JournalTest, RestoreReplaysRecordsInOrder)
{
    {
        CJournalFile journal(log.get(), DefaultEnv());
        journal.Create(jouPath);
        db.Seek(10, SeekBegin);
        journal.SaveAtCurrent(4, db); // the original bytes
        Scribble(10, 4, 0xB1);
        journal.SaveAtCurrent(4, db); // B1 B1 B1 B1
        Scribble(10, 4, 0xC2);

        db.Seek(kDbLength, SeekBegin);
        journal.SaveAtCurrent(0, db); // the old end
        Scribble(kDbLength, 100, 0xD3);
        db.Seek(150, SeekBegin);
        journal.SaveAtCurrent(8, db); // D3 x 8
        Scribble(150, 8, 0xE4);
        journal.Close(false);
    }
    CJournalFile restorer(log.get(), DefaultEnv());
    restorer.Restore(jouPath, db);
    db.Close();

    std::vector<uint8_t> want = original;
    std::fill(want.begin() + 10, want.begin() + 14, 0xB1);
    want.resize(150, 0);
    want.resize(158, 0xD3);
    EXPECT_EQ(want, ReadBytes(dbPath));
}

// A failed save leaves the database position and the journal's pending
// state as they were before it; a journal that never completed a record
// goes away on Close(false).
TEST_F(JournalTest, FailedSaveLeavesNothingPending)
{
    const uint64_t writes = CountOps(kOpWrite, [&](IEnv& env) {
        CJournalFile journal(nullptr, env);
        journal.Create(jouPath);
        db.Seek(20, SeekBegin);
        journal.SaveAtCurrent(16, db);
        journal.Close(true);
    });
    // The first write is the journal header written by Create.
    for (uint64_t n = 2; n <= writes - 1; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " fails");
        CFaultEnv fault;
        CJournalFile journal(log.get(), fault);
        db.Seek(20, SeekBegin);
        {
            fault.FailAt(kOpWrite, n, EIO);
            journal.Create(jouPath);
            try {
                journal.SaveAtCurrent(16, db);
                ADD_FAILURE() << "the failure did not reach the caller";
            } catch (const CZUException& e) {
                EXPECT_EQ(FileErrorCode(EIO), e.GetCode());
            }
        }
        EXPECT_EQ(20u, db.GetFilePosition());
        EXPECT_FALSE(journal.IsPending());
        journal.Close(false);
        EXPECT_FALSE(Exists(jouPath));
    }
}

} // namespace
} // namespace vlx::test
