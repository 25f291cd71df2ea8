// The self-test: its report word for word, what it counts, the in-place
// repair of a record header and the rebuild of a damaged index.
#include <cstdlib>
#include <sstream>

#include "TestUtil.h"

namespace vlx::test {
namespace {

// Exercises the database self-test through the text it writes, the error counter it adds to, the
// notifications it sends and the state of the database afterwards. Each test creates a database in
// a scratch folder and runs the self-test on it. One test first closes the file, changes bytes on
// disk and opens it again, so that the self-test meets damage. The expected numbers follow from
// the records stored, so a change to the record sizes, the page capacity or the report's wording
// has to be carried into them.
class SelfTestTest : public ::testing::Test {
protected:
    ScratchDir m_dir;
    ScopedTempFolder m_tmp; // the temp folder while the test runs
    // Must stay below m_dir, because members are initialised in the order of their declaration and
    // this path is built from it.
    std::string db = m_dir / "diag.zud";
};

TEST_F(SelfTestTest, ReportOfANewDatabase)
{
    CVEKBlobDB e;
    ASSERT_EQ(e.Create(db, 0), kOk);
    std::ostringstream out;
    uint32_t errors = 0;
    ASSERT_EQ(e.SelfTest(out, errors, nullptr, 0), kOk);
    EXPECT_EQ(errors, 0u);
    // Compared as a whole, so even a changed blank line fails. With no records the next data
    // offset equals the index start, 102, and the file ends 4 bytes later at 106.
    const std::string expected = "\n"
                                 "-- VEK BLOB DATABASE --------- \n"
                                 "Running self test for database " +
                                 db +
                                 "\n"
                                 "\n"
                                 "Version....................: 768\n"
                                 "File size..................: 106\n"
                                 "Records from index.........: 0\n"
                                 "Index starts at............: 102\n"
                                 "Pages in index.............: 0\n"
                                 "Next data offset...........: 102\n"
                                 "\n"
                                 "Allocs.....................: 0\n"
                                 "ReAllocs...................: 0\n"
                                 "Removes....................: 0\n"
                                 "Sets.......................: 0\n"
                                 "Gets.......................: 0\n"
                                 "Last optimized.............: 0\n"
                                 "\n"
                                 "Checking header information\n"
                                 "  Index ID is valid\n"
                                 "  Index offset is valid\n"
                                 "  DataNext is valid\n"
                                 "\n"
                                 "Checking in-memory index\n"
                                 "\n"
                                 "\n"
                                 "Checking disk index\n"
                                 "\n"
                                 "0 valid records found in disk index\n"
                                 "\n"
                                 "Running full table scan\n"
                                 "\n"
                                 "0 allocated records and 0 free records found\n"
                                 "\n"
                                 "\n"
                                 "Database is healthy!\n";
    EXPECT_EQ(out.str(), expected);
}

TEST_F(SelfTestTest, HealthyDatabaseWithTwoClassesAndTwoPages)
{
    CVEKBlobDB e;
    ASSERT_EQ(e.Create(db, 0), kOk);
    std::vector<uint8_t> p(100, 'x');
    // 100 bytes stored with a last argument of 10 take an allocation of 110, which leaves 10 bytes
    // of slack per record. The second class passes 0 and gets exactly its 50 bytes.
    for (uint32_t oid = 1; oid <= 1500; ++oid)
        ASSERT_EQ(e.Set(Sel(1, oid), p.data(), 100, 10), kOk);
    for (uint32_t oid = 1; oid <= 600; ++oid)
        ASSERT_EQ(e.Set(Sel(12, oid), p.data(), 50, 0), kOk);
    // The last record written lies on the second page, so only the totals of Page 1 show the
    // removal.
    ASSERT_EQ(e.Remove(Sel(12, 600)), kOk);
    ASSERT_EQ(TestPeer::GetHeader(e).Pages, 2u);
    std::ostringstream out;
    uint32_t errors = 5;
    ASSERT_EQ(e.SelfTest(out, errors, nullptr, 0), kOk);
    EXPECT_EQ(errors, 5u) << "the counter is added to, never reset";
    const std::string r = out.str();
    // A page holds 2000 entries: the 1500 records of class 1 and the first 500 of class 12 fill
    // Page 0, giving 165000 + 25000 = 190000 allocated. Page 1 has 99 in use, so 2000 - 99 = 1901
    // count as free, yet its allocated total is 100 x 50 = 5000 because the removed record keeps
    // its space. The searches don't check the order of the lines.
    for (const char* line : {"  Entries for selector    1: 1500\n", "  Entries for selector   12: 599\n", "Page 0\n",
                             "Page 1\n",
                             // Page 0: 1500 x (alloc 110, used 100) and 500 x 50.
                             "  Allocated.........: 190000\n  Used..............: 175000\n"
                             "  Uncompressed Size.: 175000\n  Ratio.............: 0%\n"
                             "  Slack space.......: 15000\n  Free records......: 0\n",
                             // Page 1: 99 in use and the freed one with its alloc 50.
                             "  Allocated.........: 5000\n  Used..............: 4950\n",
                             "  Free records......: 1901\n", "\n2099 valid records found in disk index\n",
                             "\n2099 allocated records and 1 free records found\n", "\n\nDatabase is healthy!\n"})
        EXPECT_NE(r.find(line), std::string::npos) << line << "\n---\n" << r;
    EXPECT_EQ(r.find("ERROR"), std::string::npos);
    // The database was created with flags 0 and so stores its records uncompressed, which is also
    // why the ratio above is 0%.
    EXPECT_EQ(r.find("Compression used"), std::string::npos);
}

TEST_F(SelfTestTest, DamagedRecordSizeIsReportedRewrittenAndRebuilt)
{
    uint64_t offset = 0;
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        for (uint32_t oid = 1; oid <= 3; ++oid) {
            const auto p = Payload(200, oid);
            ASSERT_EQ(e.Set(Sel(2, oid), p.data(), 200, 0), kOk);
        }
        // Taken from the index while the database is open; the end of this block destroys the
        // handle before the file is edited as plain bytes.
        offset = TestPeer::GetRecordIndex(e).at(Sel(2, 2)).Offset;
    }
    auto bytes = ReadBytes(db);
    // The record was stored with 200 bytes and no slack, so 999 contradicts the index entry. The
    // 998 below does too, and also exceeds the allocation of 200, which adds the "CmpSize > Alloc"
    // line.
    Put32(bytes.data() + offset + 15, 999); // Size
    Put32(bytes.data() + offset + 19, 998); // CmprSize
    WriteBytes(db, bytes);

    CVEKBlobDB e;
    // Opening succeeds despite the changed record header; the damage is first reported by the
    // self-test.
    ASSERT_EQ(e.Open(db, false), kOk);
    std::ostringstream out;
    uint32_t errors = 0;
    ASSERT_EQ(e.SelfTest(out, errors, nullptr, 0), kOk);
    const std::string r = out.str();
    for (const char* text : {"ERROR:  [2.2] Record does not match in-memory index entry!     CmpSize > Alloc\n"
                             "    Size mismatch\n    CmprSize mismatch\n",
                             " ERROR: [2.2] Record does not match index entry!\n    CmpSize > Alloc\n"
                             "    Size mismatch\n    CmprSize mismatch\n"
                             "    Record selector matches. Updating record on disk.\n",
                             "\nERROR: Index errors found!\nRunning optimizer to repair the index...\n",
                             "\nOptimizer run completed with success!\n",
                             "The database had some errors which have been repaired!\n"
                             "Rerun the diagnosis/repair to ensure that the database is healthy.\n"})
        EXPECT_NE(r.find(text), std::string::npos) << text << "\n---\n" << r;
    // One damaged record counts twice, once in the check of the in-memory index and once in that
    // of the disk index.
    EXPECT_EQ(errors, 2u);
    // Reads through the same handle, which must therefore work on the rebuilt file without being
    // reopened.
    for (uint32_t oid = 1; oid <= 3; ++oid) {
        std::vector<uint8_t> got(200);
        ASSERT_EQ(e.Get(Sel(2, oid), got.data()), kOk);
        EXPECT_EQ(got, Payload(200, oid));
    }
    std::ostringstream again;
    // Reset by hand, since the self-test only adds to the counter.
    errors = 0;
    ASSERT_EQ(e.SelfTest(again, errors, nullptr, 0), kOk);
    EXPECT_NE(again.str().find("Database is healthy!"), std::string::npos) << again.str();
    // The rebuild must not leave its temporary file behind.
    EXPECT_TRUE(m_tmp.List().empty());
}

TEST_F(SelfTestTest, ClosedDatabaseAndNotifications)
{
    CVEKBlobDB closed;
    std::ostringstream out;
    uint32_t errors = 0;
    std::vector<uint32_t> kinds;
    // The lambda captures nothing; the vector's address reaches it through the integer argument.
    // Kind and first number are packed into one value, so kind 4 with 100 becomes 4100.
    auto cb = [](ECBMessage kind, uint32_t a, uint32_t, std::uintptr_t value, const char*) {
        reinterpret_cast<std::vector<uint32_t>*>(value)->push_back(kind * 1000 + a);
    };
    // A database that isn't open is refused before any text is written or any callback is made.
    EXPECT_EQ(closed.SelfTest(out, errors, cb, reinterpret_cast<std::uintptr_t>(&kinds)), kErrNotOpen);
    EXPECT_TRUE(out.str().empty());
    EXPECT_TRUE(kinds.empty());

    CVEKBlobDB e;
    ASSERT_EQ(e.Create(db, 0), kOk);
    ASSERT_EQ(e.SelfTest(out, errors, cb, reinterpret_cast<std::uintptr_t>(&kinds)), kOk);
    // An empty database gives four notifications: kind 3, kind 4 at 0 and at 100, then kind 5. The
    // order counts too.
    EXPECT_EQ(kinds, (std::vector<uint32_t> {3000, 4000, 4100, 5000}));
}

TEST_F(SelfTestTest, AThrowingCallbackIsContainedAndLoggedOncePerMessage)
{
    // Declared before the database so that it is destroyed after it and the log outlives its user.
    CapturedLog log(m_dir / "cb.log");
    CVEKBlobDB e;
    e.SetLogFile(log.get());
    ASSERT_EQ(e.Create(db, 0), kOk);
    auto cb = [](ECBMessage, uint32_t, uint32_t, std::uintptr_t, const char*) {
        throw std::runtime_error("callback failed");
    };
    std::ostringstream out;
    uint32_t errors = 0;
    EXPECT_EQ(e.SelfTest(out, errors, cb, 0), kOk);
    EXPECT_NE(out.str().find("Database is healthy!"), std::string::npos);
    // Four matches the notifications an empty database sends, so the callback is still called
    // after it has thrown, and each failure is logged.
    EXPECT_EQ(log.Count("Framework exception: callback failed"), 4u) << log.Text();
}

} // namespace
} // namespace vlx::test
