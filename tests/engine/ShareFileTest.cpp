// The share file NAME.zushm is a cache of the handles' meeting: removed,
// renamed, replaced or torn under live handles, or left behind by dead ones,
// it costs nothing acknowledged, and sharing never stays off for good.
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "Share.h"
#include "TestUtil.h"
#include "Verify.h"

namespace vlx::test {
namespace {

class ShareFileTest : public ::testing::Test {
protected:
    ScratchDir m_dir;
    ScopedTempFolder m_tmp;
    std::string db = m_dir / "main.zud";
    std::string shm = db + ".zushm";
};

// Puts bytes under name as a new file (a rename over what was there).
void ReplaceWith(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string tmp = name + ".new";
    WriteBytes(tmp, bytes);
    ASSERT_EQ(::rename(tmp.c_str(), name.c_str()), 0);
}

// Overwrites the first bytes of the file under name in place (same file).
void OverwriteInPlace(const std::string& name, const std::vector<uint8_t>& bytes)
{
    const int fd = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

bool Mentions(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

std::vector<uint8_t> Bytes(const std::string& path) { return Exists(path) ? ReadBytes(path) : std::vector<uint8_t>(); }

// New handles, writing and reading, and the check are kept out at once,
// saying text (which names the share file); they write nothing.
void ExpectKeptOut(const std::string& db, const std::string& text, const std::string& logPath)
{
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "reader" : "writer");
        CVEKBlobDB other;
        CapturedLog log(logPath + (readOnly ? ".reader" : ".writer"));
        other.SetLogFile(log.get());
        EXPECT_EQ(other.Open(db, readOnly), kErrInUse);
        EXPECT_TRUE(Mentions(log.Messages(), text)) << log.Text();
        EXPECT_FALSE(other.IsOpen());
    }
    const SVerifyResult check = VerifyDatabase(db, SVerifyOptions());
    EXPECT_EQ(check.Verdict, EVerdict::kInUse);
    EXPECT_TRUE(Mentions(check.Findings, text));
}

uint32_t Put(CVEKBlobDB& e, const Sel& sel)
{
    const auto p = Payload(300, sel.Oid * 7 + sel.Class);
    return e.Set(sel, p.data(), static_cast<uint32_t>(p.size()), 0);
}

// Two new handles share the database again: what one writes, the other
// sees at once.
::testing::AssertionResult SharesAgain(const std::string& db, const Sel& probe)
{
    CVEKBlobDB w, r;
    if (w.Open(db, false) != kOk || r.Open(db, true) != kOk)
        return ::testing::AssertionFailure() << "a second handle was kept out";
    if (!w.IsShared() || !r.IsShared())
        return ::testing::AssertionFailure() << "not shared";
    if (Put(w, probe) != kOk || !r.HasRecord(probe))
        return ::testing::AssertionFailure() << "the reader does not see the writer's record";
    if (w.Remove(probe) != kOk || r.HasRecord(probe))
        return ::testing::AssertionFailure() << "the reader does not see the writer's removal";
    return ::testing::AssertionSuccess();
}

// A handle holds the database; its share file goes from under the name.
// Every new handle (and the check) is refused at once, whatever it meets
// under the name then, and changes nothing there; the holder goes on and
// keeps everything it wrote; once it closed, the database is shared again.
TEST_F(ShareFileTest, AShareFileRemovedRenamedOrReplacedUnderAHolderKeepsNewHandlesOutUntilItCloses)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> act;
    } cases[] = {
        {"removed", [](const std::string& s) { ASSERT_EQ(::unlink(s.c_str()), 0); }},
        {"renamed", [](const std::string& s) { ASSERT_EQ(::rename(s.c_str(), (s + ".moved").c_str()), 0); }},
        {"replaced by a copy of itself", [](const std::string& s) { ReplaceWith(s, ReadBytes(s)); }},
        {"replaced by zeros", [](const std::string& s) { ReplaceWith(s, std::vector<uint8_t>(4096, 0)); }},
    };
    BuildDb(db, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVEKBlobDB holder;
        ASSERT_EQ(holder.Open(db, false), kOk);
        ASSERT_EQ(Put(holder, Sel(5, 1)), kOk);
        c.act(shm);
        const auto under = Bytes(shm);
        ExpectKeptOut(db, shm + " was removed or replaced while other programs held the database",
                      m_dir / "other.log");
        EXPECT_EQ(Bytes(shm), under) << "what is under the name is not theirs";

        // The holder works on, with what it and nobody else wrote.
        ASSERT_EQ(Put(holder, Sel(5, 2)), kOk);
        EXPECT_TRUE(holder.HasRecord(Sel(5, 1)));
        ASSERT_EQ(holder.Close(), kOk);
        EXPECT_EQ(Bytes(shm), under) << "the holder removes only its own share file";

        EXPECT_TRUE(SharesAgain(db, Sel(5, 3)));
        CVEKBlobDB after;
        ASSERT_EQ(after.Open(db, true), kOk);
        EXPECT_TRUE(RecordsReadBack(after, 3));
        EXPECT_TRUE(after.HasRecord(Sel(5, 1)) && after.HasRecord(Sel(5, 2)));
        ASSERT_EQ(after.Close(), kOk);
        EXPECT_TRUE(ChecksOk(db));
        ::unlink((shm + ".moved").c_str());
        // A share file left under the name by the case holds nothing anyone
        // needs: the handles above took it over and the last removed it.
        EXPECT_FALSE(Exists(shm));
        CVEKBlobDB clean;
        ASSERT_EQ(clean.Open(db, false), kOk);
        ASSERT_EQ(clean.Remove(Sel(5, 1)), kOk);
        ASSERT_EQ(clean.Remove(Sel(5, 2)), kOk);
    }
}

// What a power cut or a killed program leaves under the name, with nobody
// holding it, is written afresh by the next handle: two handles share the
// database as if the file had not been there.
TEST_F(ShareFileTest, AShareFileNobodyHoldsIsWrittenAfreshWhateverItHolds)
{
    BuildDb(db, 3);
    // The area of a live handle of another database, with its change marked
    // as running (the word after the magic): what a killed writer leaves.
    std::vector<uint8_t> stale;
    {
        const std::string other = m_dir / "other.zud";
        BuildDb(other, 1);
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(other, false), kOk);
        ASSERT_EQ(Put(e, Sel(2, 2)), kOk);
        stale = ReadBytes(other + ".zushm");
        ASSERT_GE(stale.size(), 16u);
        stale[8] = 1;
    }
    const struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"zeros", std::vector<uint8_t>(4096, 0)},
        {"garbage", Payload(4096, 1)},
        {"empty", {}},
        {"cut short", std::vector<uint8_t>(stale.begin(), stale.begin() + 100)},
        {"longer than an area", Payload(12288, 2)},
        {"another database's area of a killed writer", stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(shm, c.bytes);
        EXPECT_TRUE(SharesAgain(db, Sel(6, 1)));
        EXPECT_FALSE(Exists(shm)) << "the last handle removes it";
        EXPECT_TRUE(ChecksOk(db));
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(db, true), kOk);
        EXPECT_TRUE(RecordsReadBack(e, 3));
    }
}

// Bytes written into the share file while handles hold it: new handles are
// refused with a text of their own (never sharing switched off), and the
// holders go on among themselves.
TEST_F(ShareFileTest, AShareFileTornWhileHeldIsRefusedWithItsOwnTextAndTheHoldersGoOn)
{
    BuildDb(db, 3);
    CVEKBlobDB a, b;
    ASSERT_EQ(a.Open(db, false), kOk);
    ASSERT_EQ(b.Open(db, false), kOk);
    OverwriteInPlace(shm, std::vector<uint8_t>(4096, 0));
    ExpectKeptOut(db, shm + " is damaged while other programs hold the database", m_dir / "other.log");
    ASSERT_EQ(Put(a, Sel(7, 1)), kOk);
    EXPECT_TRUE(b.HasRecord(Sel(7, 1)));
    ASSERT_EQ(b.Remove(Sel(7, 1)), kOk);
    EXPECT_FALSE(a.HasRecord(Sel(7, 1)));
    ASSERT_EQ(Put(b, Sel(7, 2)), kOk);
    ASSERT_EQ(a.Close(), kOk);
    ASSERT_EQ(b.Close(), kOk);
    EXPECT_FALSE(Exists(shm));
    EXPECT_TRUE(SharesAgain(db, Sel(7, 3)));
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, true), kOk);
    EXPECT_TRUE(e.HasRecord(Sel(7, 2)));
    EXPECT_TRUE(RecordsReadBack(e, 3));
}

// The holders of a removed share file rebuild the database: the rebuilder
// holds the new file, so new handles stay out; once it closed, a new handle
// may come in, and the other old holder, which could not take turns with
// it, is kept off the new file instead of writing beside it.
TEST_F(ShareFileTest, AHolderOfARemovedShareFileStaysOffTheFileAnotherHolderSwappedIn)
{
    BuildDb(db, 20);
    CVEKBlobDB rebuilder, old;
    ASSERT_EQ(rebuilder.Open(db, false), kOk);
    ASSERT_EQ(old.Open(db, false), kOk);
    ASSERT_EQ(Put(old, Sel(8, 1)), kOk);
    ASSERT_EQ(::unlink(shm.c_str()), 0);
    ASSERT_EQ(rebuilder.Optimize(m_tmp / "ZUTswap", nullptr, 0), kOk);
    ASSERT_EQ(rebuilder.GetRebuildResult(), kOk);
    CVEKBlobDB fresh;
    EXPECT_EQ(fresh.Open(db, false), kErrInUse) << "the rebuilder holds the new file";
    ASSERT_EQ(Put(rebuilder, Sel(8, 2)), kOk);
    ASSERT_EQ(rebuilder.Close(), kOk);

    ASSERT_EQ(fresh.Open(db, false), kOk);
    ASSERT_EQ(Put(fresh, Sel(8, 3)), kOk);
    EXPECT_EQ(Put(old, Sel(8, 4)), kErrInUse);
    EXPECT_EQ(old.Remove(Sel(8, 3)), kErrInUse);
    (void)old.Close();
    ASSERT_EQ(fresh.Close(), kOk);
    EXPECT_TRUE(ChecksOk(db));
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, true), kOk);
    EXPECT_TRUE(RecordsReadBack(e, 20));
    for (uint32_t oid : {1u, 2u, 3u})
        EXPECT_TRUE(e.HasRecord(Sel(8, oid))) << oid;
    EXPECT_FALSE(e.HasRecord(Sel(8, 4)));
}

// The check takes a read turn like any handle: it makes the share file when
// there is none (or takes over one nobody holds) and removes it again when
// it is the last, and leaves a live handle's share file as it is.
TEST_F(ShareFileTest, TheCheckMakesTheShareFileForItsTurnAndRemovesOnlyWhatItMade)
{
    BuildDb(db, 3);
    EXPECT_TRUE(ChecksOk(db));
    EXPECT_FALSE(Exists(shm)) << "none before, none after";
    WriteBytes(shm, Payload(4096, 3));
    EXPECT_TRUE(ChecksOk(db));
    EXPECT_FALSE(Exists(shm)) << "a leftover nobody held is the check's own once it took it over";

    CVEKBlobDB holder;
    ASSERT_EQ(holder.Open(db, false), kOk);
    ASSERT_EQ(Put(holder, Sel(9, 1)), kOk);
    EXPECT_TRUE(ChecksOk(db));
    ASSERT_TRUE(Exists(shm));
    CVEKBlobDB reader;
    ASSERT_EQ(reader.Open(db, true), kOk);
    ASSERT_EQ(Put(holder, Sel(9, 2)), kOk);
    EXPECT_TRUE(reader.HasRecord(Sel(9, 2)));
    ASSERT_EQ(reader.Close(), kOk);
    ASSERT_EQ(holder.Close(), kOk);
    EXPECT_FALSE(Exists(shm));
}

// A killed writer's Dirty mark is cleared only by a writer's commit, which
// settled what it left: a handle that only tells the others of a new file
// (as a reader does that met a rebuilt one first) keeps it.
TEST_F(ShareFileTest, OnlyACommitThatSettledClearsAKilledWritersMark)
{
    WriteBytes(db, {});
    CShare area;
    ASSERT_EQ(area.Attach(DefaultEnv(), db, true), 0);
    int fd = -1;
    ASSERT_EQ(area.BeginWrite(CShare::TClock::now() + std::chrono::seconds(5), fd), 0);
    area.BeginChange();
    const uint64_t seq = area.Seq();
    EXPECT_GT(area.SetFile(1, 2), seq);
    EXPECT_TRUE(area.Dirty()) << "a new file named cleared the mark";
    uint64_t dev = 0, ino = 0;
    area.FileId(dev, ino);
    EXPECT_EQ(dev, 1u);
    EXPECT_EQ(ino, 2u);
    area.Commit({}, true);
    EXPECT_FALSE(area.Dirty());
    area.EndTurn(fd);
}

} // namespace
} // namespace vlx::test
