// Reading and mending damaged records: Get never hands out bytes that are
// not the record's, and the self-test mends a record header only from the
// description that fits the stored payload.
#include <sstream>

#include "RecordingUi.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

// Build must run first in a test that uses want, offsets or header, as there is no SetUp to call
// it. The tests then damage the file directly, with no engine open on it.
class RepairTest : public ::testing::Test {
protected:
    // Records 1.1 .. 1.4: two plain (100 bytes), two compressed (text of
    // 3000 bytes). Entries lie in page 0 in OID order.
    void Build()
    {
        // A local engine, destroyed when Build returns, so the file is released before a test
        // changes its bytes.
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, kCompressFlag), kOk);
        for (uint32_t oid = 1; oid <= 4; ++oid) {
            std::vector<uint8_t> p = Payload(100, oid);
            // The text is 18 characters long and starts at a position given by the OID, so records
            // 1.3 and 1.4 have equal length but different bytes. Mixing them up is therefore
            // noticed.
            if (oid > 2) {
                p.assign(3000, 0);
                for (size_t i = 0; i < p.size(); ++i)
                    p[i] = static_cast<uint8_t>("compressible text "[(i + oid) % 18]);
            }
            want[Sel(1, oid)] = p;
            ASSERT_EQ(kOk, e.Set(Sel(1, oid), p.data(), static_cast<uint32_t>(p.size()), 0));
            offsets[oid] = TestPeer::GetRecordIndex(e).at(Sel(1, oid)).Offset;
        }
        ASSERT_LT(TestPeer::GetRecordIndex(e).at(Sel(1, 3)).CmprSize, 3000u);
        header = DiskHeader(db);
    }
    // Relies on records being written in OID order into an empty index, so that the OID equals the
    // slot number. This no longer holds once a rebuild or another write has rearranged the
    // entries.
    uint64_t EntryOf(uint32_t oid) const { return EntryPos(header.IndexOfs, 0, oid); }

    // Reads sel; on success the bytes must be the record's.
    uint32_t Read(CVEKBlobDB& e, const Sel& sel)
    {
        // Any failure of GetSize is reported as kErrNoRecord. The bytes are compared only after a
        // successful Get; an error code is passed on for the caller to judge.
        uint32_t size = 0;
        if (e.GetSize(sel, size) != kOk)
            return kErrNoRecord;
        std::vector<uint8_t> got(size + 1);
        const uint32_t r = e.Get(sel, got.data());
        got.resize(size);
        if (r == kOk) {
            EXPECT_EQ(got, want.at(sel)) << sel.Class << "." << sel.Oid;
        }
        return r;
    }

    // The healthy file with width bytes at at set to value (little-endian).
    std::vector<uint8_t> Damaged(const std::vector<uint8_t>& healthy, uint64_t at, uint32_t width, uint64_t value)
    {
        // Works on a copy, so the healthy bytes serve for the next case as well. The low byte goes
        // first: 17002 is 0x426A, written in four bytes as 6A 42 00 00.
        auto bytes = healthy;
        for (uint32_t i = 0; i < width; ++i)
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        return bytes;
    }

    ScratchDir m_dir;
    ScratchDir m_tmp;
    // Points TMPDIR at a directory of the test's own. It is declared after m_tmp and so is
    // destroyed before that directory.
    ScopedEnv m_env {"TMPDIR", m_tmp.path()};
    std::string db = m_dir / "rep.zud";
    std::map<Sel, std::vector<uint8_t>> want;
    std::map<uint32_t, uint64_t> offsets;
    SDbHeader header;
};

TEST_F(RepairTest, GetReportsDamageInsteadOfHandingOutWrongBytes)
{
    Build();
    const auto healthy = ReadBytes(db);
    struct Case {
        const char* what;
        uint64_t at;
        uint32_t width;
        uint64_t value;
        uint32_t oid;   // the record read
        uint32_t result;
    };
    // In an index entry Offset is at 8 and Size at 20. Records 1.1 and 1.2 both have 100 bytes, so
    // when entry 1 points at record 2 the sizes agree and just the selector in the header gives
    // the mix-up away. The last case damages the payload of 1.2 but reads 1.1, which must not
    // suffer from it.
    const Case cases[] = {
        {"entry names the place of another record", EntryOf(1) + 8, 8, offsets[2], 1, kErrCorrupted},
        {"entry names a compressed record's place", EntryOf(3) + 8, 8, offsets[4], 3, kErrCorrupted},
        {"entry Size differs from the header's", EntryOf(2) + 20, 4, 99, 2, kErrCorrupted},
        {"header without Magic", offsets[2], 2, 0, 2, kErrCorrupted},
        {"header marked free", offsets[1] + 2, 1, 0, 1, kErrCorrupted},
        {"compressed payload damaged", offsets[3] + 23 + 20, 1, 0x5A, 3, kErrCorrupted},
        {"a plain neighbour's damage stays with it", offsets[2] + 23, 1, 0x5A, 1, kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(db, Damaged(healthy, c.at, c.width, c.value));
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(db, true), kOk);
        EXPECT_EQ(Read(e, Sel(1, c.oid)), c.result);
    }
}

TEST_F(RepairTest, SelfTestMendsFromTheSoundSideAndLeavesTheOtherToTheRebuild)
{
    Build();
    const auto healthy = ReadBytes(db);
    struct Case {
        const char* what;
        uint64_t at;
        uint32_t width;
        uint64_t value;
        bool headerRewritten;
    };
    // One of the two descriptions is damaged in each case and the payload is left intact, so it
    // can decide between them. Record 1.2 holds 100 bytes, which rules out a Size of 17002 whether
    // the header or the entry claims it.
    const Case cases[] = {
        // The entry fits the payload, the header does not: the header is mended.
        {"header Size wrong", offsets[2] + 15, 4, 17002, true},
        {"header Magic missing", offsets[3], 2, 0, true},
        {"header CmprSize of a compressed record wrong", offsets[4] + 19, 4, 7, true},
        // The header fits, the entry does not: the header stays as it is.
        {"entry Size wrong", EntryOf(2) + 20, 4, 17002, false},
        {"entry CmprSize of a compressed record wrong", EntryOf(3) + 24, 4, 8, false},
        {"entry Alloc wrong", EntryOf(1) + 16, 4, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(db, Damaged(healthy, c.at, c.width, c.value));
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(db, false), kOk);
        // What the self-test writes in place, before its rebuild runs.
        std::ostringstream report;
        uint32_t errors = 0;
        ASSERT_EQ(e.SelfTest(report, errors, nullptr, 0), kOk);
        const std::string text = report.str();
        // The report has one message for each side, and exactly one of them must appear. A wrong
        // choice would copy the damaged description over the sound one.
        EXPECT_EQ(text.find("    Record selector matches. Updating record on disk.") != std::string::npos,
                  c.headerRewritten)
            << text;
        EXPECT_EQ(text.find("    Record selector matches. Index entry damaged. Run optimize to repair this") !=
                      std::string::npos,
                  !c.headerRewritten)
            << text;
        EXPECT_NE(text.find("\nOptimizer run completed with success!"), std::string::npos) << text;
        EXPECT_TRUE(e.GetLostRecords().empty());
        // Read compares with the original bytes, so success means that the contents survived both
        // the repair and the rebuild, not just that the record can be found.
        for (const auto& kv : want)
            EXPECT_EQ(Read(e, kv.first), kOk);
        // Mended and rebuilt: the next run finds it healthy.
        std::ostringstream again;
        errors = 0;
        ASSERT_EQ(e.SelfTest(again, errors, nullptr, 0), kOk);
        EXPECT_NE(again.str().find("Database is healthy!"), std::string::npos) << again.str();
    }
}

TEST_F(RepairTest, SelfTestFindsADamagedCompressedPayloadAndSaysTheRebuildLostIt)
{
    Build();
    // The 23 bytes of header are skipped and byte 30 of the compressed payload is changed. Header
    // and entry still agree with each other, so the damage shows only when the payload itself is
    // examined, and no second copy exists to mend it from.
    PatchBytes(db, offsets[4] + 23 + 30, {0xA5});
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    std::ostringstream report;
    uint32_t errors = 0;
    ASSERT_EQ(e.SelfTest(report, errors, nullptr, 0), kOk);
    const std::string text = report.str();
    EXPECT_NE(text.find("ERROR:  [1.4] Compressed record payload damaged!\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nERROR: Index errors found!\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n1 records could not be recovered\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Optimizer run completed with success!"), std::string::npos) << text;
    EXPECT_NE(text.find("The database had some errors which have been repaired!"), std::string::npos);
    EXPECT_EQ(errors, 2u); // the finding and the lost record
    EXPECT_EQ(e.GetLostRecords(), std::vector<Sel>{Sel(1, 4)});
    // The rebuild drops the record instead of keeping one that cannot be read. The caller learns
    // which it was from GetLostRecords.
    EXPECT_FALSE(e.HasRecord(Sel(1, 4)));
    for (uint32_t oid = 1; oid <= 3; ++oid)
        EXPECT_EQ(Read(e, Sel(1, oid)), kOk);
}

TEST_F(RepairTest, ARecordOfNoBytesIsHealthy)
{
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        const auto p = Payload(50, 1);
        ASSERT_EQ(kOk, e.Set(Sel(1, 1), p.data(), 50, 0));
        // The pointer is valid but the size is 0, so the record consists of its header alone. It
        // stands between two ordinary records, so that a scan of the file has to step over a
        // length of zero and still find 1.3.
        ASSERT_EQ(kOk, e.Set(Sel(1, 2), p.data(), 0, 0));
        ASSERT_EQ(kOk, e.Set(Sel(1, 3), p.data(), 50, 0));
        ASSERT_EQ(0u, DiskRecord(db, TestPeer::GetRecordIndex(e).at(Sel(1, 2)).Offset).Alloc);
    }
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    std::ostringstream report;
    uint32_t errors = 0;
    ASSERT_EQ(e.SelfTest(report, errors, nullptr, 0), kOk);
    EXPECT_EQ(errors, 0u);
    // The empty record counts as allocated. Taking its Alloc of 0 for free space or for damage
    // would change these numbers.
    EXPECT_NE(report.str().find("\n3 allocated records and 0 free records found\n"), std::string::npos)
        << report.str();
    EXPECT_EQ(report.str().find("Index errors found"), std::string::npos) << report.str();
    EXPECT_NE(report.str().find("Database is healthy!"), std::string::npos);
}

TEST_F(RepairTest, SelfRepairListsTheLostSelectorsInItsReport)
{
    Build();
    // Record 1.2 loses both descriptions; the header checksum is broken too,
    // so that opening repairs the database.
    auto bytes = ReadBytes(db);
    // Clearing Magic spoils the header, and an Offset of 1 GiB points the entry far beyond the end
    // of this small file. With neither side usable, nothing is left to recover 1.2 from.
    Put16(bytes.data() + offsets[2], 0);
    Put64(bytes.data() + EntryOf(2) + 8, 1u << 30);
    bytes[40] ^= 1;
    WriteBytes(db, bytes);
    CVEKBlobDB e;
    // Open returns the checksum error even though the repair has been done, and the engine stays
    // usable: the calls below run on it without another Open.
    EXPECT_EQ(e.Open(db, false), kErrChecksum);
    EXPECT_EQ(e.GetLostRecords(), std::vector<Sel>{Sel(1, 2)});
    // The whole text is compared, so the report must name the lost selector and the kept copy and
    // contain nothing else.
    EXPECT_EQ(ReadText(db + ".log"), "1 records could not be recovered\n  Record could not be recovered: 1.2\n"
                                     "The damaged original is kept as " + db + ".damaged\n");
    for (const uint32_t oid : {1u, 3u, 4u})
        EXPECT_EQ(Read(e, Sel(1, oid)), kOk);
}

} // namespace
} // namespace vlx::test
