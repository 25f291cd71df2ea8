// zutools-cli among other programs, as real processes: two put loops on one
// database, --wait, a foreign file, sizes refused before reading, createdb
// on somebody's file, and SIGINT in the middle of an optimize.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TestUtil.h"

namespace vlx::test {
namespace {

class CliSharing : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* cli = std::getenv("VLX_CLI");
        ASSERT_TRUE(cli && *cli) << "VLX_CLI is not set";
        m_cli = cli;
    }

    // Starts `zutools-cli ARGS` (shell words) in the scratch folder, with the
    // settings and the temp folder there; output to .out/.err + tag.
    pid_t Start(const std::string& args, const std::string& tag = "")
    {
        const std::string cmd = "cd '" + dir.path() + "' && XDG_CONFIG_HOME='" + dir.path() + "' TMPDIR='" +
                                dir.path() + "' exec '" + m_cli + "' " + args + " </dev/null >.out" + tag +
                                " 2>.err" + tag;
        return Shell(cmd);
    }
    pid_t Shell(const std::string& cmd)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    // Exit status, or 128 + the signal that ended the process.
    static int Reap(pid_t pid)
    {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int Run(const std::string& args) { return Reap(Start(args)); }
    std::string Err() const { return ReadText(dir / ".err"); }
    std::vector<std::string> TempFiles() const
    {
        std::vector<std::string> out;
        for (const std::string& n : dir.List())
            if (n.compare(0, 3, "ZUT") == 0 && n != "ZUTOOLS.LOG")
                out.push_back(n);
        return out;
    }

    ScratchDir dir;
    std::string m_cli;
};

TEST_F(CliSharing, TwoPutLoopsAtOnceLoseNoRecordWhosePutExitedZero)
{
    ASSERT_EQ(Run("create db.zud --compress"), 0);
    constexpr int kEach = 15;
    for (int cls = 1; cls <= 2; ++cls)
        for (int oid = 1; oid <= kEach; ++oid)
            WriteBytes(dir / ("p" + std::to_string(cls) + "_" + std::to_string(oid)), Payload(50 + oid * 11, oid * cls));
    auto loop = [&](int cls) {
        const std::string c = std::to_string(cls);
        return Shell("cd '" + dir.path() + "' && export TMPDIR='" + dir.path() + "' XDG_CONFIG_HOME='" + dir.path() +
                     "'; i=1; while [ $i -le " + std::to_string(kEach) + " ]; do '" + m_cli + "' put db.zud " + c +
                     " $i --file p" + c + "_$i --wait 60 >/dev/null 2>>.err" + c + " || exit 1; i=$((i+1)); done");
    };
    // A reader beside them that must never see (or repair) a half-written file.
    const pid_t reader = Shell("cd '" + dir.path() + "' && export TMPDIR='" + dir.path() + "' XDG_CONFIG_HOME='" +
                               dir.path() + "'; i=0; while [ $i -lt 10 ]; do '" + m_cli +
                               "' ls db.zud --wait 60 >/dev/null 2>>.errr || exit 1; i=$((i+1)); done");
    const pid_t a = loop(1), b = loop(2);
    EXPECT_EQ(Reap(a), 0) << ReadText(dir / ".err1");
    EXPECT_EQ(Reap(b), 0) << ReadText(dir / ".err2");
    EXPECT_EQ(Reap(reader), 0) << ReadText(dir / ".errr");
    EXPECT_FALSE(Exists(dir / "db.zud.log"));
    CVEKBlobDB db;
    ASSERT_EQ(db.Open(dir / "db.zud", true), kOk);
    EXPECT_EQ(TestPeer::GetRecordIndex(db).size(), 2u * kEach);
    for (int cls = 1; cls <= 2; ++cls)
        for (int oid = 1; oid <= kEach; ++oid) {
            const auto want = Payload(50 + oid * 11, oid * cls);
            std::vector<uint8_t> got(want.size());
            ASSERT_EQ(db.Get(Sel(static_cast<uint16_t>(cls), static_cast<uint32_t>(oid)), got.data()), kOk);
            ASSERT_EQ(got, want) << cls << "." << oid;
        }
}

TEST_F(CliSharing, ADatabaseAnotherProgramHoldsIsRefusedInWordsOrWaitedFor)
{
    ASSERT_EQ(Run("create db.zud"), 0);
    WriteBytes(dir / "p", Payload(100, 1));
    const auto before = ReadBytes(dir / "db.zud");
    {
        HeldLock script(dir / "db.zud", LOCK_EX);
        for (const char* args : {"stats db.zud", "put db.zud 1 1 --file p", "rm db.zud 1 1", "ls db.zud",
                                 "get db.zud 1 1", "create db.zud", "optimize db.zud --expert",
                                 "diagnose db.zud --expert", "testread db.zud"}) {
            EXPECT_EQ(Run(args), 1) << args;
            EXPECT_NE(Err().find("error 17022: the database is in use by another program"), std::string::npos)
                << args << ": " << Err();
        }
        EXPECT_EQ(ReadBytes(dir / "db.zud"), before);
        // --wait: the other program lets go while the put waits.
        const pid_t put = Start("put db.zud 1 1 --file p --wait 60");
        ::usleep(300000);
        script.Release();
        EXPECT_EQ(Reap(put), 0) << Err();
    }
    CVEKBlobDB db;
    ASSERT_EQ(db.Open(dir / "db.zud", true), kOk);
    EXPECT_TRUE(db.HasRecord(Sel(1, 1)));
}

TEST_F(CliSharing, ForeignFilesAndOversizedInputAreRefusedWithoutChangingAByte)
{
    const std::string text = "# Notes\nNot a database, only a database's name.\n";
    WriteBytes(dir / "Notes.zud", std::vector<uint8_t>(text.begin(), text.end()));
    for (const char* args : {"stats Notes.zud", "put Notes.zud 1 1 --file Notes.zud", "testread Notes.zud",
                             "optimize Notes.zud --expert", "diagnose Notes.zud --expert"}) {
        EXPECT_EQ(Run(args), 1) << args;
        EXPECT_NE(Err().find("error 17003: "), std::string::npos) << args << ": " << Err();
        EXPECT_EQ(ReadText(dir / "Notes.zud"), text) << args;
        EXPECT_FALSE(Exists(dir / "Notes.zud.log")) << args;
    }
    EXPECT_TRUE(TempFiles().empty());

    // Sparse files: a size is refused before a byte is read.
    ASSERT_EQ(Run("create db.zud"), 0);
    const auto before = ReadBytes(dir / "db.zud");
    // The largest record is 4294901759 bytes; one more is too large.
    for (uint64_t size : {4294901760ull, (1ull << 32) - 1, (1ull << 32) + 1}) {
        const int fd = ::open((dir / "big").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
        EXPECT_EQ(Run("put db.zud 1 1 --file big"), 1) << size;
        EXPECT_EQ(Err(), "error 19005: record too large: a record holds at most 4294901759 bytes\n") << size;
    }
    ::unlink((dir / "big").c_str());
    EXPECT_EQ(ReadBytes(dir / "db.zud"), before);

    // createdb on a file that is not the scratch database.
    EXPECT_EQ(Run("createdb --records 10 --db db.zud"), 1);
    EXPECT_NE(Err().find("--force"), std::string::npos) << Err();
    EXPECT_EQ(ReadBytes(dir / "db.zud"), before);
    EXPECT_EQ(Run("createdb --records 10 --db db.zud --force"), 0) << Err();
    EXPECT_EQ(Run("createdb --records 10"), 0) << Err();
    EXPECT_EQ(Run("createdb --records 10 --db zutools.dat"), 0) << "the scratch database itself";
}

TEST_F(CliSharing, SigintDuringALongOptimizeEndsCleanlyWith130)
{
    const std::string db = dir / "big.zud";
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        for (uint32_t oid = 1; oid <= 240; ++oid) {
            const auto p = Payload(256 * 1024, oid);
            ASSERT_EQ(e.Set(Sel(1, oid), p.data(), static_cast<uint32_t>(p.size()), 0), kOk);
        }
    }
    const pid_t run = Start("optimize big.zud --expert");
    // Interrupt as soon as the run has its temporary file.
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        seen = !TempFiles().empty();
        if (!seen)
            ::usleep(500);
        int status = 0;
        if (::waitpid(run, &status, WNOHANG) == run) {
            GTEST_SKIP() << "the optimize ended before it could be interrupted";
        }
    }
    ASSERT_TRUE(seen);
    ASSERT_EQ(::kill(run, SIGINT), 0);
    const int exit = Reap(run);
    if (exit == 0)
        GTEST_SKIP() << "the optimize ended before the signal arrived";
    EXPECT_EQ(exit, 130);
    EXPECT_TRUE(TempFiles().empty());
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    EXPECT_EQ(TestPeer::GetRecordIndex(e).size(), 240u);
    (void)e.Close();
    for (const std::string& n : dir.List())
        EXPECT_TRUE(n.find(".zumove") == std::string::npos && n != "big.zud.old") << n;
}

// A command stopped while it holds private files (here load's spool of
// its standard input, which a FIFO keeps waiting) removes them.
TEST_F(CliSharing, SigintWhileLoadSpoolsItsInputRemovesThePrivateFiles)
{
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(dir / "src.zud", 0), kOk);
        for (uint32_t oid = 1; oid <= 20; ++oid) {
            const auto p = Payload(1000, oid);
            ASSERT_EQ(e.Set(Sel(1, oid), p.data(), static_cast<uint32_t>(p.size()), 0), kOk);
        }
        ASSERT_EQ(e.Close(), kOk);
    }
    ASSERT_EQ(Run("dump src.zud -o s.dump"), 0) << Err();
    const std::vector<uint8_t> stream = ReadBytes(dir / "s.dump");
    const std::string fifo = dir / "in.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> before = dir.List();
    const pid_t run = Shell("cd '" + dir.path() + "' && XDG_CONFIG_HOME='" + dir.path() + "' TMPDIR='" + dir.path() +
                            "' exec '" + m_cli + "' load dst.zud <in.fifo >.out 2>.err");
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, stream.data(), stream.size() / 2), static_cast<ssize_t>(stream.size() / 2));
    // The spool is there once the first half has been taken in.
    bool spooling = false;
    for (int i = 0; i < 20000 && !spooling; ++i) {
        for (const std::string& n : dir.List())
            spooling = spooling || n.compare(0, 6, "zuload") == 0;
        if (!spooling)
            ::usleep(500);
    }
    EXPECT_TRUE(spooling);
    ASSERT_EQ(::kill(run, SIGINT), 0);
    EXPECT_EQ(Reap(run), 130);
    ::close(w);
    EXPECT_EQ(dir.List(), before) << "a private file or a database was left";
}

} // namespace
} // namespace vlx::test
