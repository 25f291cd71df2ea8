// Temporary files in shared folders: what a cleanup may remove (only what
// runs that are gone left), the files a live run holds from their creation
// on, and the following of symbolic links to the file they name.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Env.h"
#include "TempRegistry.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

// Each case: the files in the folder, the ones another (live) run holds
// locked, and the ones the cleanup must leave.
struct SCleanCase {
    const char* Name;
    std::vector<std::string> Files;
    std::vector<std::string> Held;
    std::vector<std::string> Kept;
};

TEST(TempFiles, ACleanupRemovesOnlyWhatNoLiveRunHolds)
{
    const std::vector<SCleanCase> cases = {
        {"dead main file and its companions go", {"ZUTab12CD", "ZUTab12CD.idx"}, {}, {}},
        {"a held main file keeps itself and its companions", {"ZUTab12CD", "ZUTab12CD.idx"}, {"ZUTab12CD"},
         {"ZUTab12CD", "ZUTab12CD.idx"}},
        {"an orphan companion goes unless it is held", {"ZUTxY34zw.idx", "ZUTqq99QQ.idx"}, {"ZUTqq99QQ.idx"},
         {"ZUTqq99QQ.idx"}},
        {"names that are not temporary files stay",
         {"ZUTOOLS.LOG", "ZUTab1", "ZUTab12CD.txt", "zutools.dat", "other"},
         {},
         {"ZUTOOLS.LOG", "ZUTab1", "ZUTab12CD.txt", "other", "zutools.dat"}},
        {"two runs: the dead one's files go, the live one's stay",
         {"ZUTdead01", "ZUTdead01.idx", "ZUTlive01", "ZUTlive01.idx"},
         {"ZUTlive01"},
         {"ZUTlive01", "ZUTlive01.idx"}},
    };
    for (const SCleanCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ScratchDir dir;
        for (const std::string& f : c.Files)
            WriteBytes(dir / f, {1, 2, 3});
        std::vector<std::unique_ptr<HeldLock>> held;
        for (const std::string& f : c.Held)
            held.push_back(std::make_unique<HeldLock>(dir / f, LOCK_EX));
        const size_t removed = RemoveDeadTempFiles(DefaultEnv(), dir.path(), {"ZUT"}, {".idx"});
        EXPECT_EQ(dir.List(), c.Kept);
        EXPECT_EQ(removed, c.Files.size() - c.Kept.size());
    }
}

TEST(TempFiles, ACleanupLeavesLinksAndTheirTargetsAlone)
{
    ScratchDir dir;
    WriteBytes(dir / "precious", {7});
    ASSERT_EQ(::symlink("precious", (dir / "ZUTlink12").c_str()), 0);
    ASSERT_EQ(::symlink("precious", (dir / "ZUTlink34.idx").c_str()), 0);
    EXPECT_EQ(RemoveDeadTempFiles(DefaultEnv(), dir.path(), {"ZUT"}, {".idx"}), 0u);
    EXPECT_EQ(dir.List(), (std::vector<std::string> {"ZUTlink12", "ZUTlink34.idx", "precious"}));
}

// A file made held is never taken for a leftover, by this process's
// cleanup or another's; once its hold ends, it is one.
TEST(TempFiles, AHeldTempFileSurvivesEveryCleanupUntilItsHoldEnds)
{
    ScratchDir dir;
    std::string path;
    {
        const CHeldTempFile held(DefaultEnv(), dir.path(), "ZUT");
        path = held.Path();
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(IsHeld(path));
        EXPECT_EQ(RemoveDeadTempFiles(DefaultEnv(), dir.path(), {"ZUT"}, {".idx"}), 0u);
        const int other = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "another descriptor cannot lock it";
        ::close(other);
        EXPECT_TRUE(Exists(path));
    }
    EXPECT_FALSE(IsHeld(path));
    EXPECT_EQ(RemoveDeadTempFiles(DefaultEnv(), dir.path(), {"ZUT"}, {".idx"}), 1u);
    EXPECT_FALSE(Exists(path));
}

// A cleanup that removes a new file between its creation and its lock makes
// the maker take another one: what it returns is always held under its name.
TEST(TempFiles, MakingAHeldFileRetriesWhenItsFirstNameWasTakenAway)
{
    ScratchDir dir;
    class CRacingEnv : public CFaultEnv {
    public:
        CRacingEnv() : CFaultEnv(DefaultEnv()) {}
        int Lock(int fd, ELockKind kind, bool wait) override
        {
            if (Made.size() == 1 && !Removed) {
                Removed = true;
                ::unlink(Made[0].c_str()); // another run's cleanup, just before the lock
            }
            return CFaultEnv::Lock(fd, kind, wait);
        }
        int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) override
        {
            const int fd = CFaultEnv::MakeTemp(folder, prefix, path);
            Made.push_back(path);
            return fd;
        }
        std::vector<std::string> Made;
        bool Removed = false;
    } env;
    std::string path;
    const int fd = MakeLockedTemp(env, dir.path(), "ZUT", path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(env.Made.size(), 2u);
    EXPECT_EQ(path, env.Made[1]);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(RemoveDeadTempFiles(DefaultEnv(), dir.path(), {"ZUT"}, {}), 0u);
    ::close(fd);
}

// Runs steps in a child process that is killed (SIGKILL) after them, as a
// run killed at that point; returns once it is gone.
void KilledAfter(const std::function<void()>& steps)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        steps();
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
}

// A rebuild's files in the temp folder: its temporary file (made by mkstemp,
// then locked) and the index scratch file named after it (made, then
// locked). Killed at any of these points, the run leaves files that the next
// run of the same kind removes, whatever folder it works in; the files of a
// live run stay.
TEST(TempFiles, TheNextRunRemovesWhatARunKilledAtAnyStepLeft)
{
    enum EStep { kMade, kHeld, kIdxMade, kIdxLocked };
    for (const EStep killedAfter : {kMade, kHeld, kIdxMade, kIdxLocked}) {
        SCOPED_TRACE(static_cast<int>(killedAfter));
        ScratchDir dir;
        // A live run of this process, with its scratch file.
        const CHeldTempFile live(DefaultEnv(), dir.path(), "ZUT");
        ASSERT_FALSE(live.Path().empty());
        WriteBytes(live.Path() + ".idx", {1});
        const HeldLock liveIdx(live.Path() + ".idx", LOCK_EX);
        KilledAfter([&] {
            std::string path;
            if (killedAfter == kMade) {
                DefaultEnv().MakeTemp(dir.path(), "ZUT", path); // not yet locked
                return;
            }
            const CHeldTempFile held(DefaultEnv(), dir.path(), "ZUT");
            if (killedAfter == kHeld)
                ::raise(SIGKILL);
            const int fd = ::open((held.Path() + ".idx").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (killedAfter == kIdxLocked)
                ::flock(fd, LOCK_EX);
            ::raise(SIGKILL);
        });
        ASSERT_EQ(dir.List().size(), killedAfter >= kIdxMade ? 4u : 3u) << "the killed run left its files";

        const CHeldTempFile next(DefaultEnv(), dir.path(), "ZUT");
        std::vector<std::string> want = {live.Path(), live.Path() + ".idx", next.Path()};
        for (std::string& w : want)
            w = w.substr(w.find_last_of('/') + 1);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(dir.List(), want);
    }
}

// A killed run takes a moment to go down (a large memory map is undone
// before its files are closed), so the next run may begin while the dead
// one's files are still locked: it looks again when it ends.
TEST(TempFiles, ARunRemovesAtItsEndWhatAKilledOneStillHeldAtItsStart)
{
    ScratchDir dir;
    WriteBytes(dir / "ZUTgoing1", {1});
    WriteBytes(dir / "ZUTgoing1.idx", {2});
    auto goingDown = std::make_unique<HeldLock>(dir / "ZUTgoing1", LOCK_EX);
    std::string mine;
    {
        const CHeldTempFile run(DefaultEnv(), dir.path(), "ZUT");
        mine = run.Path().substr(run.Path().find_last_of('/') + 1);
        std::vector<std::string> all = {"ZUTgoing1", "ZUTgoing1.idx", mine};
        std::sort(all.begin(), all.end());
        EXPECT_EQ(dir.List(), all) << "still held by the run going down";
        goingDown.reset(); // the killed run is gone
    }
    EXPECT_EQ(dir.List(), std::vector<std::string> {mine}) << "its own file's fate is its caller's";
}

// A run stopped by a signal lets go of the meeting files its handles share
// and removes each one that no other program holds, as the last handle's
// close would; one another program holds, or whose name now stands for
// another file, stays.
TEST(TempFiles, AStopRemovesASharedFileOnlyWhenNobodyElseHoldsIt)
{
    enum EOther { kNobody, kAnotherProgram, kReplaced };
    for (const EOther other : {kNobody, kAnotherProgram, kReplaced}) {
        SCOPED_TRACE(static_cast<int>(other));
        ScratchDir dir;
        const std::string path = dir / "db.zud.zushm";
        WriteBytes(path, {1, 2, 3});
        std::unique_ptr<HeldLock> holder;
        if (other == kAnotherProgram)
            holder = std::make_unique<HeldLock>(path, LOCK_SH);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Two handles of the stopped run on the one file.
            const int a = ::open(path.c_str(), O_RDWR), b = ::open(path.c_str(), O_RDWR);
            ::flock(a, LOCK_SH);
            ::flock(b, LOCK_SH);
            RegisterSharedFile(path, a);
            RegisterSharedFile(path, b);
            if (other == kReplaced) {
                WriteBytes(path + ".new", {9});
                ::rename((path + ".new").c_str(), path.c_str());
            }
            RemoveRegisteredTempFiles(); // what the stop handler runs
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(Exists(path), other != kNobody);
        if (other == kReplaced) {
            EXPECT_EQ(ReadBytes(path), std::vector<uint8_t> {9});
        }
    }
}

TEST(TempFiles, LinksAreFollowedToTheFileTheyName)
{
    ScratchDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    WriteBytes(dir / "sub/real.zud", {1});
    ASSERT_EQ(::symlink("sub/real.zud", (dir / "rel").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "rel").c_str(), (dir / "abs").c_str()), 0);
    ASSERT_EQ(::symlink("missing.zud", (dir / "sub/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop2", (dir / "loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (dir / "loop2").c_str()), 0);
    const struct {
        std::string Given, Resolved;
    } cases[] = {
        {dir / "sub/real.zud", dir / "sub/real.zud"}, // no link
        {dir / "rel", dir / "sub/real.zud"},          // relative to the link's folder
        {dir / "abs", dir / "sub/real.zud"},          // a chain
        {dir / "sub/dangling", dir / "sub/missing.zud"},
        {dir / "loop1", dir / "loop1"},               // a loop: left for the open to report
        {"plain-name.zud", "plain-name.zud"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolveLinks(DefaultEnv(), c.Given), c.Resolved) << c.Given;
}

} // namespace
} // namespace vlx::test
