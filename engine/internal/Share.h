// CShare: what lets several processes (and the threads of each) use one
// database at once (docs/concurrency.md). It is a small file beside the
// database, NAME.zushm, that no format of the database describes and that
// any process may recreate when it is missing:
// - its bytes far beyond its end carry the turn locks (open-file-description
//   byte-range locks, so that the threads of a process, each on a descriptor
//   of its own, take turns just as processes do): W (one writer at a time),
//   G (the gate a writer closes to keep new readers out while it waits for
//   the readers inside), D (the data: shared by readers, exclusive for the
//   writer's change) and Q (held shared by readers that wait, so that a
//   writer that has just had its turn lets them in before its next one);
// - its first 4 KiB, mapped by every process, say which database file the
//   name now stands for, how many changes were committed (Seq), whether a
//   writer is in the middle of one (Dirty: a writer killed there left it
//   set), and which index pages the last changes touched, so that another
//   handle reads only those pages again.
// The file lives as long as the database's name: a rebuild that swaps a new
// file in keeps it, and the turn locks on it stay where they were.
// It is a cache, never the truth of recovery: it may be torn, stale, removed
// or replaced at any moment. A handle that finds it held by nobody rewrites
// it from scratch; a handle that holds it marks the database file itself
// (a byte-range lock far beyond its end), so that a handle that meets a
// share file nobody holds can tell that handles of another share file (one
// that was removed or replaced under them) still use the database, and
// stays out: its turns would not exclude theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Env.h"

namespace vlx {

class CShare {
public:
    using TClock = std::chrono::steady_clock;
    // The name of the share file of the database db.
    static std::string NameOf(const std::string& db);

    CShare() = default;
    ~CShare();
    CShare(const CShare&) = delete;
    CShare& operator=(const CShare&) = delete;

    // Attach's refusals: the handle must not use the database now.
    // Handles hold the database through a share file that is no longer
    // under its name (removed, renamed or replaced under them).
    static constexpr int kRefusedReplaced = 1;
    // The file under the name is no share area, and handles hold it.
    static constexpr int kRefusedTorn = 2;

    // Opens (creating when missing) and maps the share file of db; writable:
    // this handle writes the database, and needs the file for writing. The
    // first holder (nobody else holds the file) writes the area afresh,
    // whatever the file held. 0; a refusal above (nothing of the database
    // was read or written); or -errno when the database cannot be shared
    // from here (the folder takes no new file, the file is of another user
    // or no regular file, the system maps nothing): the handle then owns
    // the database alone as it did before sharing. Must come before the
    // handle holds the database: a handle that holds it marks it.
    int Attach(IEnv& env, const std::string& db, bool writable);
    // Lets go of the file; the last holder removes it (only when it made or
    // rewrote it itself, with RemoveOnlyIfMade: the check's rule).
    void Detach();
    // In a child made by fork(): closes the inherited descriptors and unmaps
    // the area, without the flock or turn-lock calls and the removal Detach
    // may make (the parent shares those open file descriptions, and with
    // them its locks). False when another thread of the parent held the
    // descriptor pool at the fork: the object must not be used again then.
    bool Abandon();
    bool Attached() const { return Area != nullptr; }
    void SetRemoveOnlyIfMade(bool on) { RemoveOnlyIfMade = on; }
    // The text of a refusal of Attach, naming the share file.
    std::string RefusalText(int refusal) const;

    // ---- The mark on the database file: held while this handle uses the
    // file at path (the database, or a rebuilt file about to take its
    // name), so that no first holder of another share file goes on beside
    // it. Returns the mark's descriptor, or -errno (no locks there: nothing
    // to mark with).
    int Mark(const std::string& path);
    // Lets go of every mark but keep (-1: all), or of the mark fd.
    void DropMarksBut(int keep);
    void DropMark(int fd);
    // The share file this handle holds is still the one under the name.
    // A handle that marked the database and then finds this true shares
    // its turns with every handle that will use the database; false: a
    // new share file may have first holders beside it.
    bool StillNamed() const;

    // ---- Turns. Each takes a descriptor of the share file (its own
    // open-file description) from a pool, and gives it back at the end.
    // 0, or -EWOULDBLOCK when the turn did not come before deadline.
    int BeginRead(TClock::time_point deadline, int& fd);
    // A whole write turn (W, G, D), or only W (the other writers wait; the
    // readers go on) when gateToo is false: RaiseGate then adds G and D.
    int BeginWrite(TClock::time_point deadline, int& fd, bool gateToo = true);
    int RaiseGate(TClock::time_point deadline, int fd);
    // Lets readers in again while the writer keeps W (the rebuild's read).
    void LowerGate(int fd);
    void EndTurn(int fd);

    // ---- The mapped area, read and written only within a turn: a write
    // turn for the setters.
    uint64_t Seq() const;
    uint64_t FullSeq() const;
    bool Dirty() const;
    void FileId(uint64_t& dev, uint64_t& ino) const;
    // A change begins: Dirty until Commit.
    void BeginChange();
    // A change was committed: Seq one up; pages: the index pages it touched,
    // or full (pages ignored) when the handles must load the index again.
    // Returns the new Seq. clean: the change settled what a killed writer
    // left, so Dirty is cleared; otherwise a Dirty mark stays.
    uint64_t Commit(const std::vector<uint32_t>& pages, bool full, bool clean = true);
    // The name now stands for the file (dev, ino): every handle loads it.
    // A Dirty mark stays: what a killed writer left is settled only by a
    // writer's change, whose Commit clears it; a reader that saw a new file
    // first must not erase it.
    uint64_t SetFile(uint64_t dev, uint64_t ino);
    // The pages changed by the commits after seq up to Seq() into pages
    // (sorted, unique); false when the area no longer knows them all (or a
    // commit asked for a full load).
    bool PagesSince(uint64_t seq, std::vector<uint32_t>& pages) const;
    bool Writable() const { return CanWrite; }

private:
    int TakeFd(int& fd);
    void GiveFd(int fd);
    // Locks [start, start + len) of fd with type (F_RDLCK, F_WRLCK, F_UNLCK)
    // by tries until deadline. 0 or -errno.
    static int LockBytes(int fd, uint64_t start, uint64_t len, short type, TClock::time_point deadline);
    static int LockNow(int fd, uint64_t start, uint64_t len, short type);
    static bool HeldByOthers(int fd, uint64_t start, short type);

    // Another handle marks the database file at path.
    static bool MarkedByOthers(const std::string& path);

    IEnv* Env = nullptr;
    std::string Path;
    int MapFd = -1;
    uint8_t* Area = nullptr;
    bool CanWrite = false;
    // This handle made the file or rewrote it as its first holder.
    bool Made = false;
    bool RemoveOnlyIfMade = false;
    std::vector<int> Marks;
    std::mutex PoolMutex;
    std::vector<int> Pool;
};

} // namespace vlx
