// Reading every record in selector order through large blocks: the same
// bytes as Get, whatever the layout, few reads for a dense file, and a
// damaged record stops the scan with Get's code.
#include <gtest/gtest.h>

#include <map>

#include "FaultEnv.h"
#include "TestUtil.h"

using namespace vlx;
using namespace vlx::test;

namespace {

using Sel = CVEKBlobDB::SSelector;

// Every record as ReadEachRecord hands it out, checked against Get.
void ExpectSameAsGet(CVEKBlobDB& db, size_t count)
{
    std::vector<Sel> seen;
    std::vector<uint8_t> viaGet;
    // Get and GetSize run on the same database from inside the callback, while the scan is still
    // under way, so the scan has to tolerate nested reads.
    ASSERT_EQ(kOk, db.ReadEachRecord([&](const Sel& sel, const uint8_t* data, uint32_t size) {
        seen.push_back(sel);
        uint32_t want = 0;
        EXPECT_EQ(kOk, db.GetSize(sel, want));
        EXPECT_EQ(want, size);
        // One byte more than the record, so that an empty record still gives Get a real buffer;
        // assign also clears what the previous record left.
        viaGet.assign(size + 1, 0);
        EXPECT_EQ(kOk, db.Get(sel, viaGet.data()));
        EXPECT_TRUE(size == 0 || std::equal(data, data + size, viaGet.begin())) << sel.Class << "." << sel.Oid;
        return true;
    }));
    // With the strict order checked below ruling out duplicates, and Get succeeding for each
    // selector, an equal count means that no live record was skipped.
    ASSERT_EQ(seen.size(), count);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_TRUE(seen[i - 1].Class < seen[i].Class ||
                    (seen[i - 1].Class == seen[i].Class && seen[i - 1].Oid < seen[i].Oid));
}

} // namespace

TEST(ReadEachRecord, HandsOutWhatGetGivesInSelectorOrderWhateverTheLayout)
{
    struct Case {
        const char* what;
        uint32_t flags;
        bool churn;    // overwrites that move records, removes
        bool optimize; // dense, in selector order
    };
    const Case cases[] = {
        {"written in selector order", 0, false, false},
        {"compressed", kCompressFlag, false, false},
        {"moved and removed records", 0, true, false},
        {"compressed, moved, then optimized", kCompressFlag, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir / "db.zud";
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Create(path, c.flags));
        // Only the number of keys is used: an overwrite leaves it unchanged, a remove lowers it.
        std::map<Sel, bool> live;
        // Two classes written interleaved, sizes from empty to past a block.
        for (uint32_t oid = 1; oid <= 600; ++oid) {
            // Odd OIDs go to class 2 and even ones to class 1, so write order alternates between
            // classes while the scan must hand out all of class 1 first.
            const Sel sel(static_cast<uint16_t>(1 + oid % 2), oid);
            // OID 300 gets 1048581 bytes, multiples of 7 get none, and the rest vary: OID 232
            // gives 3016 % 3000 = 16.
            const uint32_t size = oid == 300 ? (1u << 20) + 5 : oid % 7 == 0 ? 0 : oid * 13 % 3000;
            const auto p = Payload(size, oid);
            ASSERT_EQ(kOk, db.Set(sel, p.data(), size, 0));
            live[sel] = true;
        }
        if (c.churn) {
            // Sizes above stay below 3000 except for OID 300, which this step does not hit (5, 14,
            // 23, ...), so 4000 bytes is always growth. The payload seed differs too, so stale
            // bytes would show.
            for (uint32_t oid = 5; oid <= 600; oid += 9) {
                const Sel sel(static_cast<uint16_t>(1 + oid % 2), oid);
                const auto p = Payload(4000, oid + 1);
                ASSERT_EQ(kOk, db.Set(sel, p.data(), 4000, 0)); // grows: moves to the end
            }
            // Some of these were just moved, such as OID 41, so removal also meets relocated
            // records.
            for (uint32_t oid = 8; oid <= 600; oid += 11) {
                ASSERT_EQ(kOk, db.Remove(Sel(static_cast<uint16_t>(1 + oid % 2), oid)));
                live.erase(Sel(static_cast<uint16_t>(1 + oid % 2), oid));
            }
        }
        if (c.optimize) {
            ASSERT_EQ(kOk, db.Optimize(dir / "ZUTtemp", nullptr, 0));
        }
        ExpectSameAsGet(db, live.size());
    }
}

TEST(ReadEachRecord, ReadsADenseFileInBlocks)
{
    ScratchDir dir;
    const std::string path = dir / "db.zud";
    CFaultEnv env;
    CVEKBlobDB db(env);
    ASSERT_EQ(kOk, db.Create(path, 0));
    for (uint32_t oid = 1; oid <= 3000; ++oid) {
        const auto p = Payload(3000, oid);
        ASSERT_EQ(kOk, db.Set(Sel(static_cast<uint16_t>(1 + oid % 2), oid), p.data(), 3000, 0));
    }
    // The classes were written interleaved; this puts neighbours in selector order next to each
    // other on disk, which the low read count depends on.
    ASSERT_EQ(kOk, db.Optimize(dir / "ZUTtemp", nullptr, 0));
    size_t records = 0;
    uint32_t r = 0;
    const uint64_t reads = CountOps(env, kOpRead, [&] {
        r = db.ReadEachRecord([&](const Sel&, const uint8_t*, uint32_t) { return ++records, true; });
    });
    ASSERT_EQ(kOk, r);
    EXPECT_EQ(3000u, records);
    // The payload alone is 9,000,000 bytes, so at most 29 reads means over 300,000 bytes per read
    // on average; one read per record would need 3000.
    EXPECT_LT(reads, 30u);
}

TEST(ReadEachRecord, ADamagedRecordStopsTheScanWithGetsCode)
{
    ScratchDir dir;
    const std::string path = dir / "db.zud";
    {
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Create(path, 0));
        for (uint32_t oid = 1; oid <= 50; ++oid) {
            const auto p = Payload(100, oid);
            ASSERT_EQ(kOk, db.Set(Sel(1, oid), p.data(), 100, 0));
        }
        ASSERT_EQ(kOk, db.Close());
    }
    uint64_t at = 0;
    for (const SIndexEntry& e : DiskEntries(path))
        if (e.Class == 1 && e.Oid == 20)
            at = e.Offset;
    // Zero still means that no entry matched, and patching would then hit the file's own header.
    ASSERT_NE(0u, at);
    PatchBytes(path, at + 7, {0x77, 0x77, 0x77, 0x77}); // the header's OID
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(path, true));
    std::vector<uint8_t> buf(100);
    ASSERT_EQ(kErrCorrupted, db.Get(Sel(1, 20), buf.data()));
    uint32_t last = 0;
    EXPECT_EQ(kErrCorrupted, db.ReadEachRecord([&](const Sel& sel, const uint8_t*, uint32_t) {
        last = sel.Oid;
        return true;
    }));
    // Records ahead of the damaged OID 20 are still delivered, and the callback never sees 20
    // itself.
    EXPECT_EQ(19u, last);
}
