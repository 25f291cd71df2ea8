// Damage matrix. One field of a real database, or of the journal that a
// stopped structural change left behind, is damaged at a time. For each:
// opening must report the damage with its code, and the maintenance tool's
// two repairs (Optimize/Repair, and Diagnosis with its self-test) must bring
// the database back to a state that opens, keeping every record whose own
// bytes were not hit. What may be lost is part of each row: a record whose
// selector was damaged, or the records that a damaged journal overwrote.
//
// Each row prints one line: how many records each repair recovered.
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "RecordingUi.h"
#include "JournalFile.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

constexpr uint32_t kRecords = 2100; // two index pages
constexpr char kHealthy[] = "Database is healthy!";

// ---- The database every row starts from, built once per process.

struct SJournalState {
    std::vector<uint8_t> db;      // the database file as the stop left it
    std::vector<uint8_t> journal; // the journal file beside it
    std::vector<uint64_t> records; // where each journal record starts
};

struct SFixture {
    std::vector<uint8_t> db;
    SDbHeader header;
    std::map<Sel, std::vector<uint8_t>> live; // the committed records
    std::vector<Sel> removed;                 // must never come back
    std::map<Sel, uint64_t> offsets;          // record header of each live record
    std::map<Sel, uint64_t> entries;          // index entry of each live record
    // The record whose header rows damage, and one of its class that a
    // damaged selector can collide with; the same pair for the index entry rows.
    Sel victim = BuiltSel(1000), victimTwin = BuiltSel(1003);
    Sel entryRec = BuiltSel(1500), entryTwin = BuiltSel(1503);
    Sel empty = Sel(7, 2); // a record of no bytes
    SJournalState pageAppend; // stopped after the new page and header were written
    SJournalState resize;     // stopped after the old index was erased
};

std::vector<uint64_t> JournalRecords(const std::vector<uint8_t>& j)
{
    std::vector<uint64_t> out;
    uint64_t at = CJournalFile::kHeaderSize;
    while (at + CJournalFile::kRecordHeaderSize <= j.size()) {
        out.push_back(at);
        at += CJournalFile::kRecordHeaderSize + Get32(j.data() + at + 12);
    }
    return out;
}

// Runs change on a copy of base, stopping the process after 1, 2, ...
// mutating operations, until the files on disk satisfy wanted.
SJournalState StopWhen(const std::vector<uint8_t>& base, const DbOperation& change,
                       const std::function<bool(const std::string& db, const std::vector<uint8_t>& journal)>& wanted)
{
    ScratchDir dir;
    const std::string path = dir / "main.zud";
    const std::string journal = CJournalFile::JournalName(path);
    WriteBytes(path, base);
    uint64_t total = 0;
    {
        CFaultEnv env;
        CVEKBlobDB db(env);
        if (db.Open(path, false) != kOk)
            throw std::runtime_error("fixture does not open");
        total = CountMutations(env, [&] { RunOp(change, db); });
    }
    for (uint64_t n = 1; n < total; ++n) {
        WriteBytes(path, base);
        ::unlink(journal.c_str());
        CStopEnv stop(UINT64_MAX, false);
        auto db = std::make_unique<CVEKBlobDB>(stop);
        if (db->Open(path, false) != kOk)
            throw std::runtime_error("fixture does not open");
        stop.StopAfter(n);
        RunOp(change, *db);
        db.reset();
        if (!Exists(journal))
            continue;
        const std::vector<uint8_t> j = ReadBytes(journal);
        if (j.size() > 6 && j[6] == 1 && wanted(path, j))
            return SJournalState {ReadBytes(path), j, JournalRecords(j)};
    }
    throw std::runtime_error("no stop point leaves the wanted journal");
}

SFixture BuildFixture()
{
    SFixture fx;
    ScratchDir dir;
    const std::string path = dir / "base.zud";
    {
        CVEKBlobDB db;
        if (db.Create(path, 0) != kOk)
            throw std::runtime_error("Create failed");
        auto put = [&](const Sel& s, const std::vector<uint8_t>& p) {
            if (db.Set(s, p.data(), static_cast<uint32_t>(p.size()), 0) != kOk)
                throw std::runtime_error("Set failed");
            fx.live[s] = p;
        };
        for (uint32_t i = 0; i < kRecords; ++i)
            put(BuiltSel(i), BuiltPayload(i));
        put(fx.empty, {});
        // Free records: two removes (one per page) and an overwrite that
        // moves its record to the end; a new small record reuses one of them.
        for (uint32_t i : {10u, 2010u}) {
            if (db.Remove(BuiltSel(i)) != kOk)
                throw std::runtime_error("Remove failed");
            fx.live.erase(BuiltSel(i));
            fx.removed.push_back(BuiltSel(i));
        }
        put(BuiltSel(20), Payload(40, 7777));
        put(Sel(7, 1), Payload(12, 4242));
        (void)db.Close();
    }
    fx.db = ReadBytes(path);
    fx.header = DiskHeader(path);
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    uint32_t freeRecords = 0;
    for (size_t k = 0; k < entries.size(); ++k) {
        const SIndexEntry& e = entries[k];
        if (e.IsFree()) {
            freeRecords += e.Alloc > 0;
            continue;
        }
        const uint32_t page = static_cast<uint32_t>(k / kEntriesPerPage);
        const uint32_t slot = static_cast<uint32_t>(k % kEntriesPerPage) + 1;
        fx.offsets[Sel(e.Class, e.Oid)] = e.Offset;
        fx.entries[Sel(e.Class, e.Oid)] = EntryPos(fx.header.IndexOfs, page, slot);
    }
    if (fx.header.Pages != 2 || freeRecords < 2 || fx.offsets.size() != fx.live.size())
        throw std::runtime_error("the fixture does not have the intended shape");

    fx.pageAppend = StopWhen(
        fx.db, [](CVEKBlobDB& db) { return TestPeer::AllocIndexPage(db); },
        [&](const std::string& db, const std::vector<uint8_t>&) { return DiskHeader(db).Pages == fx.header.Pages + 1; });
    fx.resize = StopWhen(
        fx.db, [](CVEKBlobDB& db) { return TestPeer::Resize(db); },
        [&](const std::string& db, const std::vector<uint8_t>& j) {
            const std::vector<uint8_t> bytes = ReadBytes(db);
            return JournalRecords(j).size() >= 5 && DiskHeader(db).IndexOfs != fx.header.IndexOfs &&
                   std::memcmp(bytes.data() + fx.header.IndexOfs, kIndexTag, 4) != 0;
        });
    return fx;
}

const SFixture& Fixture()
{
    static const SFixture fx = BuildFixture();
    return fx;
}

// ---- The rows.

enum class EArea {
    Header,        // the 98 header bytes and the checksum
    Record,        // the victim's record header
    Entry,         // the index entry of entryRec
    EmptyEntry,    // the index entry of the record of no bytes
    Page0,         // page headers
    Page1,         //
    IndexTag,      //
    PageAppendJou, // the journal of a stopped page append
    ResizeJou,     // the journal of a stopped resize
};

// What a repair may lose besides nothing.
enum class ELoss {
    None,   // every record
    Target, // the record whose header or entry was damaged
    Twin,   // that record and the one its damaged selector collides with
    Tail,   // the records at and behind the damaged place in the file
};

using ValueFn = uint64_t (*)(const SFixture&, uint64_t old);

template <uint64_t V>
uint64_t To(const SFixture&, uint64_t)
{
    return V;
}
template <int64_t D>
uint64_t By(const SFixture&, uint64_t old)
{
    return old + static_cast<uint64_t>(D);
}
uint64_t Flip(const SFixture&, uint64_t old)
{
    return old ^ 0x01;
}
template <int B>
uint64_t BitFlip(const SFixture&, uint64_t old)
{
    return old ^ (uint64_t(1) << B);
}
uint64_t VictimTwinOid(const SFixture& fx, uint64_t)
{
    return fx.victimTwin.Oid;
}
uint64_t EntryTwinOid(const SFixture& fx, uint64_t)
{
    return fx.entryTwin.Oid;
}
uint64_t EntryTwinOffset(const SFixture& fx, uint64_t)
{
    return fx.offsets.at(fx.entryTwin);
}
uint64_t VictimOffset(const SFixture& fx, uint64_t)
{
    return fx.offsets.at(fx.victim);
}
uint64_t IntoSlack(const SFixture& fx, uint64_t)
{
    return fx.header.DataNext + 64;
}
uint64_t PastIndex(const SFixture& fx, uint64_t)
{
    return fx.header.IndexOfs + 1000;
}
uint64_t PageLater(const SFixture&, uint64_t old)
{
    return old + kPageSize;
}

constexpr uint64_t kFar = uint64_t(1) << 40;

struct SCase {
    const char* name;
    EArea area;
    int record; // journal record (-1: the last one); -2: the journal header
    uint32_t offset;
    uint32_t width; // 1, 2, 4 or 8 bytes, little-endian
    ValueFn value;
    bool reseal; // header rows: write a matching checksum afterwards
    uint32_t open;
    ELoss byOptimize;
    ELoss byDiagnosis;
    bool diagnosisHeals; // repeated diagnoses end with a healthy verdict
};

void PrintTo(const SCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr int kJouHead = -2;
constexpr int kLast = -1;
constexpr EArea H = EArea::Header, R = EArea::Record, E = EArea::Entry, PA = EArea::PageAppendJou,
                RS = EArea::ResizeJou;
constexpr ELoss None = ELoss::None, Target = ELoss::Target, Twin = ELoss::Twin, Tail = ELoss::Tail;

const SCase kCases[] = {
    // The header with its checksum left as it was: every change is a checksum failure.
    {"HeaderId", H, 0, 0, 1, To<'W'>, false, kErrBadId, None, None, true},
    {"HeaderVersion", H, 0, 8, 2, To<0x0207>, false, kErrChecksum, None, None, true},
    {"HeaderDataNext", H, 0, 10, 8, By<1>, false, kErrChecksum, None, None, true},
    {"HeaderIndexOfs", H, 0, 18, 8, By<1>, false, kErrChecksum, None, None, true},
    {"HeaderPages", H, 0, 26, 4, By<1>, false, kErrChecksum, None, None, true},
    {"HeaderFlags", H, 0, 30, 4, To<1>, false, kErrChecksum, None, None, true},
    {"HeaderAllocs", H, 0, 34, 4, To<0xFFFFFFFF>, false, kErrChecksum, None, None, true},
    {"HeaderRemoves", H, 0, 38, 4, To<0xFFFFFFFF>, false, kErrChecksum, None, None, true},
    {"HeaderReAllocs", H, 0, 42, 4, To<0xFFFFFFFF>, false, kErrChecksum, None, None, true},
    {"HeaderSets", H, 0, 46, 4, To<0xFFFFFFFF>, false, kErrChecksum, None, None, true},
    {"HeaderGets", H, 0, 50, 4, To<0xFFFFFFFF>, false, kErrChecksum, None, None, true},
    {"HeaderChangesAtOptimize", H, 0, 54, 4, To<0xFFFFFFFF>, false, kErrChecksum, None, None, true},
    {"HeaderLastOptimized", H, 0, 58, 4, To<0xFFFFFFFF>, false, kErrChecksum, None, None, true},
    {"HeaderReserved", H, 0, 62, 1, To<0x5A>, false, kErrChecksum, None, None, true},
    {"HeaderReservedLast", H, 0, 97, 1, To<0x5A>, false, kErrChecksum, None, None, true},
    {"HeaderChecksum", H, 0, 98, 4, Flip, false, kErrChecksum, None, None, true},
    // The header rewritten with a matching checksum: only the values speak.
    {"ResealedId", H, 0, 0, 1, To<'W'>, true, kErrBadId, None, None, true},
    {"ResealedVersion", H, 0, 8, 2, To<0x0207>, true, kOk, None, None, true},
    {"ResealedDataNextInData", H, 0, 10, 8, To<1000>, true, kOk, None, None, true},
    // Only a rebuild mends DataNext: the self-test rebuilds for a broken
    // layout as for index damage, and the next diagnosis finds it healthy.
    {"ResealedDataNextPastIndex", H, 0, 10, 8, PastIndex, true, kOk, None, None, true},
    {"ResealedIndexOfsPlus1", H, 0, 18, 8, By<1>, true, kErrCorrupted, None, None, true},
    {"ResealedIndexOfsFar", H, 0, 18, 8, To<kFar>, true, kErrCorrupted, None, None, true},
    {"ResealedPagesMore", H, 0, 26, 4, By<1>, true, kErrCorrupted, None, None, true},
    {"ResealedPagesHuge", H, 0, 26, 4, To<0xFFFFFFFF>, true, kErrCorrupted, None, None, true},
    {"ResealedPagesFewer", H, 0, 26, 4, To<1>, true, kOk, None, None, true},
    {"ResealedPagesZero", H, 0, 26, 4, To<0>, true, kOk, None, None, true},
    {"ResealedFlags", H, 0, 30, 4, To<1>, true, kOk, None, None, true},
    {"ResealedRemoves", H, 0, 38, 4, To<0xFFFFFFFF>, true, kOk, None, None, true},
    {"ResealedGets", H, 0, 50, 4, To<0xFFFFFFFF>, true, kOk, None, None, true},
    {"ResealedChangesAtOptimize", H, 0, 54, 4, To<0xFFFFFFFF>, true, kOk, None, None, true},
    {"ResealedLastOptimized", H, 0, 58, 4, To<0xFFFFFFFF>, true, kOk, None, None, true},
    {"ResealedReserved", H, 0, 80, 4, To<0xDEADBEEF>, true, kOk, None, None, true},
    // One record header. Opening never looks at it; the rebuild takes the
    // record from its index entry and walks on past it; the self-test mends
    // the header from the entry. A damaged selector in the header is not
    // taken for a new key: the entry that agrees with the header in all
    // else keeps the record under its own selector.
    {"RecordMagic", R, 0, 0, 2, To<0>, false, kOk, None, None, true},
    {"RecordUsedFlagClear", R, 0, 2, 1, To<0>, false, kOk, None, None, true},
    {"RecordUsedFlagTwo", R, 0, 2, 1, To<2>, false, kOk, None, None, true},
    {"RecordClass", R, 0, 3, 2, To<9>, false, kOk, None, None, true},
    {"RecordClassBitFlip", R, 0, 3, 1, BitFlip<6>, false, kOk, None, None, true},
    {"RecordReserved", R, 0, 5, 2, To<0xBEEF>, false, kOk, None, None, true},
    {"RecordOid", R, 0, 7, 4, To<999999>, false, kOk, None, None, true},
    {"RecordOidBitFlip", R, 0, 7, 1, BitFlip<6>, false, kOk, None, None, true},
    {"RecordOidOfAnother", R, 0, 7, 4, VictimTwinOid, false, kOk, None, None, true},
    {"RecordAllocZero", R, 0, 11, 4, To<0>, false, kOk, None, None, true},
    {"RecordAllocPlus1", R, 0, 11, 4, By<1>, false, kOk, None, None, true},
    {"RecordAllocHuge", R, 0, 11, 4, To<0xFFFFFFFF>, false, kOk, None, None, true},
    {"RecordSizePlus1", R, 0, 15, 4, By<1>, false, kOk, None, None, true},
    {"RecordSizeZero", R, 0, 15, 4, To<0>, false, kOk, None, None, true},
    {"RecordCmprSizeMinus1", R, 0, 19, 4, By<-1>, false, kOk, None, None, true},
    {"RecordCmprSizePlus1", R, 0, 19, 4, By<1>, false, kOk, None, None, true},
    {"RecordCmprSizeHuge", R, 0, 19, 4, To<0xFFFFFFFF>, false, kOk, None, None, true},
    // One index entry. Its record is intact: the rebuild takes it from its
    // header, and the self-test never copies a damaged entry into it.
    {"EntryClass", E, 0, 0, 2, To<9>, false, kOk, None, None, true},
    {"EntryReserved", E, 0, 2, 2, To<0xBEEF>, false, kOk, None, None, true},
    {"EntryOid", E, 0, 4, 4, To<999999>, false, kOk, None, None, true},
    {"EntryOidOfAnother", E, 0, 4, 4, EntryTwinOid, false, kErrCorrupted, None, None, true},
    {"EntrySelectorZero", E, 0, 0, 8, To<0>, false, kOk, None, None, true},
    {"EntryOffsetOfAnother", E, 0, 8, 8, EntryTwinOffset, false, kOk, None, None, true},
    {"EntryOffsetPlus1", E, 0, 8, 8, By<1>, false, kOk, None, None, true},
    {"EntryOffsetFar", E, 0, 8, 8, To<kFar>, false, kOk, None, None, true},
    {"EntryOffsetTopBit", E, 0, 15, 1, BitFlip<7>, false, kOk, None, None, true},
    {"EntryOffsetMax", E, 0, 8, 8, To<UINT64_MAX>, false, kOk, None, None, true},
    {"EntryAllocZero", E, 0, 16, 4, To<0>, false, kOk, None, None, true},
    {"EntryAllocPlus100", E, 0, 16, 4, By<100>, false, kOk, None, None, true},
    {"EntrySizePlus1", E, 0, 20, 4, By<1>, false, kOk, None, None, true},
    {"EntryCmprSizeMinus1", E, 0, 24, 4, By<-1>, false, kOk, None, None, true},
    {"EntryCmprSizeHuge", E, 0, 24, 4, To<0xFFFFFFFF>, false, kOk, None, None, true},
    // The entry of a record of no bytes: only its selector and emptiness
    // matter, and a damaged offset loses nothing.
    {"EmptyEntryOffsetBit", EArea::EmptyEntry, 0, 9, 1, BitFlip<4>, false, kOk, None, None, true},
    {"EmptyEntryOffsetFar", EArea::EmptyEntry, 0, 8, 8, To<kFar>, false, kOk, None, None, true},
    {"EmptyEntryOffsetTopBit", EArea::EmptyEntry, 0, 15, 1, BitFlip<7>, false, kOk, None, None, true},
    // Page headers and the index tag.
    {"Page1Tag", EArea::Page1, 0, 0, 1, To<'X'>, false, kErrCorrupted, None, None, true},
    {"Page1Number", EArea::Page1, 0, 4, 4, To<5>, false, kErrCorrupted, None, None, true},
    {"Page0Number", EArea::Page0, 0, 4, 4, To<1>, false, kErrCorrupted, None, None, true},
    {"Page0ZeroBytes", EArea::Page0, 0, 8, 4, To<0xFFFFFFFF>, false, kOk, None, None, true},
    {"IndexTag", EArea::IndexTag, 0, 0, 1, To<'J'>, false, kErrCorrupted, None, None, true},
    // The journal of a page append stopped after the new header was written:
    // record 0 cuts the file back (length 0), record 1 holds the old header.
    {"PageAppendJouMagic", PA, kJouHead, 0, 4, To<0>, false, kOk, None, None, true},
    {"PageAppendJouVersion", PA, kJouHead, 4, 2, To<7>, false, kOk, None, None, true},
    {"PageAppendJouNotPending", PA, kJouHead, 6, 1, To<0>, false, kOk, None, None, true},
    {"PageAppendJouPendingTwo", PA, kJouHead, 6, 1, To<2>, false, kOk, None, None, true},
    {"PageAppendCutMagic", PA, 0, 0, 4, To<0>, false, kErrJournalDamaged, None, None, true},
    {"PageAppendCutIncomplete", PA, 0, 16, 1, To<0>, false, kErrJournalDamaged, None, None, true},
    {"PageAppendCutLength", PA, 0, 12, 4, To<kPageSize>, false, kErrJournalDamaged, None, None, true},
    {"PageAppendCutPosition", PA, 0, 4, 8, PageLater, false, kOk, None, None, true},
    {"PageAppendHeaderMagic", PA, 1, 0, 4, To<0>, false, kErrJournalDamaged, None, None, true},
    {"PageAppendHeaderIncomplete", PA, 1, 16, 1, To<0>, false, kErrJournalDamaged, None, None, true},
    {"PageAppendHeaderShorter", PA, 1, 12, 4, By<-1>, false, kErrJournalDamaged, None, None, true},
    {"PageAppendHeaderLonger", PA, 1, 12, 4, By<1000>, false, kErrJournalDamaged, None, None, true},
    {"PageAppendHeaderIntoSlack", PA, 1, 4, 8, IntoSlack, false, kErrCorrupted, None, None, true},
    {"PageAppendHeaderOverRecords", PA, 1, 4, 8, VictimOffset, false, kErrCorrupted, Tail, Tail, true},
    // The journal of a resize stopped after the old index was erased:
    // 0 cut, 1 new tag place, 2 new page place, 3 old header, 4.. old index.
    {"ResizeJouMagic", RS, kJouHead, 0, 4, To<0>, false, kOk, None, None, true},
    {"ResizeJouVersion", RS, kJouHead, 4, 2, To<7>, false, kOk, None, None, true},
    {"ResizeJouNotPending", RS, kJouHead, 6, 1, To<0>, false, kOk, None, None, true},
    {"ResizeJouPendingTwo", RS, kJouHead, 6, 1, To<2>, false, kOk, None, None, true},
    {"ResizeCutMagic", RS, 0, 0, 4, To<0>, false, kErrJournalDamaged, None, None, true},
    {"ResizeCutIntoRecords", RS, 0, 4, 8, VictimOffset, false, kErrCorrupted, Tail, Tail, true},
    {"ResizePagesShorter", RS, 2, 12, 4, By<-1>, false, kErrJournalDamaged, None, None, true},
    {"ResizeHeaderMagic", RS, 3, 0, 4, To<0>, false, kErrJournalDamaged, None, None, true},
    {"ResizeHeaderIncomplete", RS, 3, 16, 1, To<0>, false, kErrJournalDamaged, None, None, true},
    {"ResizeHeaderIntoSlack", RS, 3, 4, 8, IntoSlack, false, kErrCorrupted, None, None, true},
    {"ResizeLastIncomplete", RS, kLast, 16, 1, To<0>, false, kErrJournalDamaged, None, None, true},
    {"ResizeLastLonger", RS, kLast, 12, 4, By<1>, false, kErrJournalDamaged, None, None, true},
};

// ---- Damaging, repairing and counting.

uint64_t GetLE(const uint8_t* p, uint32_t width)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}
void PutLE(uint8_t* p, uint32_t width, uint64_t v)
{
    for (uint32_t i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the damaged database (and journal) of row c as path (+ ".jou").
void PlaceDamaged(const SFixture& fx, const SCase& c, const std::string& path)
{
    const bool journalRow = c.area == EArea::PageAppendJou || c.area == EArea::ResizeJou;
    if (journalRow) {
        const SJournalState& js = c.area == EArea::PageAppendJou ? fx.pageAppend : fx.resize;
        std::vector<uint8_t> j = js.journal;
        const uint64_t base = c.record == kJouHead ? 0
                              : c.record == kLast  ? js.records.back()
                                                   : js.records.at(static_cast<size_t>(c.record));
        uint8_t* p = j.data() + base + c.offset;
        PutLE(p, c.width, c.value(fx, GetLE(p, c.width)));
        WriteBytes(path, js.db);
        WriteBytes(CJournalFile::JournalName(path), j);
        return;
    }
    std::vector<uint8_t> db = fx.db;
    uint64_t base = 0;
    switch (c.area) {
    case EArea::Record: base = fx.offsets.at(fx.victim); break;
    case EArea::Entry: base = fx.entries.at(fx.entryRec); break;
    case EArea::EmptyEntry: base = fx.entries.at(fx.empty); break;
    case EArea::Page0: base = PagePos(fx.header.IndexOfs, 0); break;
    case EArea::Page1: base = PagePos(fx.header.IndexOfs, 1); break;
    case EArea::IndexTag: base = fx.header.IndexOfs; break;
    default: break;
    }
    uint8_t* p = db.data() + base + c.offset;
    PutLE(p, c.width, c.value(fx, GetLE(p, c.width)));
    if (c.reseal) {
        SDbHeader h;
        h.Decode(db.data());
        EncodeHeaderBlock(h, db.data());
    }
    WriteBytes(path, db);
}

uint32_t Floor(const SFixture& fx, const SCase& c, ELoss loss)
{
    const uint32_t all = static_cast<uint32_t>(fx.live.size());
    switch (loss) {
    case ELoss::None: return all;
    case ELoss::Target: return all - 1;
    case ELoss::Twin: return all - 2;
    case ELoss::Tail: {
        const uint64_t from = fx.offsets.at(c.area == EArea::Entry ? fx.entryRec : fx.victim);
        uint32_t before = 0;
        for (const auto& kv : fx.offsets)
            before += kv.second < from;
        return before;
    }
    }
    return all;
}

const char* LossText(ELoss loss)
{
    switch (loss) {
    case ELoss::None: return "none";
    case ELoss::Target: return "the damaged record";
    case ELoss::Twin: return "the damaged record and its twin";
    case ELoss::Tail: return "the records behind the damage";
    }
    return "?";
}

struct SOutcome {
    uint32_t recovered = 0;
    uint32_t resurrected = 0;
    uint32_t reopen = 0; // result of opening the repaired file
    bool healthy = false;
    int runs = 0; // tool commands run
};

bool SelfTestHealthy(CVEKBlobDB& db)
{
    std::ostringstream report;
    uint32_t errors = 0;
    return db.SelfTest(report, errors, nullptr, 0) == kOk && errors == 0 &&
           report.str().find(kHealthy) != std::string::npos;
}

// Runs the tool's Optimize/Repair, or its Diagnosis, on the damaged files,
// again as the tool advises until it reports success (a healthy verdict for
// the diagnosis), at most four times; then counts what reads back.
SOutcome RepairWithTool(const SFixture& fx, const SCase& c, bool diagnosis)
{
    ScratchDir dir;
    ScopedEnv tmp("TMPDIR", dir.path());
    const std::string path = dir / "main.zud";
    PlaceDamaged(fx, c, path);

    SOutcome out;
    {
        RecordingUi ui;
        ui.expertBox = 1; // exactly the chosen file
        MemorySettings settings;
        CZUTools tool(ui, settings);
        tool.Initialise();
        tool.FreeSpace = [](const std::string&, uint64_t&) { return false; };
        for (int run = 1; run <= 4; ++run) {
            out.runs = run;
            ui.choices.push_back(path);
            if (diagnosis) {
                const std::string report = dir / ("report" + std::to_string(run) + ".txt");
                tool.SetReportPath(report);
                const uint32_t r = tool.OnDiagnosis();
                if (r == kOk && ReadText(report).find(kHealthy) != std::string::npos) {
                    out.healthy = true;
                    break;
                }
            } else if (tool.OnOptimize() == kOk) {
                break;
            }
        }
        tool.CloseRequest();
    }

    CVEKBlobDB db;
    out.reopen = db.Open(path, false);
    if (out.reopen != kOk)
        return out;
    for (const auto& kv : fx.live) {
        uint32_t size = 0;
        std::vector<uint8_t> got(kv.second.size() + 1, 0xCC);
        if (db.GetSize(kv.first, size) == kOk && size == kv.second.size() && db.Get(kv.first, got.data()) == kOk) {
            got.resize(size);
            out.recovered += got == kv.second;
        }
    }
    for (const Sel& s : fx.removed)
        out.resurrected += db.HasRecord(s);
    if (!diagnosis)
        out.healthy = SelfTestHealthy(db);
    return out;
}

std::string Summary(const SOutcome& o, uint32_t total)
{
    std::ostringstream s;
    s << o.recovered << "/" << total << " recovered in " << o.runs << (o.runs == 1 ? " run" : " runs")
      << (o.healthy ? ", healthy" : ", NOT healthy");
    return s.str();
}

class CorruptionMatrix : public ::testing::TestWithParam<SCase> {};

TEST_P(CorruptionMatrix, OpenReportsAndToolRepairsKeepUndamagedRecords)
{
    const SCase& c = GetParam();
    const SFixture& fx = Fixture();
    const uint32_t total = static_cast<uint32_t>(fx.live.size());

    // Opening reports the damage with its code.
    uint32_t opened = 0;
    {
        ScratchDir dir;
        ScopedEnv tmp("TMPDIR", dir.path());
        const std::string path = dir / "main.zud";
        PlaceDamaged(fx, c, path);
        CVEKBlobDB db;
        opened = db.Open(path, false);
        EXPECT_EQ(c.open, opened);
        EXPECT_FALSE(Exists(CJournalFile::JournalName(path))) << "a writable open leaves no journal";
    }

    const SOutcome byOptimize = RepairWithTool(fx, c, false);
    const SOutcome byDiagnosis = RepairWithTool(fx, c, true);
    std::cout << "[ matrix   ] " << c.name << ": open " << opened << "; optimize " << Summary(byOptimize, total)
              << "; diagnosis " << Summary(byDiagnosis, total) << std::endl;
    RecordProperty("open", static_cast<int>(opened));
    RecordProperty("optimize_recovered", static_cast<int>(byOptimize.recovered));
    RecordProperty("diagnosis_recovered", static_cast<int>(byDiagnosis.recovered));
    RecordProperty("records", static_cast<int>(total));

    const std::pair<const char*, const SOutcome*> flows[] = {{"optimize", &byOptimize}, {"diagnosis", &byDiagnosis}};
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.first);
        const SOutcome& o = *flow.second;
        const ELoss loss = flow.second == &byOptimize ? c.byOptimize : c.byDiagnosis;
        ASSERT_EQ(kOk, o.reopen) << "the repaired database does not open";
        EXPECT_GE(o.recovered, Floor(fx, c, loss)) << "may lose: " << LossText(loss);
        EXPECT_EQ(0u, o.resurrected) << "a removed record came back";
    }
    EXPECT_TRUE(byOptimize.healthy) << "the rebuilt database fails the self-test";
    EXPECT_EQ(c.diagnosisHeals, byDiagnosis.healthy);
}

INSTANTIATE_TEST_SUITE_P(Damage, CorruptionMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace vlx::test
