// Handles that share a database, each following what the others commit.
#include <functional>

#include "TestUtil.h"

namespace vlx::test {
namespace {

// What a handle reads after another handle removed a record, when the
// removal is the first change it catches up with after it last loaded the
// whole index (its Open, a batch of the other handle, a rebuild swapped in).
struct SCatchUpCase {
    const char* Name;
    std::function<void(CVEKBlobDB& writer, const std::string& dir)> Before;
};

class LiveCatchUpTest : public ::testing::TestWithParam<SCatchUpCase> {};

TEST_P(LiveCatchUpTest, ARemoveOfAnotherHandleIsSeenAfterAWholeLoad)
{
    ScratchDir dir;
    const std::string db = dir / "catch.zud";
    BuildDb(db, 3);
    CVEKBlobDB writer, reader;
    ASSERT_EQ(writer.Open(db, false), kOk);
    ASSERT_EQ(reader.Open(db, true), kOk);
    GetParam().Before(writer, dir.path());
    uint32_t count = 0;
    ASSERT_EQ(reader.GetNumberOfRecords(0, count), kOk); // catches up with Before
    ASSERT_EQ(count, 3u);
    ASSERT_EQ(writer.Remove(BuiltSel(0)), kOk);
    EXPECT_FALSE(reader.HasRecord(BuiltSel(0)));
    ASSERT_EQ(reader.GetNumberOfRecords(0, count), kOk);
    EXPECT_EQ(count, 2u);
    std::vector<uint8_t> buf(BuiltPayload(0).size() + 1);
    EXPECT_EQ(reader.Get(BuiltSel(0), buf.data()), kErrNoRecord);
    for (uint32_t i = 1; i < 3; ++i) {
        buf.assign(BuiltPayload(i).size(), 0);
        ASSERT_EQ(reader.Get(BuiltSel(i), buf.data()), kOk);
        EXPECT_EQ(buf, BuiltPayload(i));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Live, LiveCatchUpTest,
    ::testing::Values(SCatchUpCase {"AfterOpen", [](CVEKBlobDB&, const std::string&) {}},
                      SCatchUpCase {"AfterABatch",
                                    [](CVEKBlobDB& w, const std::string&) {
                                        CVEKBlobDB::CBatch b;
                                        const auto p = Payload(40, 1);
                                        b.Set(Sel(9, 1), p.data(), 40);
                                        b.Remove(Sel(9, 1));
                                        ASSERT_EQ(w.WriteBatch(b), kOk);
                                    }},
                      SCatchUpCase {"AfterARebuild",
                                    [](CVEKBlobDB& w, const std::string& d) {
                                        ASSERT_EQ(w.Optimize(d + "/rebuild", nullptr, 0), kOk);
                                    }}),
    [](const ::testing::TestParamInfo<SCatchUpCase>& info) { return info.param.Name; });

} // namespace
} // namespace vlx::test
