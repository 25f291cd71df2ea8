// zutools-cli among other programs, as real processes: two put loops on one
// database, --wait, a foreign file, sizes refused before reading, createdb
// on somebody's file, and SIGINT in the middle of an optimize.
#include <csignal>
#include <cstdio>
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
        m_cli = CliProgram();
        ASSERT_FALSE(m_cli.empty()) << "VLX_CLI is not set";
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

// A program holds the database (a handle of the library in a process of its
// own) while something happens to the share file: the command line's puts
// either all work beside it or are all refused at once, none acknowledged is
// lost, the check says which (naming the share file when it keeps the
// command out), and once the holder closed everything it and the acknowledged
// puts wrote is there, the check says ok and no share file is left.
TEST_F(CliSharing, PutsBesideAHolderAreAllKeptOrAllRefusedWhateverHappensToTheShareFile)
{
    const std::string db = dir / "db.zud";
    const std::string shm = db + ".zushm";
    struct Case {
        const char* name;
        bool zerosBefore;   // a share file of zeros nobody holds before the holder opens
        bool removeAfter;   // the share file removed under the holder
        int put, check;     // exit statuses
        const char* saying; // in check's output
    } cases[] = {
        {"share file removed under the holder", false, true, 1, 3, "db.zud.zushm was removed or replaced"},
        {"share file of zeros nobody held", true, false, 0, 0, "db.zud: ok"},
    };
    WriteBytes(dir / "p", Payload(50, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run("create db.zud"), 0);
        if (c.zerosBefore)
            WriteBytes(shm, std::vector<uint8_t>(4096, 0));
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            CVEKBlobDB e;
            const auto p = Payload(300, 2);
            char x = 1;
            if (e.Open(db, false) != kOk || e.Set(Sel(1, 1), p.data(), 300, 0) != kOk ||
                ::write(ready[1], &x, 1) != 1 || ::read(go[0], &x, 1) != 1 || e.Set(Sel(1, 2), p.data(), 300, 0) != kOk)
                ::_exit(1);
            const int saw = e.HasRecord(Sel(2, 1)) ? 1 : 0;
            ::_exit(e.Close() == kOk ? 10 + saw : 1);
        }
        char x = 0;
        ASSERT_EQ(::read(ready[0], &x, 1), 1);
        if (c.removeAfter) {
            ASSERT_EQ(::unlink(shm.c_str()), 0);
        }
        for (int oid = 1; oid <= 5; ++oid) {
            EXPECT_EQ(Run("put db.zud 2 " + std::to_string(oid) + " --file p"), c.put) << Err();
            if (c.put != 0) {
                EXPECT_NE(Err().find("error 17022"), std::string::npos) << Err();
                EXPECT_NE(Err().find(c.saying), std::string::npos) << Err();
                EXPECT_EQ(Err().find("--wait"), std::string::npos) << "no wait helps: " << Err();
            }
        }
        EXPECT_EQ(Run("check db.zud"), c.check);
        EXPECT_NE(ReadText(dir / ".out").find(c.saying), std::string::npos) << ReadText(dir / ".out");
        ASSERT_EQ(::write(go[1], &x, 1), 1);
        EXPECT_EQ(Reap(holder), c.put == 0 ? 11 : 10) << "the holder's writes, and the puts it saw";
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            ::close(fd);

        ASSERT_EQ(Run("ls db.zud"), 0);
        std::string want = "1 1 300\n1 2 300\n";
        for (int oid = 1; c.put == 0 && oid <= 5; ++oid)
            want += "2 " + std::to_string(oid) + " 50\n";
        EXPECT_EQ(ReadText(dir / ".out"), want);
        EXPECT_EQ(Run("check db.zud"), 0) << ReadText(dir / ".out");
        EXPECT_FALSE(Exists(shm));
    }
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

// Builds a database at path holding records 1.1 .. 1.count of size bytes.
void MakeDb(const std::string& path, uint32_t count, uint32_t size)
{
    CVEKBlobDB e;
    ASSERT_EQ(e.Create(path, 0), kOk);
    for (uint32_t oid = 1; oid <= count; ++oid) {
        const auto p = Payload(size, oid);
        ASSERT_EQ(e.Set(Sel(1, oid), p.data(), size, 0), kOk);
    }
    ASSERT_EQ(e.Close(), kOk);
}

std::vector<std::string> NamesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DefaultEnv().ListFolder(folder, names);
    return names;
}

bool IsLink(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every command that puts a new file in a database's place, given the
// database through a symbolic link (a chain, a dangling one): the link stays
// a link, the file it names gets the result, and a later write through the
// link lands there. Through a dangling link, the commands that make
// databases make it where the link points.
TEST_F(CliSharing, ACommandThatReplacesADatabaseThroughALinkKeepsTheLink)
{
    MakeDb(dir / "src.zud", 5, 100);
    MakeDb(dir / "bigsrc.zud", 3, 50000);
    ASSERT_EQ(Run("dump bigsrc.zud -o big.dump"), 0) << Err();
    enum EReal { kSmallDb, kDamagedDb, kNone };
    const struct {
        const char* Name;
        EReal Real;
        bool Chain;
        const char* Command; // with L for the link
        size_t Records;      // in the real file afterwards
        int Exit;
    } cases[] = {
        {"optimize", kSmallDb, false, "optimize L --expert", 2, 0},
        {"optimize through a chain", kSmallDb, true, "optimize L --expert", 2, 0},
        {"repair", kDamagedDb, false, "diagnose L --expert --yes", 2, -1},
        {"load by a private copy", kSmallDb, false, "load L big.dump --replace", 3, 0},
        {"load into a dangling link", kNone, false, "load L big.dump", 3, 0},
        {"copy over a link", kSmallDb, false, "copy src.zud L", 5, 0},
        {"copy to a dangling chain", kNone, true, "copy src.zud L", 5, 0},
        {"salvage to a link", kSmallDb, false, "salvage src.zud -o L", 5, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string sub = "c" + std::to_string(++n);
        ASSERT_EQ(::mkdir((dir / sub).c_str(), 0700), 0);
        const std::string real = dir / (sub + "/real.zud");
        if (c.Real != kNone)
            MakeDb(real, 2, 10);
        if (c.Real == kDamagedDb)
            PatchBytes(real, 40, {0x5A}); // a header byte without its checksum
        std::string link = sub + "/L.zud";
        ASSERT_EQ(::symlink("real.zud", (dir / link).c_str()), 0);
        if (c.Chain) {
            ASSERT_EQ(::symlink("L.zud", (dir / (sub + "/C.zud")).c_str()), 0);
            link = sub + "/C.zud";
        }
        std::string args = c.Command;
        args.replace(args.find(" L") + 1, 1, link);
        const int exit = Run(args);
        if (c.Exit >= 0) {
            EXPECT_EQ(exit, c.Exit) << Err();
        }
        EXPECT_TRUE(IsLink(dir / (sub + "/L.zud")));
        ASSERT_EQ(Run("put " + link + " 9 9"), 0) << Err();
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(real, true), kOk);
        EXPECT_EQ(TestPeer::GetRecordIndex(e).size(), c.Records + 1);
        EXPECT_TRUE(e.HasRecord(Sel(9, 9)));
        (void)e.Close();
        for (const std::string& f : NamesIn(dir / sub))
            EXPECT_TRUE(f == "real.zud" || f == "L.zud" || f == "C.zud" ||
                        (c.Real == kDamagedDb && (f == "real.zud.damaged" || f == "real.zud.log")))
                << f;
    }
}

// What runs killed with SIGKILL left beside a database (a load's, copy's or
// salvage's private file, a rebuild of one, their journals and indexes, a
// rebuild's copy staged beside it) or in the temp folder is removed by the
// next run that touches that database or folder, while the files a live run
// holds stay.
TEST_F(CliSharing, TheNextRunRemovesWhatKilledRunsLeftAndOnlyThat)
{
    const struct {
        const char* Name;
        std::vector<std::string> Left; // files of dead runs
        std::string Live;             // a file a live run holds
        const char* Next;             // the next run
    } cases[] = {
        {"load's private file and its journal", {"db.zud.loadAb12Cd", "db.zud.loadAb12Cd.jou"},
         "db.zud.loadLive01", "put db.zud 1 1"},
        {"copy's file with a rebuild of it", {"db.zud.copyQw34Er", "db.zud.copyQw34Er.rebuildZx56Cv",
          "db.zud.copyQw34Er.rebuildZx56Cv.idx"}, "db.zud.copyLive02", "copy src.zud db.zud"},
        {"salvage's file and its journal", {"db.zud.salvageTy78Ui", "db.zud.salvageTy78Ui.jou"},
         "db.zud.salvageLive03", "salvage src.zud -o db.zud"},
        {"a load into a new database", {"new.zud.loadOp90As", "new.zud.loadOp90As.jou"}, "new.zud.loadLive04",
         "load new.zud s.dump"},
        {"an optimize's rebuild in the temp folder", {"ZUTdf12Gh", "ZUTdf12Gh.idx"}, "ZUTlive05",
         "optimize db.zud --expert"},
        {"a staged copy beside the database", {"db.zud.zumoveJk34Lz"}, "db.zud.zumoveLive06",
         "rm db.zud 1 1"},
    };
    MakeDb(dir / "src.zud", 3, 100);
    ASSERT_EQ(Run("dump src.zud -o s.dump"), 0) << Err();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeDb(dir / "db.zud", 3, 100);
        std::remove((dir / "new.zud").c_str());
        for (const std::string& f : c.Left)
            WriteBytes(dir / f, Payload(300, 1));
        WriteBytes(dir / c.Live, Payload(300, 2));
        {
            HeldLock live(dir / c.Live, LOCK_EX);
            EXPECT_EQ(Run(c.Next), 0) << Err();
            for (const std::string& f : c.Left)
                EXPECT_FALSE(Exists(dir / f)) << f;
            EXPECT_TRUE(Exists(dir / c.Live));
        }
        std::remove((dir / c.Live).c_str());
    }
    // A real run killed while its private file exists: the load into a new
    // database of a dump large enough to be caught in the middle.
    MakeDb(dir / "many.zud", 400, 20000);
    ASSERT_EQ(Run("dump many.zud -o many.dump"), 0) << Err();
    const auto privateFiles = [&] {
        std::vector<std::string> out;
        for (const std::string& n : dir.List())
            if (n.compare(0, 11, "killed.zud.") == 0)
                out.push_back(n);
        return out;
    };
    const pid_t run = Start("load killed.zud many.dump --sync none");
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        seen = !privateFiles().empty();
        if (!seen)
            ::usleep(500);
    }
    ASSERT_TRUE(seen);
    ::usleep(20000);
    ASSERT_EQ(::kill(run, SIGKILL), 0);
    if (Reap(run) != 128 + SIGKILL)
        GTEST_SKIP() << "the load ended before it could be killed";
    ASSERT_FALSE(privateFiles().empty());
    EXPECT_FALSE(Exists(dir / "killed.zud"));
    EXPECT_EQ(Run("load killed.zud s.dump"), 0) << Err();
    EXPECT_EQ(privateFiles(), std::vector<std::string> {});
    EXPECT_TRUE(Exists(dir / "killed.zud"));
}

// A command stopped while it holds private files (here load's spool of
// its standard input, which a FIFO keeps waiting) removes them.
TEST_F(CliSharing, SigintWhileLoadReadsItsInputRemovesThePrivateFiles)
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
    // Into an existing database the stream is spooled and checked whole
    // first; into a new one each record goes into a private file at once.
    struct Case {
        const char* what;
        bool exists;
        const char* privatePrefix;
    };
    for (const Case& c : {Case{"existing database", true, "zuload"}, Case{"new database", false, "dst.zud.load"}}) {
        SCOPED_TRACE(c.what);
        if (c.exists) {
            ASSERT_EQ(Run("create dst.zud"), 0) << Err();
        }
        const std::string fifo = dir / "in.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::vector<std::string> before = dir.List();
        const std::vector<uint8_t> dbBefore = c.exists ? ReadBytes(dir / "dst.zud") : std::vector<uint8_t>();
        const pid_t run = Shell("cd '" + dir.path() + "' && XDG_CONFIG_HOME='" + dir.path() + "' TMPDIR='" +
                                dir.path() + "' exec '" + m_cli + "' load dst.zud <in.fifo >.out 2>.err");
        const int w = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        ASSERT_EQ(::write(w, stream.data(), stream.size() / 2), static_cast<ssize_t>(stream.size() / 2));
        // The private file is there once the first half has been taken in.
        const std::string prefix = c.privatePrefix;
        bool made = false;
        for (int i = 0; i < 20000 && !made; ++i) {
            for (const std::string& n : dir.List())
                made = made || n.compare(0, prefix.size(), prefix) == 0;
            if (!made)
                ::usleep(500);
        }
        EXPECT_TRUE(made);
        ASSERT_EQ(::kill(run, SIGINT), 0);
        EXPECT_EQ(Reap(run), 130);
        ::close(w);
        EXPECT_EQ(dir.List(), before) << "a private file or a database was left";
        if (c.exists) {
            EXPECT_EQ(ReadBytes(dir / "dst.zud"), dbBefore);
        }
        ::unlink(fifo.c_str());
        ::unlink((dir / "dst.zud").c_str());
    }
}

} // namespace
} // namespace vlx::test
