// One judgement of a record against its entry: the read-only check and the
// self-test agree on every file, a record of no bytes survives a damaged
// offset, a damaged selector in a record header invents no key, offsets
// past what a file can hold are damage and not a system error, and a file
// that merely begins with the identifier is never rewritten.
#include <map>
#include <random>
#include <sstream>

#include "RecordingUi.h"
#include "TestUtil.h"
#include "Verify.h"

namespace vlx::test {
namespace {

// Small databases of every record shape: plain, compressed, empty, a free
// record, an overwritten one; their index entries lie in page 0.
struct SSmallDb {
    std::vector<uint8_t> bytes;
    std::map<Sel, std::vector<uint8_t>> live;
    std::map<Sel, uint64_t> entries; // file offset of each record's index entry
    std::map<Sel, uint64_t> offsets; // file offset of each record's header
};

SSmallDb BuildSmall(uint32_t variant)
{
    ScratchDir dir;
    const std::string path = dir / "small.zud";
    SSmallDb out;
    {
        CVEKBlobDB db;
        EXPECT_EQ(kOk, db.Create(path, variant % 2 ? kCompressFlag : 0));
        auto put = [&](const Sel& s, const std::vector<uint8_t>& p) {
            EXPECT_EQ(kOk, db.Set(s, p.empty() ? nullptr : p.data(), static_cast<uint32_t>(p.size()), 0));
            out.live[s] = p;
        };
        std::vector<uint8_t> text(900);
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<uint8_t>("a record of text "[i % 17]);
        put(Sel(1, 1), Payload(100, 1));
        put(Sel(1, 2), {});
        put(Sel(1, 3), text);
        put(Sel(2, 7), Payload(40 + variant, 3));
        put(Sel(2, 8), Payload(5, 4));
        put(Sel(3, 1), {});
        EXPECT_EQ(kOk, db.Remove(Sel(2, 8)));
        out.live.erase(Sel(2, 8));
        put(Sel(1, 1), Payload(150, 5)); // moves to the end
        put(Sel(4, 4), Payload(3, 6));   // into the freed space
        EXPECT_EQ(kOk, db.Close());
    }
    // Without the slack between the data area and the index (the file grows
    // in large steps): the same database, a fraction of the bytes.
    {
        const std::vector<uint8_t> grown = ReadBytes(path);
        SDbHeader h = DiskHeader(path);
        std::vector<uint8_t> bytes(grown.begin(), grown.begin() + static_cast<std::ptrdiff_t>(h.DataNext));
        bytes.insert(bytes.end(), grown.begin() + static_cast<std::ptrdiff_t>(h.IndexOfs), grown.end());
        h.IndexOfs = h.DataNext;
        EncodeHeaderBlock(h, bytes.data());
        WriteBytes(path, bytes);
    }
    out.bytes = ReadBytes(path);
    const SDbHeader h = DiskHeader(path);
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    for (size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].IsFree())
            continue;
        const Sel s(entries[k].Class, entries[k].Oid);
        out.entries[s] = EntryPos(h.IndexOfs, static_cast<uint32_t>(k / kEntriesPerPage),
                                  static_cast<uint32_t>(k % kEntriesPerPage) + 1);
        out.offsets[s] = entries[k].Offset;
    }
    return out;
}

// Every record of small reads back from the database at path, each with its bytes.
::testing::AssertionResult AllReadBack(const SSmallDb& small, const std::string& path)
{
    CVEKBlobDB db;
    const uint32_t r = db.Open(path, false);
    if (r != kOk)
        return ::testing::AssertionFailure() << "open " << r;
    for (const auto& kv : small.live) {
        uint32_t size = 0;
        std::vector<uint8_t> got(kv.second.size() + 1);
        if (db.GetSize(kv.first, size) != kOk || size != kv.second.size() || db.Get(kv.first, got.data()) != kOk)
            return ::testing::AssertionFailure() << kv.first.Class << "." << kv.first.Oid << " lost";
        got.resize(size);
        if (got != kv.second)
            return ::testing::AssertionFailure() << kv.first.Class << "." << kv.first.Oid << " wrong bytes";
    }
    uint32_t count = 0;
    (void)db.ForEachRecord([&](const Sel&, uint32_t) { return ++count, true; });
    if (count != small.live.size())
        return ::testing::AssertionFailure() << count << " records, " << small.live.size() << " written";
    return ::testing::AssertionSuccess();
}

class RecordJudgeTest : public ::testing::Test {
protected:
    ScratchDir m_dir;
    ScratchDir m_tmp;
    ScopedEnv m_env {"TMPDIR", m_tmp.path()};
};

// The self-test finds nothing exactly when the read-only check says "ok".
// Damage: seeded bit flips in the header, the data area and the used part
// of the index of small databases.
TEST_F(RecordJudgeTest, CheckAndSelfTestGiveTheSameVerdictOverRandomDamage)
{
    const SSmallDb shapes[] = {BuildSmall(0), BuildSmall(1)};
    int disagreements = 0, damaged = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        const SSmallDb& small = shapes[seed % 2];
        std::vector<uint8_t> bytes = small.bytes;
        SDbHeader h;
        h.Decode(bytes.data());
        const uint64_t dataEnd = h.DataNext;
        const uint64_t indexUsed = 4 + kEntrySize * (1 + small.live.size() + 2);
        const int flips = 1 + static_cast<int>(rng() % 3);
        std::ostringstream what;
        for (int i = 0; i < flips; ++i) {
            const uint64_t pick = rng() % (dataEnd + indexUsed);
            const uint64_t at = pick < dataEnd ? pick : h.IndexOfs + (pick - dataEnd);
            const int bit = static_cast<int>(rng() % 8);
            bytes[at] ^= static_cast<uint8_t>(1u << bit);
            what << " byte " << at << " bit " << bit;
        }
        const std::string path = m_dir / ("v" + std::to_string(seed) + ".zud");
        WriteBytes(path, bytes);
        const SVerifyResult check = VerifyDatabase(path, SVerifyOptions());

        bool found = true;
        {
            CVEKBlobDB db;
            const uint32_t opened = db.Open(path, false);
            if (opened == kOk) {
                std::ostringstream report;
                uint32_t errors = 0;
                ASSERT_EQ(kOk, db.SelfTest(report, errors, nullptr, 0));
                found = errors != 0 || report.str().find("ERROR") != std::string::npos;
            }
        }
        damaged += found;
        if ((check.Verdict == EVerdict::kOk) == found) {
            ++disagreements;
            ADD_FAILURE() << "seed " << seed << what.str() << ": check "
                          << VerdictName(check.Verdict) << (check.Findings.empty() ? "" : " (" + check.Findings[0] + ")")
                          << ", self-test " << (found ? "found damage" : "found nothing");
        }
        if (disagreements > 10)
            break;
    }
    // The flips must reach the judged fields often, and miss them sometimes.
    EXPECT_GT(damaged, 100);
    EXPECT_LT(damaged, 300);
}

// Damage that leaves every record recoverable, through both repairs: the
// rebuild (optimize) and the self-test (which rebuilds when it finds the
// index damaged).
TEST_F(RecordJudgeTest, RepairsKeepEveryRecordThatADescriptionNames)
{
    const SSmallDb small = BuildSmall(0);
    struct Case {
        const char* what;
        Sel sel;
        bool entry;      // the index entry, else the record header
        uint32_t offset; // the byte in it
        uint8_t mask;    // the bits flipped there
    };
    const Case cases[] = {
        // A record of no bytes: its offset is never read.
        {"empty record, offset + 4096", Sel(1, 2), true, 9, 0x10},
        {"empty record, offset far", Sel(1, 2), true, 13, 0x01},
        {"empty record, offset past 2^63", Sel(1, 2), true, 15, 0x80},
        {"empty record, offset into another record", Sel(3, 1), true, 8, 0x02},
        // A record with bytes: its header at its place still names it.
        {"offset past 2^63", Sel(2, 7), true, 15, 0x80},
        {"offset past 2^64 - 2^56", Sel(2, 7), true, 15, 0xFF},
        // A damaged selector in the header: the entry agrees in all else.
        {"header OID bit 6", Sel(2, 7), false, 7, 0x40},
        {"header class bit 0", Sel(1, 3), false, 3, 0x01},
        {"header OID of another record", Sel(1, 3), false, 7, 0x02},
        {"empty record's header OID", Sel(3, 1), false, 7, 0x04},
        // A damaged selector in the entry: the header agrees in all else.
        {"entry OID bit 16", Sel(2, 7), true, 6, 0x01},
        {"entry class bit 3", Sel(1, 3), true, 0, 0x08},
    };
    for (const Case& c : cases) {
        for (const bool diagnosis : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (diagnosis ? ", self-test" : ", optimize"));
            std::vector<uint8_t> bytes = small.bytes;
            bytes[(c.entry ? small.entries.at(c.sel) : small.offsets.at(c.sel)) + c.offset] ^= c.mask;
            const std::string path = m_dir / "r.zud";
            WriteBytes(path, bytes);
            {
                CVEKBlobDB db;
                (void)db.Open(path, false);
                ASSERT_TRUE(db.IsOpen());
                if (diagnosis) {
                    std::ostringstream report;
                    uint32_t errors = 0;
                    EXPECT_EQ(kOk, db.SelfTest(report, errors, nullptr, 0));
                    EXPECT_NE(0u, errors) << report.str();
                } else {
                    EXPECT_EQ(kOk, db.Optimize(m_tmp / "opt.tmp", nullptr, 0));
                }
                // A damaged selector in an entry names a key that nobody
                // wrote: the old index's only loss, reported as such.
                const bool entrySelector = c.entry && c.offset < 8;
                ASSERT_EQ(entrySelector ? 1u : 0u, db.GetLostRecords().size());
                if (entrySelector) {
                    EXPECT_EQ(0u, small.live.count(db.GetLostRecords()[0]));
                }
            }
            EXPECT_TRUE(AllReadBack(small, path));
            EXPECT_EQ(EVerdict::kOk, VerifyDatabase(path, SVerifyOptions()).Verdict);
        }
    }
}

// Before any repair, a record of no bytes reads as no bytes whatever its
// offset says, and an offset no file can reach is reported as damage.
TEST_F(RecordJudgeTest, ReadsBeforeTheRepair)
{
    const SSmallDb small = BuildSmall(0);
    std::vector<uint8_t> bytes = small.bytes;
    bytes[small.entries.at(Sel(1, 2)) + 9] ^= 0x10;
    bytes[small.entries.at(Sel(3, 1)) + 15] ^= 0x80;
    bytes[small.entries.at(Sel(2, 7)) + 15] ^= 0x80;
    const std::string path = m_dir / "g.zud";
    WriteBytes(path, bytes);

    const SVerifyResult check = VerifyDatabase(path, SVerifyOptions());
    EXPECT_EQ(EVerdict::kDamaged, check.Verdict);

    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(path, true));
    uint8_t none = 0xAA;
    EXPECT_EQ(kOk, db.Get(Sel(1, 2), &none));
    EXPECT_EQ(kOk, db.Get(Sel(3, 1), &none));
    EXPECT_EQ(0xAA, none);
    std::vector<uint8_t> got(small.live.at(Sel(2, 7)).size());
    EXPECT_EQ(kErrCorrupted, db.Get(Sel(2, 7), got.data()));
    EXPECT_EQ(kErrCorrupted, db.ReadEachRecord([](const Sel&, const uint8_t*, uint32_t) { return true; }));
}

// A file that begins with the identifier but holds nothing else of a
// database is not one: no open, reading or writing, rewrites it or leaves a
// file beside it.
TEST_F(RecordJudgeTest, OnlyTheIdentifierIsNotADatabase)
{
    std::mt19937 rng(29);
    for (const uint32_t size : {102u, 106u, 5000u, 70000u}) {
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        std::memcpy(bytes.data(), kDbId, 8);
        for (const bool readOnly : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (readOnly ? " read-only" : " writable"));
            ScratchDir dir;
            const std::string path = dir / "foreign.zud";
            WriteBytes(path, bytes);
            CVEKBlobDB db;
            EXPECT_EQ(kErrBadId, db.Open(path, readOnly));
            (void)db.Close();
            EXPECT_EQ(bytes, ReadBytes(path));
            EXPECT_EQ(std::vector<std::string> {"foreign.zud"}, dir.List());
        }
    }
    // The same bytes behind a database's header: only the header is damaged,
    // and the repair takes the records back.
    const SSmallDb small = BuildSmall(1);
    for (const uint32_t at : {10u, 18u, 26u, 99u}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> bytes = small.bytes;
        bytes[at] ^= 0x20;
        const std::string path = m_dir / "h.zud";
        WriteBytes(path, bytes);
        {
            CVEKBlobDB db;
            EXPECT_EQ(kErrChecksum, db.Open(path, true));
        }
        EXPECT_TRUE(AllReadBack(small, path));
    }
}

} // namespace
} // namespace vlx::test
