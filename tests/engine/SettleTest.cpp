// What a crash leaves of one Set or Remove, built as the smallest file state
// (the operation's writes partly on disk), then opened: the open settles it
// in place to the operation's old or new effect, with no rebuild, check says
// ok before and afterwards, and the operation can be done again.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "TestUtil.h"

namespace vlx::test {
namespace {

constexpr uint32_t kBase = 4;
const Sel kNew(7, 1);

// The states are made from the file before the operation and after it.
struct SFiles {
    std::vector<uint8_t> before, after;
    SDbHeader hBefore, hAfter;
    std::vector<SIndexEntry> eBefore, eAfter;
};

void CopyRange(std::vector<uint8_t>& to, const std::vector<uint8_t>& from, uint64_t pos, uint64_t n)
{
    if (to.size() < pos + n)
        to.resize(pos + n);
    std::memcpy(to.data() + pos, from.data() + pos, n);
}

// The slot (page 0) whose entry changed between the two files and now names sel.
uint32_t SlotNaming(const std::vector<SIndexEntry>& entries, Sel sel)
{
    for (uint32_t i = 0; i < entries.size(); ++i)
        if (!entries[i].IsFree() && Sel(entries[i].Class, entries[i].Oid) == sel)
            return i + 1;
    return 0;
}

struct SCase {
    const char* name;
    // The operation: a new record kNew, an overwrite of BuiltSel(1), or a
    // removal of BuiltSel(1).
    enum { kNewRecord, kOverwrite, kRemove } op;
    // Builds the crash state from the two files.
    std::function<std::vector<uint8_t>(const SFiles&)> state;
    // What the record in flight may read as afterwards.
    bool mayBeOld, mayBeNew;
};

std::vector<uint8_t> Payload1() { return Payload(700, 77); }

// A new record kNew with only some of its writes on disk.
template <bool Record, bool Entry, bool Header> std::vector<uint8_t> NewRecordWrites(const SFiles& f)
{
    std::vector<uint8_t> s = f.after;
    if (!Record)
        std::fill(s.begin() + static_cast<long>(f.hBefore.DataNext), s.begin() + static_cast<long>(f.hAfter.DataNext), 0);
    if (!Entry)
        CopyRange(s, f.before, EntryPos(f.hAfter.IndexOfs, 0, SlotNaming(f.eAfter, kNew)), kEntrySize);
    if (!Header)
        CopyRange(s, f.before, 0, kFirstRecordOfs);
    return s;
}

// An overwrite of BuiltSel(1) with its old entry and old record still in use.
std::vector<uint8_t> TwoEntries(const SFiles& f)
{
    std::vector<uint8_t> s = f.after;
    const uint32_t slot = SlotNaming(f.eBefore, BuiltSel(1));
    CopyRange(s, f.before, EntryPos(f.hAfter.IndexOfs, 0, slot), kEntrySize);
    CopyRange(s, f.before, f.eBefore[slot - 1].Offset, kRecordHeaderSize);
    return s;
}

const SCase kCases[] = {
    // A put cut with some of its three writes on disk: the record, its
    // entry, the header that advances DataNext.
    {"NewRecordWithoutItsEntry", SCase::kNewRecord, NewRecordWrites<true, false, true>, true, false},
    // The entry points past the data area.
    {"NewRecordWithoutTheHeader", SCase::kNewRecord, NewRecordWrites<true, true, false>, true, true},
    // Normal's limit: an entry without its record's bytes.
    {"NewRecordWithoutItsBytes", SCase::kNewRecord, NewRecordWrites<false, true, true>, true, false},
    {"NewRecordOnlyItsEntry", SCase::kNewRecord, NewRecordWrites<false, true, false>, true, false},
    // DataNext ran ahead over bytes never written.
    {"NewRecordOnlyTheHeader", SCase::kNewRecord, NewRecordWrites<false, false, true>, true, false},
    // An overwrite cut after its new entry: the selector in two entries.
    {"OverwriteTwoEntries", SCase::kOverwrite, TwoEntries, true, true},
    // The same, with the new copy torn: the old version must win.
    {"OverwriteTwoEntriesNewCopyTorn", SCase::kOverwrite,
     [](const SFiles& f) {
         std::vector<uint8_t> s = TwoEntries(f);
         const uint32_t now = SlotNaming(f.eAfter, BuiltSel(1));
         std::fill_n(s.begin() + static_cast<long>(f.eAfter[now - 1].Offset), kRecordHeaderSize, 0);
         return s;
     },
     true, false},
    // The old copy freed on disk but not its entry.
    {"OverwriteOldEntryStillInUse", SCase::kOverwrite,
     [](const SFiles& f) {
         std::vector<uint8_t> s = f.after;
         const uint32_t slot = SlotNaming(f.eBefore, BuiltSel(1));
         CopyRange(s, f.before, EntryPos(f.hAfter.IndexOfs, 0, slot), kEntrySize);
         return s;
     },
     false, true},
    // The old entry freed but not its record.
    {"OverwriteOldRecordStillInUse", SCase::kOverwrite,
     [](const SFiles& f) {
         std::vector<uint8_t> s = f.after;
         const uint32_t slot = SlotNaming(f.eBefore, BuiltSel(1));
         CopyRange(s, f.before, f.eBefore[slot - 1].Offset, kRecordHeaderSize);
         return s;
     },
     false, true},
    // A removal whose entry was freed but not its record.
    {"RemoveRecordStillInUse", SCase::kRemove,
     [](const SFiles& f) {
         std::vector<uint8_t> s = f.after;
         const uint32_t slot = SlotNaming(f.eBefore, BuiltSel(1));
         CopyRange(s, f.before, f.eBefore[slot - 1].Offset, kRecordHeaderSize);
         return s;
     },
     false, true},
};

class Settle : public ::testing::TestWithParam<SCase> {};

TEST_P(Settle, OpenSettlesInPlaceAndTheOperationCanBeDoneAgain)
{
    const SCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir / "db";
    BuildDb(path, kBase);
    SFiles f;
    f.before = ReadBytes(path);
    {
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Open(path, false));
        const std::vector<uint8_t> p = Payload1();
        if (c.op == SCase::kNewRecord)
            ASSERT_EQ(kOk, db.Set(kNew, p.data(), static_cast<uint32_t>(p.size()), 10));
        else if (c.op == SCase::kOverwrite)
            ASSERT_EQ(kOk, db.Set(BuiltSel(1), p.data(), static_cast<uint32_t>(p.size()), 10));
        else
            ASSERT_EQ(kOk, db.Remove(BuiltSel(1)));
        ASSERT_EQ(kOk, db.Close());
    }
    f.after = ReadBytes(path);
    WriteBytes(path, f.before);
    f.hBefore = DiskHeader(path);
    f.eBefore = DiskEntries(path);
    WriteBytes(path, f.after);
    f.hAfter = DiskHeader(path);
    f.eAfter = DiskEntries(path);
    ASSERT_EQ(f.hBefore.IndexOfs, f.hAfter.IndexOfs) << "the fixture must not grow the file";
    WriteBytes(path, c.state(f));
    // The check's verdict is what the writable open below does: it
    // settles the state without a rebuild, so the check says ok.
    EXPECT_TRUE(ChecksOk(path)) << "check calls a state the open settles damage";

    const Sel target = c.op == SCase::kNewRecord ? kNew : BuiltSel(1);
    const std::vector<uint8_t> oldValue = c.op == SCase::kNewRecord ? std::vector<uint8_t>() : BuiltPayload(1);
    {
        // A reader already sees one version, whole, or none.
        CVEKBlobDB reader;
        ASSERT_EQ(kOk, reader.Open(path, true));
        uint32_t size = 0;
        if (reader.GetSize(target, size) == kOk) {
            std::vector<uint8_t> got(size);
            EXPECT_EQ(kOk, reader.Get(target, got.data()));
        }
    }
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(path, false));
    EXPECT_FALSE(Exists(path + ".damaged")) << "the open rebuilt the file";
    size_t counted = 0;
    for (const auto& kv : db.GetClassCounts())
        counted += kv.second;
    EXPECT_EQ(TestPeer::GetRecordIndex(db).size(), counted) << "the class counts tell another number of records";
    for (uint32_t i = 0; i < kBase; ++i) {
        if (BuiltSel(i) == target)
            continue;
        std::vector<uint8_t> got(BuiltPayload(i).size());
        ASSERT_EQ(kOk, db.Get(BuiltSel(i), got.data()));
        EXPECT_EQ(BuiltPayload(i), got);
    }
    uint32_t size = 0;
    if (db.GetSize(target, size) == kOk) {
        std::vector<uint8_t> got(size);
        ASSERT_EQ(kOk, db.Get(target, got.data()));
        const bool isOld = c.op != SCase::kNewRecord && got == oldValue;
        const bool isNew = c.op != SCase::kRemove && got == Payload1();
        EXPECT_TRUE((isOld && c.mayBeOld) || (isNew && c.mayBeNew)) << "the record reads as a version it may not have";
    } else {
        EXPECT_TRUE((c.op == SCase::kNewRecord && c.mayBeOld) || (c.op == SCase::kRemove && c.mayBeNew))
            << "the record was lost";
    }
    ASSERT_EQ(kOk, db.Close());
    EXPECT_TRUE(ChecksOk(path));

    // The operation again, then a fresh open finds one whole record.
    ASSERT_EQ(kOk, db.Open(path, false));
    const std::vector<uint8_t> again = Payload(300, 5);
    if (c.op == SCase::kRemove) {
        const uint32_t r = db.Remove(target);
        EXPECT_TRUE(r == kOk || r == kErrNoRecord) << r;
    } else {
        EXPECT_EQ(kOk, db.Set(target, again.data(), static_cast<uint32_t>(again.size()), 10));
    }
    ASSERT_EQ(kOk, db.Close());
    EXPECT_TRUE(ChecksOk(path));
}

INSTANTIATE_TEST_SUITE_P(CrashStates, Settle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SCase>& i) { return std::string(i.param.name); });

// A removal whose freed record reached the disk but whose freed entry did
// not (a power cut at none, where nothing orders the two): the record is
// listed and unreadable until the removal or a put is done again, which
// both succeed and leave a database check calls ok.
TEST(SettleRetry, ARecordFreedOnDiskWithItsEntryInUseCanBeRemovedOrWrittenAgain)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    BuildDb(path, kBase);
    const std::vector<uint8_t> before = ReadBytes(path);
    const SDbHeader h = DiskHeader(path);
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    const uint32_t slot = SlotNaming(entries, BuiltSel(1));
    {
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Open(path, false));
        ASSERT_EQ(kOk, db.Remove(BuiltSel(1)));
        ASSERT_EQ(kOk, db.Close());
    }
    std::vector<uint8_t> state = ReadBytes(path);
    CopyRange(state, before, EntryPos(h.IndexOfs, 0, slot), kEntrySize);
    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove ? "remove" : "put");
        WriteBytes(path, state);
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Open(path, false));
        const std::vector<uint8_t> p = Payload(100, 3);
        EXPECT_EQ(kOk, remove ? db.Remove(BuiltSel(1)) : db.Set(BuiltSel(1), p.data(), 100, 10));
        ASSERT_EQ(kOk, db.Close());
        EXPECT_TRUE(ChecksOk(path));
        ASSERT_EQ(kOk, db.Open(path, true));
        EXPECT_EQ(remove ? 0u : 1u, db.HasRecord(BuiltSel(1)) ? 1u : 0u);
    }
}

} // namespace
} // namespace vlx::test
