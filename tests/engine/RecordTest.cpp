// Reading, writing and removing records: placement and reuse of space,
// compression, lookups, file order, the record cache, and a long randomized
// round trip against an in-memory shadow.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <random>

#include "TestUtil.h"

// The largest array allocation asked for, to see that a damaged entry does
// not make the engine reserve what it claims.
static std::size_t g_largestArray = 0;

// Replaces the array form for the whole test program. Only new[] expressions come through here; a
// std::vector with the default allocator uses the plain form, so the buffers the tests make for
// themselves do not raise the mark.
void* operator new[](std::size_t n)
{
    if (n > g_largestArray)
        g_largestArray = n;
    // malloc(0) may return null without having failed, so a request for nothing asks for one byte
    // and null keeps the single meaning of no memory.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    // The throwing form of operator new[] must not return null: callers use the result unchecked.
    throw std::bad_alloc();
}
// Replaced together with operator new[], because memory that came from malloc has to go back
// through free.
void operator delete[](void* p) noexcept { std::free(p); }
// The sized form, which the compiler may choose since C++14; the size is not needed, and it has to
// end in the same free.
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vlx::test {
namespace {

// Bytes that compress well (a short text repeated).
std::vector<uint8_t> Compressible(uint32_t size, uint32_t seed)
{
    // The text has 35 characters, and the terminating zero is left out of the cycle. The seed
    // shifts the start: seed 3 begins with "lorix blob", and small seeds 35 apart give the same
    // bytes.
    static const char kText[] = "vellorix blob store record payload ";
    std::vector<uint8_t> p(size);
    for (uint32_t i = 0; i < size; ++i)
        p[i] = static_cast<uint8_t>(kText[(i + seed) % (sizeof kText - 1)]);
    return p;
}

// Every test starts with an open, empty, uncompressed database in a directory of its own. The
// order of the members matters: path is built from dir, and db works through env, so db must be
// destroyed before env, and both before dir goes.
class RecordTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string path = dir / "rec.vdb";
    CFaultEnv env; // passes everything through unless a test arms it
    CVEKBlobDB db {env};

    // Tests that need other flags or a fresh file call Create again on the same path while this
    // database is still open; that replaces it.
    void SetUp() override { ASSERT_EQ(kOk, db.Create(path, 0)); }

    // The slack is a percentage of the stored size. The result code is passed on, so each test
    // decides itself whether a failure ends it.
    uint32_t Put(const Sel& s, const std::vector<uint8_t>& data, uint32_t slack = 0)
    {
        return db.Set(s, data.data(), static_cast<uint32_t>(data.size()), slack);
    }
    // Get takes a bare pointer and no length, so the buffer has to be sized by GetSize first. A
    // failure is recorded but does not stop the test; the comparison in the caller then fails as
    // well.
    std::vector<uint8_t> Read(const Sel& s)
    {
        uint32_t size = 0;
        EXPECT_EQ(kOk, db.GetSize(s, size));
        std::vector<uint8_t> out(size);
        EXPECT_EQ(kOk, db.Get(s, out.data()));
        return out;
    }
    // Returns a copy of the counters, so that a test can hold one from before an operation against
    // one from after it.
    CVEKBlobDB::SStats Stats()
    {
        CVEKBlobDB::SStats s;
        EXPECT_EQ(kOk, db.GetStats(s));
        return s;
    }
    // The place comes from the index in memory and is that of the 23-byte record header; the
    // payload starts behind it. Needs an open database that holds the selector.
    uint64_t OffsetOf(const Sel& s) const { return TestPeer::GetRecordIndex(db).at(s).Offset; }
    // Asks through the public call, so a comparison with the header or entry on disk checks two
    // separate sources.
    uint32_t AllocOf(const Sel& s)
    {
        uint32_t alloc = 0;
        EXPECT_EQ(kOk, db.GetAllocSize(s, alloc));
        return alloc;
    }
    // The odd start value shows up if the call reports success without setting the count. Class 0
    // asks for the records of all classes together.
    uint32_t Count(uint16_t recordClass) const
    {
        uint32_t n = 12345;
        EXPECT_EQ(kOk, db.GetNumberOfRecords(recordClass, n));
        return n;
    }
    // The on-disk entry at (page, slot).
    SIndexEntry EntryAt(uint32_t page, uint32_t slot) const { return DiskEntries(path).at(page * 2000 + slot - 1); }
};

TEST_F(RecordTest, AppendedRecordReservesSlackOnTopOfItsStoredSize)
{
    struct SCase {
        uint32_t slack;
        uint32_t stored;
        uint32_t alloc;
    };
    // With a slack given, the space is the stored size plus that percentage: 1000 and 10% give
    // 1100. With slack 0, a record above 4096 bytes gets 20% all the same: 4096 stays 4096, but
    // 4097 * 1.2 = 4916.4 becomes 4916. An explicit 10% replaces the 20%, so 10000 gives 11000 and
    // not 12000. No bytes reserve nothing.
    const SCase cases[] = {
        {10, 1000, 1100}, {0, 5000, 6000},   {0, 4096, 4096},    {0, 4000, 4000}, {0, 4097, 4916},
        {10, 10000, 11000}, {0, 10000, 12000}, {150, 1000, 2500}, {10, 0, 0},
    };
    uint32_t oid = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "slack " << c.slack << "%, stored " << c.stored);
        // A new selector for each case and no removal in between: no space is ever free, so every
        // record is appended. The increment happens here, so the payload's seed below is already
        // the next OID.
        const Sel s(1, oid++);
        ASSERT_EQ(kOk, Put(s, Payload(c.stored, oid), c.slack));
        EXPECT_EQ(c.alloc, AllocOf(s));
        // The reserved size is kept in the record header too, and both places have to agree.
        EXPECT_EQ(c.alloc, DiskRecord(path, OffsetOf(s)).Alloc);
    }
    // The data area is an unbroken chain: DataNext is right behind the last record.
    const Sel last(1, oid - 1);
    // 23 is the size of the record header. The last case stored no bytes, so here DataNext lies
    // exactly 23 bytes behind that record's offset.
    EXPECT_EQ(OffsetOf(last) + 23 + AllocOf(last), TestPeer::GetHeader(db).DataNext);
}

TEST_F(RecordTest, OverwriteMovesTheRecordAndFreesItsOldSpaceAndEntry)
{
    const std::vector<uint8_t> data = Payload(1000, 1);
    ASSERT_EQ(kOk, Put(Sel(3, 7), data));
    const uint64_t oldOffset = OffsetOf(Sel(3, 7));
    // The same 1000 bytes would fit the old place exactly, yet the record has to move: the space
    // of the old version is not on offer to the write that replaces it.
    ASSERT_EQ(kOk, Put(Sel(3, 7), data));

    const uint64_t newOffset = OffsetOf(Sel(3, 7));
    EXPECT_NE(oldOffset, newOffset);
    EXPECT_EQ(data, Read(Sel(3, 7)));
    EXPECT_EQ(1u, Count(3));

    // The freed header keeps its magic and its reserved size, while selector and sizes are
    // cleared. Alloc has to stay, since the next header is found at offset + 23 + Alloc.
    const SRecordHeader old = DiskRecord(path, oldOffset);
    EXPECT_EQ(kRecordMagic, old.Magic);
    EXPECT_EQ(0, old.Used);
    EXPECT_EQ(1000u, old.Alloc);
    EXPECT_EQ(0, old.Class);
    EXPECT_EQ(0u, old.Oid);
    EXPECT_EQ(0u, old.Size);
    EXPECT_EQ(0u, old.CmprSize);

    // Slots count from 1, so this is the first entry of the first page. Freed, it still holds
    // offset and reserved size, which is what a later record needs to take the space over.
    const SIndexEntry oldEntry = EntryAt(0, 1);
    EXPECT_TRUE(oldEntry.IsFree());
    EXPECT_EQ(oldOffset, oldEntry.Offset);
    EXPECT_EQ(1000u, oldEntry.Alloc);
    EXPECT_EQ(0u, oldEntry.Size);
    EXPECT_EQ(0u, oldEntry.CmprSize);

    // The new version gets an entry of its own in the next slot; the old entry is not rewritten in
    // place.
    const SIndexEntry newEntry = EntryAt(0, 2);
    EXPECT_EQ(3, newEntry.Class);
    EXPECT_EQ(7u, newEntry.Oid);
    EXPECT_EQ(newOffset, newEntry.Offset);
    const SRecordHeader now = DiskRecord(path, newOffset);
    EXPECT_EQ(1, now.Used);
    EXPECT_EQ(1000u, now.Size);
}

// The position of the old entry must be worked out after the index has moved. Freed at the former
// position, the old entry would survive in the moved index and the selector would be listed twice.
TEST_F(RecordTest, OverwriteThatResizesFreesTheOldEntryWhereTheIndexMovedTo)
{
    ASSERT_EQ(kOk, Put(Sel(3, 7), Payload(1000, 1)));
    ASSERT_EQ(kOk, Put(Sel(3, 8), Payload(1000, 2)));
    const uint64_t indexBefore = TestPeer::GetHeader(db).IndexOfs;
    // Too big for the space below the index: the overwrite moves the index.
    const uint32_t big = static_cast<uint32_t>(indexBefore - TestPeer::GetHeader(db).DataNext) + 1000;
    const std::vector<uint8_t> data = Payload(big, 3);
    ASSERT_EQ(kOk, Put(Sel(3, 7), data));
    ASSERT_GT(TestPeer::GetHeader(db).IndexOfs, indexBefore);

    // Read from the file and not from memory, because the engine's own index would hide a stale
    // entry on disk.
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    int inUse = 0;
    for (const SIndexEntry& e : entries)
        inUse += e.Class == 3 && e.Oid == 7;
    EXPECT_EQ(1, inUse) << "the old entry must be freed in the moved index";
    // The entries keep their slots when the index moves, so the old version is still the first
    // one.
    EXPECT_TRUE(entries.at(0).IsFree());
    EXPECT_EQ(1000u, entries.at(0).Alloc);

    // Opening again builds the index from the entries on disk; a leftover entry would show here as
    // old bytes or a wrong count.
    ASSERT_EQ(kOk, db.Close());
    ASSERT_EQ(kOk, db.Open(path, false));
    EXPECT_EQ(data, Read(Sel(3, 7)));
    EXPECT_EQ(Payload(1000, 2), Read(Sel(3, 8)));
    EXPECT_EQ(2u, Count(3));
}

TEST_F(RecordTest, FreedSpaceIsReusedOnlyByARecordThatFitsIt)
{
    struct SCase {
        uint32_t size;
        bool reuses;
        uint32_t alloc;
    };
    // The freed record has 1000 bytes reserved. 900 and 1000 fit and take over the whole 1000, so
    // nothing is split off; 1100 does not fit and is appended with 1100 of its own.
    const SCase cases[] = {{900, true, 1000}, {1000, true, 1000}, {1100, false, 1100}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(kOk, db.Create(path, 0));
        ASSERT_EQ(kOk, Put(Sel(1, 1), Payload(1000, 1)));
        // A record in use behind the first one makes the freed space a gap inside the data area.
        ASSERT_EQ(kOk, Put(Sel(1, 2), Payload(10, 2)));
        const uint64_t freed = OffsetOf(Sel(1, 1));
        ASSERT_EQ(kOk, db.Remove(Sel(1, 1)));
        // Taken after the removal, so any change seen below comes from the new record alone.
        const uint64_t dataNext = TestPeer::GetHeader(db).DataNext;
        const CVEKBlobDB::SStats before = Stats();

        const std::vector<uint8_t> data = Payload(c.size, 3);
        ASSERT_EQ(kOk, Put(Sel(1, 3), data, 0));
        const CVEKBlobDB::SStats after = Stats();
        EXPECT_EQ(c.reuses ? freed : dataNext, OffsetOf(Sel(1, 3)));
        EXPECT_EQ(c.alloc, AllocOf(Sel(1, 3)));
        // Reused and appended space have separate counters, and one write raises exactly one of
        // them.
        EXPECT_EQ(before.ReAllocs + (c.reuses ? 1 : 0), after.ReAllocs);
        EXPECT_EQ(before.Allocs + (c.reuses ? 0 : 1), after.Allocs);
        EXPECT_EQ(data, Read(Sel(1, 3)));
        // Reuse leaves the end of the data area alone; the 1100-byte record moves it by 23 + 1100
        // = 1123.
        EXPECT_EQ(c.reuses ? dataNext : dataNext + 23 + c.alloc, TestPeer::GetHeader(db).DataNext);
    }
}

// 900 bytes fit both free places. The one of 1200 lies first in the file and was freed first, so a
// search that took the first fit would choose it; the test passes only if the place of 1000 wins.
TEST_F(RecordTest, TightestFittingFreeRecordWins)
{
    ASSERT_EQ(kOk, Put(Sel(1, 1), Payload(1200, 1)));
    ASSERT_EQ(kOk, Put(Sel(1, 2), Payload(1000, 2)));
    ASSERT_EQ(kOk, Put(Sel(1, 3), Payload(10, 3)));
    const uint64_t tight = OffsetOf(Sel(1, 2));
    ASSERT_EQ(kOk, db.Remove(Sel(1, 1)));
    ASSERT_EQ(kOk, db.Remove(Sel(1, 2)));

    ASSERT_EQ(kOk, Put(Sel(1, 4), Payload(900, 4)));
    EXPECT_EQ(tight, OffsetOf(Sel(1, 4)));
    EXPECT_EQ(1000u, AllocOf(Sel(1, 4)));
}

TEST_F(RecordTest, PayloadIsStoredCompressedOnlyWhenAllowedLongEnoughAndSmaller)
{
    struct SCase {
        const char* what;
        uint32_t flags;
        std::vector<uint8_t> data;
        bool compressed;
    };
    // The limits from both sides: 63 against 64 bytes, data that shrinks against data that does
    // not, and the flag bit set, clear, or replaced by another bit.
    const SCase cases[] = {
        {"63 bytes are never compressed", 1, Compressible(63, 0), false},
        {"64 compressible bytes", 1, Compressible(64, 0), true},
        {"large compressible payload", 1, Compressible(5000, 3), true},
        {"incompressible payload", 1, Payload(4000, 9), false},
        {"compression not enabled", 0, Compressible(5000, 3), false},
        {"other flag bits do not enable it", 2, Compressible(5000, 3), false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(kOk, db.Create(path, c.flags));
        const Sel s(2, 1);
        ASSERT_EQ(kOk, Put(s, c.data, 10));
        const uint32_t size = static_cast<uint32_t>(c.data.size());
        const SRecordHeader rh = DiskRecord(path, OffsetOf(s));
        // The sizes are held three times: in the record header, in the entry on disk and in the
        // index in memory. They must be equal, since reading refuses a record whose entry and
        // header disagree.
        const SIndexEntry e = EntryAt(0, 1);
        EXPECT_EQ(size, rh.Size);
        EXPECT_EQ(size, e.Size);
        EXPECT_EQ(rh.CmprSize, e.CmprSize);
        EXPECT_EQ(rh.CmprSize, TestPeer::GetRecordIndex(db).at(s).CmprSize);
        // Equal sizes mark a payload stored as it is; a smaller CmprSize marks a compressed one.
        if (c.compressed)
            EXPECT_LT(rh.CmprSize, size);
        else
            EXPECT_EQ(size, rh.CmprSize);
        EXPECT_EQ(c.data, Read(s));
        ASSERT_EQ(kOk, db.Close());
        // After reopening, the form of the payload can only be known from what the file says.
        ASSERT_EQ(kOk, db.Open(path, true));
        EXPECT_EQ(c.data, Read(s));
    }
}

// A compressed record whose entry claims gigabytes of stored bytes (a
// damaged file) reads as damaged without room being made for them.
TEST_F(RecordTest, CompressedRecordClaimingMoreThanTheFileIsDamagedWithoutAllocatingIt)
{
    (void)db.Close();
    ASSERT_EQ(kOk, db.Create(path, kCompressFlag));
    const auto data = Compressible(5000, 1);
    ASSERT_EQ(kOk, Put(Sel(1, 1), data));
    // Makes sure the record really is stored compressed; a plain one would not test this way of
    // reading.
    ASSERT_LT(EntryAt(0, 1).CmprSize, 5000u);
    // Computed while the database is open, because the position of the index comes from its
    // header.
    const uint64_t at = EntryPos(TestPeer::GetHeader(db).IndexOfs, 0, 1);
    (void)db.Close();
    std::vector<uint8_t> huge(4);
    // 0xC0000000 is 3 GiB. Alloc is raised along with CmprSize, so that the stored size does not
    // exceed the reserved space and the entry is not contradictory in that respect. Size stays
    // 5000.
    Put32(huge.data(), 0xC0000000u);
    PatchBytes(path, at + 16, huge); // Alloc
    PatchBytes(path, at + 24, huge); // CmprSize
    // Opening succeeds: the claim is found out only when the record is read.
    ASSERT_EQ(kOk, db.Open(path, true));
    std::vector<uint8_t> out(5000);
    // Reset right before the call, so that only what Get asks for is measured.
    g_largestArray = 0;
    EXPECT_EQ(kErrCorrupted, db.Get(Sel(1, 1), out.data()));
    // 1 MiB leaves room for working buffers and is still far below the 3 GiB claimed.
    EXPECT_LT(g_largestArray, 1u << 20);
}

TEST_F(RecordTest, StoredRecordIsReadInOneReadAndRefusedWhenItsHeaderDisagrees)
{
    const std::vector<uint8_t> data = Payload(3000, 7);
    ASSERT_EQ(kOk, Put(Sel(1, 1), data));
    ASSERT_EQ(kOk, Put(Sel(1, 2), data));
    // Clears the counts of the writes above. Read calls GetSize and then Get, so a total of one
    // read also means that GetSize is answered from memory.
    env.Reset();
    EXPECT_EQ(data, Read(Sel(1, 1)));
    EXPECT_EQ(1u, env.Count(kOpRead)) << "header and payload in one read";

    // Each field Get checks, made to disagree in the record header on disk.
    struct SCase {
        const char* what;
        uint32_t at; // offset in the 23-byte record header
        std::vector<uint8_t> bytes;
    };
    // Each case changes one field and leaves the index entry as it was, so only the comparison of
    // the two can reveal it.
    const SCase cases[] = {
        {"magic", 0, {0, 0}},
        {"free", 2, {0}},
        {"class", 3, {9, 0}},
        {"oid", 7, {1, 0, 0, 0}}, // names record 1 at record 2's place
        {"size", 15, {1, 0, 0, 0}},
        {"stored size", 19, {1, 0, 0, 0}},
    };
    // Has to be fetched before Close, as it comes from the index in memory.
    const uint64_t at = OffsetOf(Sel(1, 2));
    ASSERT_EQ(kOk, db.Close());
    const std::vector<uint8_t> original = ReadBytes(path);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the undamaged file each time, so the damage of two cases never adds up.
        WriteBytes(path, original);
        PatchBytes(path, at + c.at, c.bytes);
        ASSERT_EQ(kOk, db.Open(path, true));
        std::vector<uint8_t> out(3000, 0xEE);
        EXPECT_EQ(kErrCorrupted, db.Get(Sel(1, 2), out.data()));
        // The buffer was filled with 0xEE, so zeros mean that the failed Get cleared it; neither
        // payload nor the old content is left.
        EXPECT_EQ(std::vector<uint8_t>(3000, 0), out) << "no bytes handed out";
        // Damage in one record must not affect its neighbour.
        EXPECT_EQ(data, Read(Sel(1, 1)));
        EXPECT_EQ(kOk, db.Close());
    }
    // A record cut short by the end of the file.
    WriteBytes(path, std::vector<uint8_t>(original.begin(), original.begin() + static_cast<long>(at + 100)));
    // The cut leaves the header and 77 of the 3000 payload bytes, and takes away the index behind
    // the data. Open may refuse such a file; if it does open it, reading the record has to fail.
    if (db.Open(path, true) == kOk) {
        std::vector<uint8_t> out(3000, 0xEE);
        EXPECT_EQ(kErrCorrupted, db.Get(Sel(1, 2), out.data()));
        EXPECT_EQ(kOk, db.Close());
    }
}

// Entry damage against every way a record is read: when the index entry and
// the record header at its place disagree about the record (its sizes, its
// place, its selector), each read fails with 17002 and hands out no byte,
// also where the entry claims a record of no bytes.
TEST(RecordEntryDamage, EveryReadPathRefusesARecordItsEntryMisdescribes)
{
    ScratchDir dir;
    const std::string path = dir / "e.zud";
    const Sel plain(1, 1), packed(1, 2), other(1, 3);
    const std::vector<uint8_t> plainData = Payload(3000, 3), packedData = Compressible(5000, 1);
    {
        CVEKBlobDB w;
        ASSERT_EQ(kOk, w.Create(path, kCompressFlag));
        ASSERT_EQ(kOk, w.Set(plain, plainData.data(), 3000, 0));
        ASSERT_EQ(kOk, w.Set(packed, packedData.data(), 5000, 0));
        ASSERT_EQ(kOk, w.Set(other, plainData.data(), 2000, 0));
        ASSERT_EQ(kOk, w.Close());
    }
    const std::vector<uint8_t> original = ReadBytes(path);
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    // Gives the slot counted from 1, as EntryPos expects it, and 0 for a selector that is not
    // there; hence the "- 1" wherever the result indexes the list.
    const auto slotOf = [&](Sel s) {
        for (uint32_t i = 0; i < entries.size(); ++i)
            if (entries[i].Class == s.Class && entries[i].Oid == s.Oid)
                return i + 1;
        return 0u;
    };
    ASSERT_LT(entries[slotOf(packed) - 1].CmprSize, 5000u) << "the fixture's record is not stored compressed";
    const uint64_t indexOfs = DiskHeader(path).IndexOfs;
    struct SDamage {
        const char* what;
        Sel victim, reads; // the record damaged, and the selector its entry names then
        uint32_t field;    // offset in the 28-byte entry
        std::vector<uint8_t> bytes;
    };
    const uint64_t otherOfs = entries[slotOf(other) - 1].Offset;
    std::vector<uint8_t> otherOfsBytes(8);
    // Offsets are stored with the lowest byte first: 0x1234 becomes 34 12 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        otherOfsBytes[i] = static_cast<uint8_t>(otherOfs >> (8 * i));
    // In the entry, Size is at 20 and CmprSize at 24. B7 0B is 0x0BB7 = 2999, one less than the
    // 3000 written. Lowered alone, Size differs from CmprSize as in a compressed record; with both
    // lowered, the entry agrees with itself and only the record header tells. After a changed
    // selector the record is asked for under the new name, while its header still carries the old
    // one.
    const SDamage damages[] = {
        {"sizes zeroed", plain, plain, 20, std::vector<uint8_t>(8, 0)},
        {"sizes of a compressed record zeroed", packed, packed, 20, std::vector<uint8_t>(8, 0)},
        {"size lowered", plain, plain, 20, {0xB7, 0x0B, 0, 0}},
        {"both sizes lowered", plain, plain, 20, {0xB7, 0x0B, 0, 0, 0xB7, 0x0B, 0, 0}},
        {"stored size changed", packed, packed, 24, {0x01}},
        {"offset moved", plain, plain, 8, {static_cast<uint8_t>(entries[slotOf(plain) - 1].Offset + 1)}},
        {"offset of another record", plain, plain, 8, otherOfsBytes},
        {"OID changed", plain, Sel(1, 77), 4, {77, 0, 0, 0}},
        {"class changed", packed, Sel(5, 2), 0, {5, 0}},
    };
    // One way to read a record: setUp puts the engine into the needed mode before Open, and read
    // returns the result code and fills the buffer.
    struct SPath {
        const char* what;
        std::function<void(CVEKBlobDB&)> setUp;
        std::function<uint32_t(CVEKBlobDB&, Sel, std::vector<uint8_t>&)> read;
    };
    const auto get = [](CVEKBlobDB& db, Sel s, std::vector<uint8_t>& out) -> uint32_t { return db.Get(s, out.data()); };
    const SPath paths[] = {
        {"Get without a turn", [](CVEKBlobDB&) {}, get},
        {"Get in a turn", [](CVEKBlobDB& db) { db.SetExclusive(true); }, get},
        {"Get through the cache", [](CVEKBlobDB& db) { db.SetCacheOptions(true, 0, true); },
         [](CVEKBlobDB& db, Sel s, std::vector<uint8_t>& out) {
             // The second Get runs only if the first succeeded, and would then show what the cache
             // serves. A failure of the first is already the answer.
             const uint32_t first = db.Get(s, out.data());
             return first == kOk ? uint32_t(db.Get(s, out.data())) : first;
         }},
        {"Get of a list", [](CVEKBlobDB&) {},
         [](CVEKBlobDB& db, Sel s, std::vector<uint8_t>& out) -> uint32_t {
             return db.Get(std::vector<Sel> {s}, out.data());
         }},
        {"GetRange", [](CVEKBlobDB&) {},
         [](CVEKBlobDB& db, Sel s, std::vector<uint8_t>& out) {
             uint32_t size = 0;
             const uint32_t r = db.GetSize(s, size);
             // Asks for as many bytes as the entry claims. With the sizes zeroed that is a range
             // of no bytes, which has to fail like the others.
             return r == kOk ? uint32_t(db.GetRange(s, 0, out.data(), size)) : r;
         }},
        {"ReadEachRecord", [](CVEKBlobDB&) {},
         [](CVEKBlobDB& db, Sel s, std::vector<uint8_t>& out) -> uint32_t {
             // Copies only what is handed out under the damaged selector, at most the size of the
             // buffer. Returning true keeps the walk going, so the error has to come from the
             // engine.
             return db.ReadEachRecord([&](const Sel& at, const uint8_t* data, uint32_t size) {
                 if (at == s)
                     std::copy(data, data + std::min<size_t>(size, out.size()), out.begin());
                 return true;
             });
         }},
    };
    for (const SDamage& d : damages) {
        // Every damage meets every way of reading, 9 * 6 = 54 combinations, each with a fresh file
        // and a new engine so that no cached record carries over.
        for (const SPath& p : paths) {
            SCOPED_TRACE(std::string(d.what) + ", " + p.what);
            WriteBytes(path, original);
            PatchBytes(path, EntryPos(indexOfs, 0, slotOf(d.victim)) + d.field, d.bytes);
            CVEKBlobDB db;
            p.setUp(db);
            ASSERT_EQ(kOk, db.Open(path, true));
            // Larger than the largest record, 5000 bytes, so whatever a wrong read delivers stays
            // inside the buffer.
            std::vector<uint8_t> out(6000, 0xEE);
            EXPECT_EQ(kErrCorrupted, p.read(db, d.reads, out));
            // A failing read may clear the buffer or leave it alone, so both 0 and 0xEE are
            // accepted; any other value is payload that got out.
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0 || b == 0xEE; }))
                << "bytes handed out";
            // The records the damage did not touch read as they are.
            std::vector<uint8_t> got(2000);
            // Also holds when the damaged entry points at this very record: its own entry and
            // header still agree.
            EXPECT_EQ(kOk, db.Get(other, got.data()));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), plainData.begin()));
        }
    }
}

TEST_F(RecordTest, SequentialOidsFollowFileOrder)
{
    // Three classes are written in turn, so the records of class 5 do not lie side by side and the
    // listing has to pick them out.
    for (uint32_t oid : {30u, 10u, 20u}) {
        ASSERT_EQ(kOk, Put(Sel(5, oid), Payload(50, oid)));
        ASSERT_EQ(kOk, Put(Sel(4, oid), Payload(50, oid)));
        ASSERT_EQ(kOk, Put(Sel(6, oid), Payload(50, oid)));
    }
    // The value put in beforehand must be gone afterwards: GetOids replaces the list and does not
    // append to it.
    TVZUOID oids {99};
    ASSERT_EQ(kOk, db.GetOids(5, oids, true));
    EXPECT_EQ((TVZUOID {30, 10, 20}), oids);
    ASSERT_EQ(kOk, db.GetOids(5, oids, false));
    EXPECT_EQ((TVZUOID {10, 20, 30}), oids);
    // A class without records is no error; the list just comes back empty.
    ASSERT_EQ(kOk, db.GetOids(7, oids, true));
    EXPECT_TRUE(oids.empty());

    // An overwrite moves the record to the end of the file.
    ASSERT_EQ(kOk, Put(Sel(5, 30), Payload(50, 1)));
    ASSERT_EQ(kOk, db.GetOids(5, oids, true));
    EXPECT_EQ((TVZUOID {10, 20, 30}), oids);

    // Thousands of records, written in a shuffled order of their OIDs, of
    // sizes that spread their offsets over three bytes.
    TVZUOID written(3000);
    // OIDs 1, 8, 15 and so on up to 20994.
    for (uint32_t i = 0; i < written.size(); ++i)
        written[i] = i * 7 + 1;
    std::mt19937 rng(5);
    std::shuffle(written.begin(), written.end(), rng);
    db.SetSyncLevel(kSyncNone);
    // Sizes run from 1 to 300, about 150 on average. With 23 bytes of header each, 3000 records
    // take some 520000 bytes, well past the 65536 that two bytes of offset can express.
    for (uint32_t oid : written)
        ASSERT_EQ(kOk, Put(Sel(8, oid), Payload(oid % 300 + 1, oid)));
    // Mostly the order of the writes; the place the overwrite above freed
    // was taken again. The file order is the order of the offsets.
    std::vector<std::pair<uint64_t, uint32_t>> placed;
    // The expected order is worked out from the offsets themselves, independently of the sort
    // under test.
    for (const auto& kv : TestPeer::GetRecordIndex(db))
        if (kv.first.Class == 8)
            placed.emplace_back(kv.second.Offset, kv.first.Oid);
    std::sort(placed.begin(), placed.end());
    TVZUOID byOffset;
    for (const auto& p : placed)
        byOffset.push_back(p.second);
    ASSERT_EQ(kOk, db.GetOids(8, oids, true));
    EXPECT_EQ(byOffset, oids);
    // The first 1000 in the order of writing. The expected result is the full file order with all
    // other OIDs left out, so a partial list must keep the same relative order.
    TVZUOID some(written.begin(), written.begin() + 1000);
    ASSERT_EQ(kOk, db.OptimizeOids(8, some));
    TVZUOID expected;
    for (uint32_t oid : byOffset)
        if (std::find(written.begin(), written.begin() + 1000, oid) != written.begin() + 1000)
            expected.push_back(oid);
    EXPECT_EQ(expected, some);
}

// The listing: every record once, in selector order whatever the order of
// the writes, with the size of its latest version; the visitor may read the
// records and stop the walk.
TEST_F(RecordTest, ForEachRecordListsInSelectorOrderAndStopsWhenAsked)
{
    // The map sorts by selector, so it supplies the expected order as well as the sizes.
    std::map<Sel, uint32_t> expected;
    for (const Sel& s : {Sel(7, 3), Sel(2, 9), Sel(7, 1), Sel(2, 1), Sel(300, 5), Sel(2, 70000)}) {
        // The remainder is taken before the class is added: 2.9 gives 90 + 2 = 92, and 2.70000
        // gives 700000 % 997 + 2 = 108.
        const uint32_t size = 10 * s.Oid % 997 + s.Class;
        ASSERT_EQ(kOk, Put(s, Payload(size, s.Oid)));
        expected[s] = size;
    }
    ASSERT_EQ(kOk, Put(Sel(7, 3), Payload(5000, 3))); // moves to the end of the file
    expected[Sel(7, 3)] = 5000;
    ASSERT_EQ(kOk, Put(Sel(2, 1), Payload(0, 1))); // a record of no bytes
    expected[Sel(2, 1)] = 0;
    ASSERT_EQ(kOk, db.Remove(Sel(2, 9)));
    expected.erase(Sel(2, 9));

    using TListing = std::vector<std::pair<Sel, uint32_t>>;
    TListing seen;
    ASSERT_EQ(kOk, db.ForEachRecord([&](const Sel& s, uint32_t size) {
        seen.emplace_back(s, size);
        // One byte more than needed, so that the record of no bytes also gets a valid pointer; cut
        // back before the comparison.
        std::vector<uint8_t> out(size + 1);
        EXPECT_EQ(kOk, db.Get(s, out.data()));
        out.resize(size);
        EXPECT_EQ(Payload(size, s.Oid), out) << s.Class << ":" << s.Oid;
        return true;
    }));
    EXPECT_EQ(TListing(expected.begin(), expected.end()), seen);

    uint32_t calls = 0;
    // Returns true on the first call and false on the second, so the walk ends after two. Stopping
    // early still counts as success.
    EXPECT_EQ(kOk, db.ForEachRecord([&](const Sel&, uint32_t) { return ++calls < 2; }));
    EXPECT_EQ(2u, calls);
}

TEST_F(RecordTest, OptimizeOidsPutsAListIntoFileOrder)
{
    for (uint32_t oid : {10u, 30u, 20u})
        ASSERT_EQ(kOk, Put(Sel(5, oid), Payload(50, oid)));
    // A record of another class in the same file, which must not get into the result.
    ASSERT_EQ(kOk, Put(Sel(6, 40), Payload(50, 40)));
    // Twice: the random shuffle before the sort must not show in the result.
    for (int round = 0; round < 2; ++round) {
        TVZUOID oids {20, 10, 30};
        ASSERT_EQ(kOk, db.OptimizeOids(5, oids));
        EXPECT_EQ((TVZUOID {10, 30, 20}), oids);
    }
    // The list need not name every record of the class.
    TVZUOID part {20, 10};
    ASSERT_EQ(kOk, db.OptimizeOids(5, part));
    EXPECT_EQ((TVZUOID {10, 20}), part);
}

TEST_F(RecordTest, OptimizeOidsLeavesAnInvalidListUnchanged)
{
    for (uint32_t oid : {10u, 30u, 20u})
        ASSERT_EQ(kOk, Put(Sel(5, oid), Payload(50, oid)));
    ASSERT_EQ(kOk, Put(Sel(6, 7), Payload(50, 7)));
    const TVZUOID cases[] = {
        {30, 20, 20},    // duplicate
        {30, 10, 10, 20}, // duplicate of a complete list
        {30, 99},        // no such record
        {30, 7},         // a record of another class
        {},
    };
    for (const TVZUOID& c : cases) {
        TVZUOID oids = c;
        // An unusable list is not reported: the call returns success, and only the unchanged order
        // shows that nothing was sorted.
        EXPECT_EQ(kOk, db.OptimizeOids(5, oids));
        EXPECT_EQ(c, oids);
    }
    ASSERT_EQ(kOk, db.Close());
    // The same holds for a closed database: success, and the list stays as it was.
    TVZUOID oids {30, 20};
    EXPECT_EQ(kOk, db.OptimizeOids(5, oids));
    EXPECT_EQ((TVZUOID {30, 20}), oids);
}

TEST_F(RecordTest, EmptyRecordIsFoundReadsNothingAndIsNeverCached)
{
    db.SetCacheOptions(true, 0, true);
    const uint8_t none = 0;
    // A slack of 10% of nothing is nothing, so no space gets reserved, as the allocated size below
    // confirms.
    ASSERT_EQ(kOk, db.Set(Sel(1, 1), &none, 0, 10));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "written" : "reopened");
        EXPECT_TRUE(db.HasRecord(Sel(1, 1)));
        uint32_t size = 77;
        EXPECT_EQ(kOk, db.GetSize(Sel(1, 1), size));
        EXPECT_EQ(0u, size);
        uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(kOk, db.Get(Sel(1, 1), buffer));
        // Read twice, because a cache filled by the first Get would serve the second.
        EXPECT_EQ(kOk, db.Get(Sel(1, 1), buffer));
        EXPECT_EQ(0xAA, buffer[0]);
        EXPECT_EQ(nullptr, TestPeer::GetCachedRecord(db, Sel(1, 1)));
        EXPECT_EQ(0u, AllocOf(Sel(1, 1)));
        ASSERT_EQ(kOk, db.Close());
        ASSERT_EQ(kOk, db.Open(path, false));
        // Set again so that the second pass also runs with the cache on.
        db.SetCacheOptions(true, 0, true);
    }
    // Removed, its entry is never-used again (it has no space to offer).
    ASSERT_EQ(kOk, db.Remove(Sel(1, 1)));
    EXPECT_TRUE(EntryAt(0, 1).IsNeverUsed());
}

TEST_F(RecordTest, RemovesCountsEveryCallAndClassCountsStayAtZero)
{
    ASSERT_EQ(kOk, Put(Sel(1, 1), Payload(10, 1)));
    ASSERT_EQ(kOk, Put(Sel(2, 1), Payload(10, 2)));
    CapturedLog log(dir / "engine.log");
    db.SetLogFile(log.get());
    // The counter is compared with this value, not with a fixed number.
    const uint32_t removes = Stats().Removes;

    EXPECT_EQ(kOk, db.Remove(Sel(1, 1)));
    EXPECT_EQ(kErrNoRecord, db.Remove(Sel(1, 1)));
    EXPECT_EQ(kErrNoRecord, db.Remove(Sel(9, 9)));
    // Class 1 is empty by now, so this call succeeds without removing a record and adds nothing to
    // Removes: the three counted are the direct calls, two of which found nothing.
    EXPECT_EQ(kOk, db.RemoveSelector(1));
    EXPECT_EQ(removes + 3, Stats().Removes);
    EXPECT_EQ(3u, log.Count("+ Remove record"));
    EXPECT_EQ(2u, log.Count("- Done")) << "absent selectors end without it";

    EXPECT_EQ(0u, Count(1));
    EXPECT_EQ(1u, Count(2));
    // Class 0 sums up all classes, here only the one record of class 2.
    EXPECT_EQ(1u, Count(0));
    EXPECT_EQ(1u, db.GetClassCounts().count(1)) << "a class stays listed with count 0";
    db.SetLogFile(nullptr); // the log goes before the fixture's engine closes
}

TEST_F(RecordTest, VectorFormsHandleAbsentSelectors)
{
    const std::vector<uint8_t> a = Payload(100, 1), b = Payload(50, 2), c = Payload(70, 3);
    ASSERT_EQ(kOk, Put(Sel(1, 1), a));
    ASSERT_EQ(kOk, Put(Sel(1, 2), b));
    ASSERT_EQ(kOk, Put(Sel(1, 3), c));

    uint32_t total = 999;
    // The sum passes over the absent selector and goes on: 100 + 50 = 150, together with the error
    // code. The total is therefore set even on failure.
    EXPECT_EQ(kErrNoRecord, db.GetSize({Sel(1, 1), Sel(1, 9), Sel(1, 2)}, total));
    EXPECT_EQ(150u, total);
    EXPECT_EQ(kOk, db.GetSize({Sel(1, 1), Sel(1, 2), Sel(1, 3)}, total));
    EXPECT_EQ(220u, total);
    EXPECT_EQ(kOk, db.GetSize(std::vector<Sel> {}, total));
    EXPECT_EQ(0u, total);
    uint32_t single = 999;
    EXPECT_EQ(kErrNoRecord, db.GetSize(Sel(1, 9), single));
    // On a missing record the single form leaves the output as it was, while GetAllocSize sets it
    // to 0.
    EXPECT_EQ(999u, single);
    uint32_t alloc = 999;
    EXPECT_EQ(kErrNoRecord, db.GetAllocSize(Sel(1, 9), alloc));
    EXPECT_EQ(0u, alloc);

    const uint32_t gets = Stats().Gets;
    std::vector<uint8_t> buffer(300, 0xEE);
    // Unlike GetSize, Get stops at the first absent selector: the two records before it are
    // delivered, 1.3 behind it is not, and the buffer stays untouched from byte 150 on.
    EXPECT_EQ(kErrNoRecord, db.Get({Sel(1, 1), Sel(1, 2), Sel(1, 9), Sel(1, 3)}, buffer.data()));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), buffer.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), buffer.begin() + 100));
    EXPECT_EQ(std::vector<uint8_t>(150, 0xEE), std::vector<uint8_t>(buffer.begin() + 150, buffer.end()));
    // Only the two records read are counted, not the absent one.
    EXPECT_EQ(gets + 2, Stats().Gets);
    // Records are packed one behind the other in the order of the list, not of the file: the 70
    // bytes of 1.3 first, then 1.1 from byte 70.
    EXPECT_EQ(kOk, db.Get({Sel(1, 3), Sel(1, 1)}, buffer.data()));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), buffer.begin()));
    EXPECT_TRUE(std::equal(a.begin(), a.end(), buffer.begin() + 70));
}

// Such records can be written and GetSize finds them, yet HasRecord denies them. Code that must
// know about class 0 or OID 0 has to ask GetSize.
TEST_F(RecordTest, HasRecordIsFalseForClassZeroOrOidZero)
{
    ASSERT_EQ(kOk, Put(Sel(0, 5), Payload(10, 1)));
    ASSERT_EQ(kOk, Put(Sel(5, 0), Payload(10, 2)));
    ASSERT_EQ(kOk, Put(Sel(5, 1), Payload(10, 3)));
    uint32_t size = 0;
    EXPECT_EQ(kOk, db.GetSize(Sel(0, 5), size));
    EXPECT_EQ(kOk, db.GetSize(Sel(5, 0), size));
    EXPECT_FALSE(db.HasRecord(Sel(0, 5)));
    EXPECT_FALSE(db.HasRecord(Sel(5, 0)));
    EXPECT_TRUE(db.HasRecord(Sel(5, 1)));
    EXPECT_FALSE(db.HasRecord(Sel(5, 2)));
}

TEST_F(RecordTest, CachedCompressedRecordIsServedWithoutFileAccess)
{
    ASSERT_EQ(kOk, db.Create(path, 1));
    db.SetCacheOptions(true, 0, true);
    const std::vector<uint8_t> data = Compressible(4000, 5);
    ASSERT_EQ(kOk, Put(Sel(1, 1), data));
    // The same data under a second selector that is never read before the fault is armed, so it
    // cannot be in the cache.
    ASSERT_EQ(kOk, Put(Sel(1, 2), data));
    ASSERT_LT(TestPeer::GetRecordIndex(db).at(Sel(1, 1)).CmprSize, 4000u);
    EXPECT_EQ(data, Read(Sel(1, 1))); // the first read fills the cache
    ASSERT_NE(nullptr, TestPeer::GetCachedRecord(db, Sel(1, 1)));

    const uint32_t gets = Stats().Gets;
    env.Reset();
    // From here on a read of the file fails, so a successful Get can only have come from memory.
    env.FailAt(kOpRead, 1, EIO, true);
    std::vector<uint8_t> out(4000);
    db.SetCacheOptions(false, 0, false); // turning the cache off keeps what it holds
    EXPECT_EQ(kOk, db.Get(Sel(1, 1), out.data()));
    EXPECT_EQ(0u, env.Count(kOpRead));
    EXPECT_EQ(30005u, db.Get(Sel(1, 2), out.data())) << "the uncached record needs the file";
    env.Reset();
    // The failed Get of 1.2 was given the same buffer, so this also requires that it left the
    // bytes of 1.1 in place.
    EXPECT_EQ(data, out);
    // The failed read counts as a Get too, unlike a request for an absent selector.
    EXPECT_EQ(gets + 2, Stats().Gets);

    // Writing the record drops its cached copy.
    ASSERT_EQ(kOk, Put(Sel(1, 1), Compressible(4000, 6)));
    EXPECT_EQ(nullptr, TestPeer::GetCachedRecord(db, Sel(1, 1)));
    EXPECT_EQ(Compressible(4000, 6), Read(Sel(1, 1)));
}

// Class 0 with OID 0 is what a freed record header carries, so no record may have that selector.
TEST_F(RecordTest, SelectorZeroZeroIsRefusedAndChangesNothing)
{
    ASSERT_EQ(kOk, Put(Sel(1, 1), Payload(100, 1)));
    const std::vector<uint8_t> before = ReadBytes(path);
    const CVEKBlobDB::SStats stats = Stats();
    const std::vector<uint8_t> data = Payload(100, 2);
    uint32_t r = 0;
    // Counts the operations that would change the file; none may happen, not even one that is
    // undone later.
    EXPECT_EQ(0u, CountMutations(env, [&] { r = db.Set(Sel(0, 0), data.data(), 100, 10); }));
    EXPECT_EQ(kErrCorrupted, r);
    EXPECT_EQ(before, ReadBytes(path));
    const CVEKBlobDB::SStats after = Stats();
    // The refused call does not appear in the statistics either.
    EXPECT_EQ(stats.Sets, after.Sets);
    EXPECT_EQ(stats.Allocs, after.Allocs);
    EXPECT_EQ(1u, Count(0));
    EXPECT_EQ(1u, TestPeer::GetRecordIndex(db).size());
}

// ---- Randomized round trip.

// The shadow keeps size and seed; payloads are regenerated when checked.
struct SShadowRec {
    uint32_t size;
    uint32_t seed;
};

// Must give the same bytes for the same record at writing and at checking, since the shadow holds
// no payload. In a compressing run only even seeds give compressible data, so both stored forms
// are mixed in one file.
std::vector<uint8_t> ShadowBytes(const SShadowRec& r, bool compressible)
{
    return compressible && r.seed % 2 == 0 ? Compressible(r.size, r.seed) : Payload(r.size, r.seed);
}

::testing::AssertionResult MatchesShadow(CVEKBlobDB& db, const std::map<Sel, SShadowRec>& shadow, bool compressible)
{
    // The loop below goes through the shadow only and would miss a record that the engine holds in
    // excess; comparing the counts catches it.
    const size_t held = TestPeer::GetRecordIndex(db).size();
    if (held != shadow.size())
        return ::testing::AssertionFailure() << held << " records in the engine, " << shadow.size() << " in the shadow";
    std::vector<uint8_t> got;
    for (const auto& kv : shadow) {
        const std::vector<uint8_t> want = ShadowBytes(kv.second, compressible);
        uint32_t size = 0;
        if (db.GetSize(kv.first, size) != kOk || size != want.size())
            return ::testing::AssertionFailure() << "size of " << kv.first.Class << "." << kv.first.Oid;
        // The extra byte keeps the pointer valid for a record of no bytes, and resize drops it
        // again.
        got.assign(size + 1, 0);
        if (db.Get(kv.first, got.data()) != kOk)
            return ::testing::AssertionFailure() << "Get of " << kv.first.Class << "." << kv.first.Oid;
        got.resize(size);
        if (got != want)
            return ::testing::AssertionFailure() << "bytes of " << kv.first.Class << "." << kv.first.Oid;
    }
    return ::testing::AssertionSuccess();
}

// Applies the same random operations to the engine and to a map of what should be there, then
// compares the two before and after reopening. The flags go to Create; any value but 0 also turns
// on compressible payloads.
void RoundTrip(uint32_t flags, uint32_t operations)
{
    ScratchDir dir;
    const std::string path = dir / "trip.vdb";
    const bool compressible = flags != 0;
    std::map<Sel, SShadowRec> shadow;
    // A fixed seed, so that a failure at a given operation number can be repeated.
    std::mt19937 rng(20240611);
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(path, flags));
    for (uint32_t i = 0; i < operations; ++i) {
        const uint32_t roll = rng() % 100;
        // Four classes and operations / 2 OIDs: 100000 operations draw from 200000 selectors, so
        // new records, overwrites and removals of absent ones all occur.
        const Sel s(static_cast<uint16_t>(1 + rng() % 4), 1 + rng() % (operations / 2));
        if (roll < 15) {
            const uint32_t r = db.Remove(s);
            // The shadow is asked before it is changed, as it decides which result is right.
            ASSERT_EQ(shadow.count(s) ? kOk : kErrNoRecord, r) << "operation " << i;
            shadow.erase(s);
        } else {
            // Sizes from 0 to 4000 include empty records and stay below the 4096 bytes above which
            // slack is added unasked; the slack comes only from the 0 or 10% chosen below.
            const SShadowRec rec {static_cast<uint32_t>(rng() % 4001), static_cast<uint32_t>(rng())};
            const std::vector<uint8_t> data = ShadowBytes(rec, compressible);
            ASSERT_EQ(kOk, db.Set(s, data.data(), rec.size, rng() % 2 ? 10 : 0)) << "operation " << i;
            shadow[s] = rec;
        }
    }
    // First against the index built up in memory, then, after reopening, against the one read from
    // the file.
    EXPECT_TRUE(MatchesShadow(db, shadow, compressible));
    ASSERT_EQ(kOk, db.Close());
    ASSERT_EQ(kOk, db.Open(path, false));
    EXPECT_TRUE(MatchesShadow(db, shadow, compressible));
    uint32_t total = 0;
    EXPECT_EQ(kOk, db.GetNumberOfRecords(0, total));
    EXPECT_EQ(shadow.size(), total);
}

TEST(RecordRoundTrip, RandomSetsRemovesAndRewritesReadBackAfterReopen)
{
    RoundTrip(0, 100000);
}

TEST(RecordRoundTrip, CompressedRecordsReadBackAfterReopen)
{
    RoundTrip(1, 30000);
}

} // namespace
} // namespace vlx::test
