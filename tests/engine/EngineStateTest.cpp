// The engine's states a caller can meet besides "open": never opened or
// closed, and unusable after a rollback that itself failed.
#include <cerrno>
#include <sstream>

#include "JournalFile.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

constexpr uint32_t kRecords = 40;

// Every operation an application calls, with the result it returns.
struct SCall {
    const char* name;
    std::function<uint32_t(CVEKBlobDB&)> run;
};

std::vector<SCall> Calls()
{
    static std::vector<uint8_t> buffer(1 << 16);
    return {
        {"Get", [](CVEKBlobDB& db) { return db.Get(BuiltSel(1), buffer.data()); }},
        {"Get (list)", [](CVEKBlobDB& db) { return db.Get(std::vector<Sel> {BuiltSel(1)}, buffer.data()); }},
        {"GetSize", [](CVEKBlobDB& db) { uint32_t s = 0; return db.GetSize(BuiltSel(1), s); }},
        {"GetSize (list)", [](CVEKBlobDB& db) { uint32_t s = 0; return db.GetSize(std::vector<Sel> {BuiltSel(1)}, s); }},
        {"GetOids", [](CVEKBlobDB& db) { TVZUOID o; return db.GetOids(BuiltSel(1).Class, o); }},
        {"GetNumberOfRecords", [](CVEKBlobDB& db) { uint32_t n = 0; return db.GetNumberOfRecords(0, n); }},
        {"ForEachRecord",
         [](CVEKBlobDB& db) {
             return db.ForEachRecord([](const Sel& s, uint32_t) {
                 ADD_FAILURE() << "listed " << s.Class << ":" << s.Oid;
                 return true;
             });
         }},
        {"GetAllocSize", [](CVEKBlobDB& db) { uint32_t a = 0; return db.GetAllocSize(BuiltSel(1), a); }},
        {"Set", [](CVEKBlobDB& db) { return db.Set(Sel(9, 9), buffer.data(), 100, 0); }},
        {"Remove", [](CVEKBlobDB& db) { return db.Remove(BuiltSel(1)); }},
        {"RemoveSelector", [](CVEKBlobDB& db) { return db.RemoveSelector(BuiltSel(1).Class); }},
        {"OptimizeOids", [](CVEKBlobDB& db) { TVZUOID o {BuiltSel(1).Oid}; return db.OptimizeOids(BuiltSel(1).Class, o); }},
        {"SelfTest", [](CVEKBlobDB& db) { std::ostringstream out; uint32_t e = 0; return db.SelfTest(out, e, nullptr, 0); }},
        {"Optimize", [](CVEKBlobDB& db) { return db.Optimize(db.GetFileName() + ".rebuilt", nullptr, 0); }},
        {"GetStats", [](CVEKBlobDB& db) { CVEKBlobDB::SStats s; return db.GetStats(s); }},
        {"Flush", [](CVEKBlobDB& db) { return db.Flush(); }},
        {"WriteBatch",
         [](CVEKBlobDB& db) {
             CVEKBlobDB::CBatch batch;
             batch.Set(Sel(9, 8), buffer.data(), 100);
             return db.WriteBatch(batch);
         }},
    };
}

// On an engine that never opened a file: lookups find nothing, whatever
// needs the file says so, and nothing is written anywhere.
TEST(ClosedEngine, EveryOperationFollowsTheDocumentedRule)
{
    const std::map<std::string, uint32_t> expected = {
        {"Get", kErrNoRecord},      {"Get (list)", kErrNoRecord},     {"GetSize", kErrNoRecord},
        {"GetSize (list)", kErrNoRecord}, {"GetOids", kOk},           {"GetNumberOfRecords", kOk},
        {"ForEachRecord", kOk},
        {"GetAllocSize", kErrNoRecord}, {"Set", kErrNotOpen}, {"Remove", kErrNoRecord},
        {"RemoveSelector", kOk},    {"OptimizeOids", kOk},            {"SelfTest", kErrNotOpen},
        {"Optimize", kErrNotOpen},  {"GetStats", kErrNotOpen},        {"Flush", kOk},
        {"WriteBatch", kErrNotOpen},
    };
    for (const SCall& c : Calls()) {
        CFaultEnv env;
        CVEKBlobDB db(env);
        EXPECT_EQ(expected.at(c.name), c.run(db)) << c.name;
        EXPECT_EQ(0u, env.Count(kOpMutating)) << c.name;
        EXPECT_FALSE(db.IsOpen()) << c.name;
        EXPECT_EQ(kOk, db.Close()) << c.name;
    }
}

// A change whose rollback fails too: the change reports its error, and from
// then on every operation returns kErrUnusable and touches nothing, until
// Close; the next Open finds every committed record.
struct SRollbackCase {
    const char* name;
    uint64_t failFrom; // the first write that fails
    std::function<uint32_t(CVEKBlobDB&)> change;
};

void PrintTo(const SRollbackCase& c, std::ostream* os) { *os << c.name; }

class FailedRollback : public ::testing::TestWithParam<SRollbackCase> {};

TEST_P(FailedRollback, LeavesTheEngineUnusableUntilReopened)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    WriteBytes(path, ReadBytes(SharedDb(kRecords)));
    CapturedLog log(dir / "log.txt");
    CFaultEnv env;
    CVEKBlobDB db(env);
    db.SetLogFile(log.get());
    ASSERT_EQ(kOk, db.Open(path, false));

    env.FailAt(kOpWrite | kOpTruncate, GetParam().failFrom, EIO, true); // the disk fails for good
    EXPECT_EQ(FileErrorCode(EIO), GetParam().change(db));
    ASSERT_TRUE(db.IsUnusable());
    EXPECT_EQ(1u, log.Count("Error 17020: Rollback failed: close and reopen the database")) << log.Text();

    env.Reset(); // the disk is healthy again, but the engine no longer trusts its state
    const std::vector<uint8_t> bytes = ReadBytes(path);
    for (const SCall& c : Calls())
        EXPECT_EQ(kErrUnusable, c.run(db)) << c.name;
    EXPECT_FALSE(db.HasRecord(BuiltSel(1)));
    EXPECT_EQ(0u, env.Count(kOpMutating));
    EXPECT_EQ(bytes, ReadBytes(path));
    EXPECT_TRUE(db.IsOpen());

    EXPECT_EQ(kOk, db.Close());
    EXPECT_FALSE(db.IsUnusable());
    ASSERT_EQ(kOk, db.Open(path, false));
    EXPECT_FALSE(Exists(CJournalFile::JournalName(path)));
    EXPECT_TRUE(RecordsReadBack(db, kRecords));
    const std::vector<uint8_t> more = Payload(300, 7);
    EXPECT_EQ(kOk, db.Set(Sel(9, 1), more.data(), 300, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FailedRollback,
    ::testing::Values(
        SRollbackCase {"SetNew", 1, [](CVEKBlobDB& db) { const auto p = Payload(100, 1); return db.Set(Sel(9, 1), p.data(), 100, 0); }},
        SRollbackCase {"SetOverwrite", 1,
                       [](CVEKBlobDB& db) { const auto p = Payload(100, 1); return db.Set(BuiltSel(2), p.data(), 100, 0); }},
        SRollbackCase {"SetThatResizes", 2, // the first write is the journal's header
                       [](CVEKBlobDB& db) {
                           const auto p = Payload(3000000, 1);
                           return db.Set(Sel(9, 1), p.data(), static_cast<uint32_t>(p.size()), 0);
                       }},
        SRollbackCase {"Remove", 1, [](CVEKBlobDB& db) { return db.Remove(BuiltSel(3)); }}),
    [](const ::testing::TestParamInfo<SRollbackCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace vlx::test
