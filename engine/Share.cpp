// The share file beside a database: turn locks between processes and
// threads, and the small mapped area that tells every handle what changed.
// It is coordination, not data: it goes straight to the system, not through
// the handle's I/O environment, and nothing in it is needed to read the
// database after the last handle is gone.
#include "Share.h"
#include "TempRegistry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vlx {

namespace {

// The lock bytes: far beyond the area, so that no read or write of it ever
// meets them (the locks are advisory anyway). The database file's mark is a
// shared lock on the same place in the database file: no byte of it.
constexpr uint64_t kLockBase = 0x4000000000000000ull;
constexpr uint64_t kByteW = kLockBase;
constexpr uint64_t kByteG = kLockBase + 1;
constexpr uint64_t kByteD = kLockBase + 2;
constexpr uint64_t kByteQ = kLockBase + 3;
constexpr uint64_t kByteMark = kLockBase;

// The area.
constexpr char kMagic[8] = {'V', 'L', 'X', 'S', 'H', 'M', '0', '1'};
constexpr size_t kAreaSize = 4096;
constexpr size_t kOfsDirty = 8;
constexpr size_t kOfsSeq = 16;
constexpr size_t kOfsFullSeq = 24;
constexpr size_t kOfsDev = 32;
constexpr size_t kOfsIno = 40;
constexpr size_t kOfsRingHead = 48;
constexpr size_t kOfsRing = 64;
constexpr uint64_t kRingSize = (kAreaSize - kOfsRing) / 16;
// A change that touched more index pages than this is announced as a full
// change: the others load the index again.
constexpr size_t kMaxPagesPerChange = 16;

uint64_t* Field(uint8_t* area, size_t ofs) { return reinterpret_cast<uint64_t*>(area + ofs); }
const uint64_t* Field(const uint8_t* area, size_t ofs) { return reinterpret_cast<const uint64_t*>(area + ofs); }
uint64_t Load(const uint8_t* area, size_t ofs) { return __atomic_load_n(Field(area, ofs), __ATOMIC_ACQUIRE); }
void Store(uint8_t* area, size_t ofs, uint64_t v) { __atomic_store_n(Field(area, ofs), v, __ATOMIC_RELEASE); }

int Errno() { return errno ? errno : EIO; }

// The name stands for the file open as fd.
bool NamedAs(int fd, const std::string& name)
{
    struct stat held {}, named{};
    return ::fstat(fd, &held) == 0 && ::stat(name.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

} // namespace

std::string CShare::NameOf(const std::string& db) { return db + ".zushm"; }

CShare::~CShare() { Detach(); }

int CShare::Attach(IEnv& env, const std::string& db, bool writable)
{
    Detach();
    // A stop signal between the file's creation and its registration would
    // leave it behind.
    CStopSignalsHeld held;
    Env = &env;
    Path = NameOf(db);
    SFileStat dbStat;
    if (env.Stat(db, dbStat) < 0)
        return -ENOENT;
    // Made with the database's access rights: whoever may write the
    // database may take part in its turns.
    const mode_t mode = static_cast<mode_t>(dbStat.Mode & 0666);
    // Never blocks on what is not a regular file (a FIFO under the name).
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    struct stat st {};
    for (int tries = 0;; ++tries) {
        if (tries > 100)
            return -EAGAIN;
        bool created = false;
        fd = ::open(Path.c_str(), O_RDWR | flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, mode);
            if (fd < 0 && errno == EEXIST)
                continue;
            created = fd >= 0;
        }
        CanWrite = fd >= 0;
        // Why the file could not be had for writing (or made) is the answer
        // when it cannot be read either.
        const int writeErr = CanWrite ? 0 : Errno();
        if (fd < 0 && !writable)
            fd = ::open(Path.c_str(), O_RDONLY | flags);
        if (fd < 0)
            return -(errno == ENOENT ? writeErr : Errno());
        auto fail = [&](int err) {
            if (created)
                ::unlink(Path.c_str());
            ::close(fd);
            return err;
        };
        if (::fstat(fd, &st) < 0)
            return fail(-Errno());
        // Only a regular file of the database's owner or of this user is
        // taken: another user's file planted under the name could steer
        // the handles.
        if (!S_ISREG(st.st_mode) || (st.st_uid != dbStat.Uid && st.st_uid != ::geteuid())) {
            ::close(fd);
            return -EPERM;
        }
        // Every handle holds the file shared while it is attached. One that
        // gets it exclusively is its only holder: nothing in it is anybody's
        // any more (the handles that wrote it are gone; the database and
        // its journal say what they left), and it is written afresh.
        const bool first = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!first && ::flock(fd, LOCK_SH) < 0)
            return fail(-Errno());
        // A file the last handle removed between the open and the lock is
        // not the one the name stands for.
        if (!NamedAs(fd, Path)) {
            ::close(fd);
            continue;
        }
        if (first) {
            // Handles that mark the database while nobody holds its share
            // file hold another share file, no longer under the name: turns
            // on this one would not keep them out.
            if (MarkedByOthers(db))
                return fail(kRefusedReplaced);
            if (CanWrite) {
                uint8_t fresh[kAreaSize] = {};
                std::memcpy(fresh, kMagic, sizeof kMagic);
                if (::ftruncate(fd, kAreaSize) < 0 ||
                    ::pwrite(fd, fresh, kAreaSize, 0) != static_cast<ssize_t>(kAreaSize))
                    return fail(-Errno());
                if (created)
                    (void)::fchmod(fd, mode);
                Made = true;
            } else {
                // Not ours to rewrite: taken only as a whole area.
                uint8_t magic[sizeof kMagic] = {};
                if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
                    std::memcmp(magic, kMagic, sizeof kMagic) != 0 || ::fstat(fd, &st) < 0 ||
                    static_cast<size_t>(st.st_size) < kAreaSize) {
                    ::close(fd);
                    return -EINVAL;
                }
            }
            // Back to shared: not at once, and in the gap the file may be
            // taken by another first holder (which writes it afresh before
            // anyone reads it) or removed: the name is looked at again.
            if (::flock(fd, LOCK_SH) < 0)
                return fail(-Errno());
            if (!NamedAs(fd, Path)) {
                ::close(fd);
                Made = false;
                continue;
            }
        }
        break;
    }
    // Held by others, the file must hold an area already: one that does
    // not was torn or overwritten under them, and is left to them.
    if (::fstat(fd, &st) < 0 || static_cast<size_t>(st.st_size) < kAreaSize) {
        ::close(fd);
        Made = false;
        return kRefusedTorn;
    }
    void* map = ::mmap(nullptr, kAreaSize, PROT_READ | (CanWrite ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int err = Errno();
        ::close(fd);
        Made = false;
        return -err;
    }
    if (std::memcmp(map, kMagic, sizeof kMagic) != 0) {
        ::munmap(map, kAreaSize);
        ::close(fd);
        Made = false;
        return kRefusedTorn;
    }
    MapFd = fd;
    Area = static_cast<uint8_t*>(map);
    // A run stopped by a signal removes it on its way out as Detach would.
    RegisterSharedFile(Path, MapFd);
    // Byte-range locks on open file descriptions: a file system without
    // them cannot share.
    int probe = -1;
    if (TakeFd(probe) < 0) {
        Detach();
        return -ENOLCK;
    }
    const int r = LockNow(probe, kByteQ, 1, F_RDLCK);
    if (r == 0)
        LockNow(probe, kByteQ, 1, F_UNLCK);
    GiveFd(probe);
    if (r < 0 && r != -EAGAIN && r != -EACCES) {
        Detach();
        return r;
    }
    return 0;
}

std::string CShare::RefusalText(int refusal) const
{
    if (refusal == kRefusedTorn)
        return Path + " is damaged while other programs hold the database: close them, then retry";
    return Path + " was removed or replaced while other programs held the database: close them, then retry";
}

void CShare::Detach()
{
    {
        std::lock_guard<std::mutex> g(PoolMutex);
        for (int fd : Pool)
            ::close(fd);
        Pool.clear();
    }
    if (Area)
        ::munmap(Area, kAreaSize);
    Area = nullptr;
    // The database is no longer this handle's: a first holder of a new
    // share file may go on from here.
    DropMarksBut(-1);
    if (MapFd >= 0) {
        // The last handle removes the file: nothing in it is needed once
        // no handle is left (a Dirty mark of a killed writer included: the
        // next Open settles what it left from the database and its
        // journal). A file under the name that is not this one is left.
        if ((!RemoveOnlyIfMade || Made) && ::flock(MapFd, LOCK_EX | LOCK_NB) == 0 && NamedAs(MapFd, Path))
            ::unlink(Path.c_str());
        // Only now: a stop before this point removes it as above.
        UnregisterSharedFile(MapFd);
        ::close(MapFd);
    }
    MapFd = -1;
    Made = false;
}

bool CShare::StillNamed() const { return MapFd >= 0 && NamedAs(MapFd, Path); }

int CShare::Mark(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -Errno();
    const int r = LockNow(fd, kByteMark, 1, F_RDLCK);
    if (r < 0) {
        ::close(fd);
        return r;
    }
    Marks.push_back(fd);
    return fd;
}

void CShare::DropMarksBut(int keep)
{
    bool kept = false;
    for (int fd : Marks) {
        if (fd == keep)
            kept = true;
        else
            ::close(fd);
    }
    Marks.clear();
    if (kept)
        Marks.push_back(keep);
}

void CShare::DropMark(int fd)
{
    const auto it = std::find(Marks.begin(), Marks.end(), fd);
    if (it == Marks.end())
        return;
    ::close(fd);
    Marks.erase(it);
}

bool CShare::MarkedByOthers(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Every mark is another open file description's, this process's too.
    const bool marked = HeldByOthers(fd, kByteMark, F_WRLCK);
    ::close(fd);
    return marked;
}

bool CShare::Abandon()
{
    const bool poolTaken = PoolMutex.try_lock();
    if (poolTaken) {
        for (int fd : Pool)
            ::close(fd);
        Pool.clear();
        PoolMutex.unlock();
    }
    if (Area)
        ::munmap(Area, kAreaSize);
    Area = nullptr;
    if (MapFd >= 0)
        ::close(MapFd);
    MapFd = -1;
    return poolTaken;
}

int CShare::TakeFd(int& fd)
{
    {
        std::lock_guard<std::mutex> g(PoolMutex);
        if (!Pool.empty()) {
            fd = Pool.back();
            Pool.pop_back();
            return 0;
        }
    }
    // Each turn needs an open file description of its own: locks of two
    // turns on one description would merge, and the end of one would end
    // the other.
    fd = ::open(Path.c_str(), (CanWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -Errno();
    return 0;
}

void CShare::GiveFd(int fd)
{
    std::lock_guard<std::mutex> g(PoolMutex);
    Pool.push_back(fd);
}

int CShare::LockNow(int fd, uint64_t start, uint64_t len, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0)
            return 0;
        if (errno != EINTR)
            return -Errno();
    }
}

bool CShare::HeldByOthers(int fd, uint64_t start, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

int CShare::LockBytes(int fd, uint64_t start, uint64_t len, short type, TClock::time_point deadline)
{
    for (uint32_t i = 0;; ++i) {
        const int r = LockNow(fd, start, len, type);
        if (r != -EAGAIN && r != -EACCES)
            return r;
        if (TClock::now() >= deadline)
            return -EWOULDBLOCK;
        // Tries, first at once, then further apart (up to 1 ms): a turn
        // usually ends within microseconds.
        if (i < 4)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::min<uint32_t>(20u << std::min(i - 4, 6u), 1000)));
    }
}

int CShare::BeginRead(TClock::time_point deadline, int& fd)
{
    if (int r = TakeFd(fd); r < 0)
        return r;
    // G and D in one call; G only while passing the gate.
    int r = LockNow(fd, kByteG, 2, F_RDLCK);
    if (r == -EAGAIN || r == -EACCES) {
        // A writer has the gate: wait, and say so, so that the writer lets
        // the waiting readers in before its next turn.
        LockNow(fd, kByteQ, 1, F_RDLCK);
        r = LockBytes(fd, kByteG, 2, F_RDLCK, deadline);
        LockNow(fd, kByteQ, 1, F_UNLCK);
    }
    if (r < 0) {
        GiveFd(fd);
        fd = -1;
        return r;
    }
    LockNow(fd, kByteG, 1, F_UNLCK);
    return 0;
}

int CShare::BeginWrite(TClock::time_point deadline, int& fd, bool gateToo)
{
    if (int r = TakeFd(fd); r < 0)
        return r;
    // Readers that wait for a gate (perhaps this writer's last one) go
    // first, for a little while at most.
    const auto courtesy = std::min(deadline, TClock::now() + std::chrono::milliseconds(5));
    while (HeldByOthers(fd, kByteQ, F_WRLCK) && TClock::now() < courtesy)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    // With no writer and no reader inside, W, G and D come in one call
    // (all three or none); otherwise the gate closes first, so that no new
    // reader comes in while this writer waits for the ones inside.
    if (gateToo && LockNow(fd, kByteW, 3, F_WRLCK) == 0)
        return 0;
    int r = LockBytes(fd, kByteW, gateToo ? 2 : 1, F_WRLCK, deadline);
    if (r == 0 && gateToo)
        r = LockBytes(fd, kByteD, 1, F_WRLCK, deadline);
    if (r < 0) {
        LockNow(fd, kByteW, 4, F_UNLCK);
        GiveFd(fd);
        fd = -1;
        return r;
    }
    return 0;
}

int CShare::RaiseGate(TClock::time_point deadline, int fd)
{
    int r = LockBytes(fd, kByteG, 1, F_WRLCK, deadline);
    if (r == 0)
        r = LockBytes(fd, kByteD, 1, F_WRLCK, deadline);
    if (r < 0)
        LockNow(fd, kByteG, 2, F_UNLCK);
    return r;
}

void CShare::LowerGate(int fd) { LockNow(fd, kByteG, 2, F_UNLCK); }

void CShare::EndTurn(int fd)
{
    if (fd < 0)
        return;
    if (!Area) {
        // Detached meanwhile: the descriptor belongs to no pool any more.
        ::close(fd);
        return;
    }
    LockNow(fd, kByteW, 4, F_UNLCK);
    GiveFd(fd);
}

uint64_t CShare::Seq() const { return Load(Area, kOfsSeq); }
uint64_t CShare::FullSeq() const { return Load(Area, kOfsFullSeq); }
bool CShare::Dirty() const { return Load(Area, kOfsDirty) != 0; }

void CShare::FileId(uint64_t& dev, uint64_t& ino) const
{
    dev = Load(Area, kOfsDev);
    ino = Load(Area, kOfsIno);
}

void CShare::BeginChange()
{
    // Readers that take no turn (CTurn::kPeek) must see Dirty before any
    // byte of the change lands in the file: a full barrier, not a release.
    if (CanWrite && Load(Area, kOfsDirty) == 0)
        __atomic_store_n(Field(Area, kOfsDirty), 1, __ATOMIC_SEQ_CST);
}

uint64_t CShare::Commit(const std::vector<uint32_t>& pages, bool full, bool clean)
{
    if (!CanWrite)
        return Seq();
    const uint64_t seq = Seq() + 1;
    if (full || pages.size() > kMaxPagesPerChange) {
        Store(Area, kOfsFullSeq, seq);
    } else {
        uint64_t head = Load(Area, kOfsRingHead);
        for (uint32_t page : pages) {
            uint8_t* e = Area + kOfsRing + (head % kRingSize) * 16;
            Store(e, 0, seq);
            Store(e, 8, page);
            ++head;
        }
        Store(Area, kOfsRingHead, head);
    }
    Store(Area, kOfsSeq, seq);
    if (clean)
        Store(Area, kOfsDirty, 0);
    return seq;
}

uint64_t CShare::SetFile(uint64_t dev, uint64_t ino)
{
    if (!CanWrite)
        return Seq();
    Store(Area, kOfsDev, dev);
    Store(Area, kOfsIno, ino);
    return Commit({}, true, false);
}

bool CShare::PagesSince(uint64_t seq, std::vector<uint32_t>& pages) const
{
    pages.clear();
    const uint64_t now = Seq();
    if (now == seq)
        return true;
    if (now < seq || FullSeq() > seq)
        return false;
    const uint64_t head = Load(Area, kOfsRingHead);
    uint64_t seen = 0;
    for (uint64_t i = head; i > 0 && seen < kRingSize; --i, ++seen) {
        const uint8_t* e = Area + kOfsRing + ((i - 1) % kRingSize) * 16;
        if (Load(e, 0) <= seq) {
            std::sort(pages.begin(), pages.end());
            pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
            return true;
        }
        pages.push_back(static_cast<uint32_t>(Load(e, 8)));
    }
    // Every entry ever made was seen (the commits without pages have none).
    if (head <= kRingSize) {
        std::sort(pages.begin(), pages.end());
        pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
        return true;
    }
    return false;
}

} // namespace vlx
