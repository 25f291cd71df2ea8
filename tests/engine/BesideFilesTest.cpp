// The files the engine makes beside a database (journal, self-repair report,
// the optimizer's index scratch file) in a folder others can write to: a
// link planted at such a name is never written through. And the rights of a
// database: new files follow the umask, a rebuilt file keeps the old one's.
#include <sys/stat.h>
#include <unistd.h>

#include "DbFormat.h"
#include "JournalFile.h"
#include "ResultCodes.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

// Far below the 2000 entries of one index page, so the records of these databases share a single
// page. BuildDb and RecordsReadBack must get the same count.
constexpr uint32_t kRecords = 5;

// The file a planted link points at. Both members are initialized before the constructor body
// runs, so WriteBytes already sees the filled bytes; Unchanged compares content and length with
// them.
struct Victim {
    explicit Victim(const std::string& path) : path(path) { WriteBytes(path, bytes); }
    bool Unchanged() const { return ReadBytes(path) == bytes; }
    std::string path;
    std::vector<uint8_t> bytes {'v', 'i', 'c', 't', 'i', 'm'};
};

TEST(BesideFiles, APlantedJournalNameStopsTheStructuralChangeUntouched)
{
    struct Case {
        const char* what;
        CResult (*op)(CVEKBlobDB&);
    };
    const Case cases[] = {
        {"index page append", [](CVEKBlobDB& db) { return TestPeer::AllocIndexPage(db); }},
        {"resize", [](CVEKBlobDB& db) { return TestPeer::Resize(db); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir / "db.zud";
        BuildDb(path, kRecords);
        const std::vector<uint8_t> before = ReadBytes(path);
        Victim victim(dir / "victim.txt");
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Open(path, false));
        // Planted after Open, so it is the structural change and not the opening that meets the
        // link.
        ASSERT_EQ(0, ::symlink(victim.path.c_str(), CJournalFile::JournalName(path).c_str()));

        // EEXIST shows that the journal is created only where no name exists yet: a link counts as
        // an existing name, whatever it points at. RunOp also turns a raised exception into its
        // code, so both ways of failing compare alike.
        EXPECT_EQ(RunOp(c.op, db), FileErrorCode(EEXIST));
        EXPECT_TRUE(victim.Unchanged());
        EXPECT_TRUE(RecordsReadBack(db, kRecords));
        (void)db.Close();
        EXPECT_EQ(ReadBytes(path), before);
    }
}

TEST(BesideFiles, SelfRepairDoesNotWriteItsReportThroughAPlantedLink)
{
    ScratchDir dir;
    const std::string path = dir / "db.zud";
    BuildDb(path, kRecords);
    // Offset 97 is the last of the 98 header bytes under the checksum (0 to 97), so the records
    // and the index stay intact.
    PatchBytes(path, 97, {0x7F}); // the header checksum no longer matches
    Victim victim(dir / "victim.txt");
    ASSERT_EQ(0, ::symlink(victim.path.c_str(), (path + ".log").c_str()));

    // Declared before db, so it is destroyed after it and the pointer given to SetLogFile stays
    // valid throughout.
    CapturedLog log(dir / "tool.log");
    CVEKBlobDB db;
    db.SetLogFile(log.get());
    // Open reports the damage even though the repair succeeds; the same object then serves the
    // reads below.
    EXPECT_EQ(kErrChecksum, db.Open(path, false));
    EXPECT_TRUE(victim.Unchanged());
    EXPECT_NE(log.Text().find("Refused to write " + path + ".log: it is a symbolic link"), std::string::npos)
        << log.Text();
    EXPECT_TRUE(RecordsReadBack(db, kRecords)) << "the repair itself still ran";
}

TEST(BesideFiles, TheOptimizerDoesNotWriteItsIndexScratchThroughAPlantedLink)
{
    ScratchDir dir;
    const std::string path = dir / "db.zud";
    BuildDb(path, kRecords);
    const std::vector<uint8_t> before = ReadBytes(path);
    const std::string temp = dir / "ZUTabcdef";
    WriteBytes(temp, {});
    Victim victim(dir / "victim.txt");
    // The scratch name is the temp name plus ".idx", so the link must be derived from temp and not
    // from the database path.
    ASSERT_EQ(0, ::symlink(victim.path.c_str(), (temp + ".idx").c_str()));

    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(path, false));
    (void)db.Optimize(temp, nullptr, 0);
    EXPECT_TRUE(victim.Unchanged());
    EXPECT_EQ(ReadBytes(path), before) << "the rebuild stopped before the swap";
    EXPECT_TRUE(RecordsReadBack(db, kRecords));
}

// Permission bits with setuid, setgid and sticky, without the file type. If stat fails, the test
// is marked failed and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st));
    return st.st_mode & 07777;
}

TEST(Rights, NewDatabasesFollowTheUmask)
{
    ScratchDir dir;
    for (const mode_t mask : {mode_t(002), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so it is put back before the ASSERT below, which
        // could leave the test early.
        const mode_t old = ::umask(mask);
        const std::string path = dir / ("db" + std::to_string(mask));
        CVEKBlobDB db;
        const uint32_t r = db.Create(path, 0);
        (void)db.Close();
        ::umask(old);
        ASSERT_EQ(kOk, r);
        // For example, mask 022 gives 0644 and 077 gives 0600.
        EXPECT_EQ(ModeOf(path), 0666 & ~mask);
    }
}

TEST(Rights, ARebuiltDatabaseKeepsTheModeAndOwnerOfTheFileItReplaces)
{
    // Giving a file to another user takes root, so ownership is checked only then.
    const bool root = ::geteuid() == 0;
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0664), mode_t(0604)}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        const std::string path = dir / "db.zud";
        BuildDb(path, kRecords);
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));
        if (root) {
            ASSERT_EQ(0, ::chown(path.c_str(), 4242, 4343));
        }
        const std::string temp = dir / "ZUTrebuilt";
        WriteBytes(temp, {});
        // With the temp file at 0600, the modes 0640, 0664 and 0604 can only appear at the end if
        // Optimize carries them over.
        ASSERT_EQ(0, ::chmod(temp.c_str(), 0600)); // as mkstemp makes it

        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Open(path, false));
        ASSERT_EQ(kOk, db.Optimize(temp, nullptr, 0));
        (void)db.Close();
        ASSERT_FALSE(Exists(temp)) << "the rebuilt file took the database's place";
        EXPECT_EQ(ModeOf(path), mode);
        if (root) {
            struct stat st {};
            ASSERT_EQ(0, ::stat(path.c_str(), &st));
            // The temp file was created by root, so this owner must have come from the replaced
            // database.
            EXPECT_EQ(st.st_uid, 4242u);
            EXPECT_EQ(st.st_gid, 4343u);
        }
    }
}

} // namespace
} // namespace vlx::test
