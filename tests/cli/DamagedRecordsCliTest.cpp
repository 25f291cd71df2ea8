// zutools-cli on damage that leaves every record recoverable: a record of no
// bytes with a damaged offset, a damaged selector in a record header, an
// offset past what a file can hold; and a file that only begins like a
// database, which no command rewrites.
#include <cstdlib>
#include <random>
#include <sys/wait.h>

#include "TestUtil.h"

namespace vlx::test {
namespace {

class DamagedRecordsCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_cli = CliProgram();
        ASSERT_FALSE(m_cli.empty()) << "VLX_CLI is not set";
        WriteBytes(m_dir / ".in", {});
    }
    CliResult Cli(const std::string& args, const std::string& input = "")
    {
        WriteBytes(m_dir / ".in", std::vector<uint8_t>(input.begin(), input.end()));
        return RunCli(m_dir.path(), args, ".in");
    }
    // Index entry of the i-th record written (1-based) into a new database.
    uint64_t EntryOf(const std::string& db, uint32_t i) { return EntryPos(DiskHeader(m_dir / db).IndexOfs, 0, i); }
    void Flip(const std::string& db, uint64_t at, uint8_t mask)
    {
        std::vector<uint8_t> b = ReadBytes(m_dir / db);
        b.at(at) ^= mask;
        WriteBytes(m_dir / db, b);
    }

    ScratchDir m_dir;
    std::string m_cli;
};

TEST_F(DamagedRecordsCli, EveryRepairKeepsTheRecordsThatADescriptionNames)
{
    struct Case {
        const char* what;
        bool empty;      // 1.2 holds no bytes
        bool entry;      // damage in 1.2's index entry, else in its record header
        uint32_t offset; // the byte in it
        uint8_t mask;
    };
    const Case cases[] = {
        {"empty record, offset bit", true, true, 9, 0x10},
        {"header OID bit", false, false, 7, 0x40},
        {"offset past 2^63", false, true, 15, 0x80},
    };
    const std::string p100(100, 'x');
    for (const Case& c : cases) {
        for (const std::string repair : {"diagnose x.zud --expert --yes", "optimize x.zud --expert", "salvage"}) {
            SCOPED_TRACE(std::string(c.what) + ": " + repair);
            ASSERT_EQ(0, Cli("create x.zud").exit);
            ASSERT_EQ(0, Cli("put x.zud 1 1", c.empty ? "abc" : p100).exit);
            ASSERT_EQ(0, Cli("put x.zud 1 2", c.empty ? "" : p100).exit);
            ASSERT_EQ(0, Cli("put x.zud 1 3", c.empty ? "def" : p100).exit);
            const uint64_t at = c.entry ? EntryOf("x.zud", 2) : DiskEntries(m_dir / "x.zud")[1].Offset;
            Flip("x.zud", at + c.offset, c.mask);
            if (c.empty) {
                const CliResult got = Cli("get x.zud 1 2");
                EXPECT_EQ(0, got.exit) << got.err;
                EXPECT_EQ("", got.out);
            }
            std::string db = "x.zud";
            if (repair == "salvage") {
                const CliResult s = Cli("salvage x.zud -o s.zud");
                EXPECT_EQ(0, s.exit) << s.out << s.err;
                EXPECT_EQ("recovered 3\n", s.out);
                db = "s.zud";
            } else {
                const CliResult r = Cli(repair);
                EXPECT_EQ(0, r.exit) << r.out << r.err;
            }
            const CliResult ls = Cli("ls " + db);
            EXPECT_EQ(c.empty ? "1 1 3\n1 2 0\n1 3 3\n" : "1 1 100\n1 2 100\n1 3 100\n", ls.out) << ls.err;
            EXPECT_EQ(0, Cli("check " + db).exit);
            ::unlink((m_dir / "s.zud").c_str());
        }
    }
}

TEST_F(DamagedRecordsCli, AFileThatOnlyBeginsLikeADatabaseIsLeftAlone)
{
    std::mt19937 rng(9);
    std::vector<uint8_t> bytes(5000);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    std::memcpy(bytes.data(), kDbId, 8);
    WriteBytes(m_dir / "f.zud", bytes);
    for (const char* args : {"ls f.zud", "stats f.zud", "get f.zud 1 1", "testread f.zud",
                             "diagnose f.zud --expert --yes", "optimize f.zud --expert", "put f.zud 1 1"}) {
        SCOPED_TRACE(args);
        EXPECT_NE(0, Cli(args, "abc").exit);
        EXPECT_EQ(bytes, ReadBytes(m_dir / "f.zud"));
        EXPECT_FALSE(Exists(m_dir / "f.zud.damaged"));
        EXPECT_FALSE(Exists(m_dir / "f.zud.log"));
    }
}

} // namespace
} // namespace vlx::test
