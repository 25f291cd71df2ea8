#include "TempRegistry.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx {

namespace {

constexpr int kSlots = 32;
constexpr size_t kPathMax = 4096;

// State of a slot: 0 free, 1 being filled or emptied, 2 holds a path.
struct SSlot {
    std::atomic<int> State {0};
    char Path[kPathMax] = {};
};

SSlot g_slots[kSlots];

struct SSharedSlot {
    std::atomic<int> State {0};
    // The process that holds it: a child made by fork inherits the
    // descriptor, and with it the parent's hold, which is not its to end.
    pid_t Owner = 0;
    int Fd = -1;
    char Path[kPathMax] = {};
};

SSharedSlot g_shared[kSlots];

} // namespace

void RegisterTempFile(const std::string& path)
{
    // The longest path that fits with its terminator has 4095 characters.
    if (path.empty() || path.size() >= kPathMax)
        return;
    for (SSlot& s : g_slots) {
        // A failed compare_exchange_strong overwrites expected, so it has to start at 0 again for
        // each slot.
        int expected = 0;
        if (!s.State.compare_exchange_strong(expected, 1))
            continue;
        std::memcpy(s.Path, path.c_str(), path.size() + 1);
        // The state becomes 2 only once the path and its terminator are in place. A signal that
        // arrives during the copy sees 1 and skips the slot instead of unlinking half a name.
        s.State.store(2);
        return;
    }
}

void UnregisterTempFile(const std::string& path)
{
    for (SSlot& s : g_slots) {
        if (s.State.load() != 2 || path != s.Path)
            continue;
        int expected = 2;
        // The swap from 2 to 1 lets just one of several concurrent callers empty the slot. A path
        // registered twice takes two slots, and one call frees one of them.
        if (s.State.compare_exchange_strong(expected, 1)) {
            s.Path[0] = '\0';
            s.State.store(0);
            return;
        }
    }
}

CStopSignalsHeld::CStopSignalsHeld()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // The former mask is saved and later restored as it was, so nested holders and a caller that
    // had already blocked these signals keep their state. A signal sent meanwhile stays pending.
    pthread_sigmask(SIG_BLOCK, &stop, &m_old);
}

CStopSignalsHeld::~CStopSignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

void RegisterSharedFile(const std::string& path, int fd)
{
    if (path.empty() || path.size() >= kPathMax || fd < 0)
        return;
    for (SSharedSlot& s : g_shared) {
        int expected = 0;
        if (!s.State.compare_exchange_strong(expected, 1))
            continue;
        s.Owner = ::getpid();
        s.Fd = fd;
        std::memcpy(s.Path, path.c_str(), path.size() + 1);
        s.State.store(2);
        return;
    }
}

void UnregisterSharedFile(int fd)
{
    const pid_t self = ::getpid();
    for (SSharedSlot& s : g_shared) {
        if (s.State.load() != 2 || s.Fd != fd || s.Owner != self)
            continue;
        int expected = 2;
        if (s.State.compare_exchange_strong(expected, 1)) {
            s.Fd = -1;
            s.Path[0] = '\0';
            s.State.store(0);
            return;
        }
    }
}

void RemoveRegisteredTempFiles()
{
    for (SSlot& s : g_slots)
        if (s.State.load() == 2)
            ::unlink(s.Path);
    // The holds of this process go first: two handles of it on one shared
    // file would otherwise keep each other from finding it unheld.
    const pid_t self = ::getpid();
    for (SSharedSlot& s : g_shared)
        if (s.State.load() == 2 && s.Owner == self)
            ::flock(s.Fd, LOCK_UN);
    for (SSharedSlot& s : g_shared) {
        if (s.State.load() != 2 || s.Owner != self || ::flock(s.Fd, LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat held {}, named {};
        if (::fstat(s.Fd, &held) == 0 && ::stat(s.Path, &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            ::unlink(s.Path);
    }
}

namespace {

struct SHeld {
    IEnv* Env;
    int Fd;
};

std::mutex g_heldMutex;
std::map<std::string, SHeld>& Held()
{
    static std::map<std::string, SHeld> held;
    return held;
}

// mkstemp's six characters.
bool IsTempTail(const std::string& name, size_t from)
{
    // Longer names pass too: the caller splits off what follows the six characters and matches it
    // as a suffix.
    if (name.size() < from + 6)
        return false;
    for (size_t i = from; i < from + 6; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

bool SuffixMatches(const std::string& rest, const std::vector<std::string>& suffixes)
{
    for (const std::string& s : suffixes) {
        if (!s.empty() && s.back() == '*') {
            // An entry "-j*" compares two characters, so it takes "-journal" and "-j" itself,
            // while a shorter rest fails.
            if (rest.compare(0, s.size() - 1, s, 0, s.size() - 1) == 0)
                return true;
        } else if (rest == s) {
            return true;
        }
    }
    return false;
}

// A regular file of the user, opened without following a link; -1 else.
int OpenOwn(IEnv& env, const std::string& path)
{
    SFileStat st;
    if (env.Stat(path, st) < 0 || (st.Mode & S_IFMT) != S_IFREG || st.Uid != static_cast<uint32_t>(::geteuid()))
        return -1;
    // The entry may change after Stat: O_NOFOLLOW refuses a link put there since, and O_NONBLOCK
    // keeps the open from waiting on a pipe.
    const int fd = env.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    return fd < 0 ? -1 : fd;
}

// Removes path when it is a file of the user that nobody holds.
bool RemoveIfDead(IEnv& env, const std::string& path)
{
    const int fd = OpenOwn(env, path);
    if (fd < 0)
        return false;
    // The unlink happens while the lock is held, and does not happen when the lock or the name
    // check fails. Closing the descriptor then drops the lock.
    const bool dead = LockAsNamed(env, fd, path) && env.Unlink(path) == 0;
    env.Close(fd);
    return dead;
}

} // namespace

bool LockAsNamed(IEnv& env, int fd, const std::string& path)
{
    if (env.Lock(fd, kLockExclusive, false) != 0)
        return false;
    SFileStat a, b;
    // Equal device and inode numbers mean that the name still leads to the locked file. On false
    // the descriptor stays open, and closing it is left to the caller.
    return env.FStat(fd, a) == 0 && env.Stat(path, b) == 0 && a.Dev == b.Dev && a.Ino == b.Ino;
}

int MakeLockedTemp(IEnv& env, const std::string& folder, const std::string& prefix, std::string& path)
{
    // Between mkstemp and the lock a cleanup may take the new file for a
    // leftover and remove it: then a fresh one is made.
    int fd = -EEXIST;
    // Only a lost race is tried again; an error from MakeTemp ends the loop at once. After 16
    // losses the result is -EEXIST with an empty path.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fd = env.MakeTemp(folder, prefix, path);
        if (fd < 0)
            return fd;
        if (LockAsNamed(env, fd, path))
            return fd;
        env.Close(fd);
        fd = -EEXIST;
    }
    path.clear();
    return fd;
}

void HoldFile(const std::string& path, IEnv& env, int fd)
{
    std::lock_guard<std::mutex> lock(g_heldMutex);
    auto& held = Held();
    const auto it = held.find(path);
    // The descriptor of an earlier hold is closed and its entry erased first, because emplace
    // would not overwrite an existing key.
    if (it != held.end()) {
        it->second.Env->Close(it->second.Fd);
        held.erase(it);
    }
    held.emplace(path, SHeld {&env, fd});
}

bool IsHeld(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_heldMutex);
    return Held().count(path) > 0;
}

int TakeHeld(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_heldMutex);
    auto& held = Held();
    const auto it = held.find(path);
    if (it == held.end())
        return -1;
    const int fd = it->second.Fd;
    held.erase(it);
    return fd;
}

void ReplaceHeld(const std::string& path, int fd)
{
    std::lock_guard<std::mutex> lock(g_heldMutex);
    auto& held = Held();
    const auto it = held.find(path);
    if (it == held.end()) {
        ::close(fd);
        return;
    }
    it->second.Env->Close(it->second.Fd);
    // Env stays as it was, so the new descriptor will later be closed through the environment of
    // the first one.
    it->second.Fd = fd;
}

void ReleaseHeld(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_heldMutex);
    auto& held = Held();
    const auto it = held.find(path);
    if (it == held.end())
        return;
    it->second.Env->Close(it->second.Fd);
    held.erase(it);
}

size_t RemoveDeadTempFiles(IEnv& env, const std::string& folder, const std::vector<std::string>& prefixes,
                           const std::vector<std::string>& suffixes)
{
    std::vector<std::string> names;
    if (env.ListFolder(folder, names) < 0)
        return 0;
    const std::string dir = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    // Each main file (prefix and six characters) with the names made after it.
    std::map<std::string, std::vector<std::string>> groups;
    for (const std::string& n : names)
        for (const std::string& p : prefixes) {
            if (p.empty() || n.compare(0, p.size(), p) != 0 || !IsTempTail(n, p.size()))
                continue;
            // With prefix ".t", the name ".tAb12Cd-x" gives the main name ".tAb12Cd" and the rest
            // "-x".
            const std::string main = n.substr(0, p.size() + 6);
            // Indexing alone creates the entry, so a main file with nothing named after it still
            // forms a group.
            if (n.size() == main.size())
                groups[main];
            else if (SuffixMatches(n.substr(main.size()), suffixes))
                groups[main].push_back(n);
        }
    size_t removed = 0;
    const std::set<std::string> present(names.begin(), names.end());
    for (const auto& [main, others] : groups) {
        if (!present.count(main)) {
            // Its run ended or died after the main file went: whatever of it
            // is left goes once nobody holds it.
            for (const std::string& n : others)
                removed += RemoveIfDead(env, dir + n) ? 1 : 0;
            continue;
        }
        const int fd = OpenOwn(env, dir + main);
        if (fd < 0)
            continue;
        // The files named after the main one belong to its run: held or
        // not, they go only with it, and before it.
        if (LockAsNamed(env, fd, dir + main)) {
            for (const std::string& n : others) {
                SFileStat st;
                if (env.Stat(dir + n, st) == 0 && (st.Mode & S_IFMT) == S_IFREG &&
                    st.Uid == static_cast<uint32_t>(::geteuid()) && env.Unlink(dir + n) == 0)
                    ++removed;
            }
            // A follower that could not be removed does not keep the main file back; a later call
            // then meets it as a group without a main file.
            removed += env.Unlink(dir + main) == 0 ? 1 : 0;
        }
        env.Close(fd);
    }
    return removed;
}

CHeldTempFile::CHeldTempFile(IEnv& env, const std::string& folder, const std::string& prefix)
    : m_env(env), m_folder(folder), m_prefix(prefix)
{
    // The next run of the same kind removes what killed ones left here (with
    // the index scratch file a rebuild names after it), whichever folder it
    // works in; the files of live runs stay.
    RemoveDeadTempFiles(env, folder, {prefix}, {".idx"});
    // A stop signal between the creation and the registration would leave
    // the file behind.
    CStopSignalsHeld held;
    const int fd = MakeLockedTemp(env, folder, prefix, m_path);
    if (fd < 0) {
        m_path.clear();
        return;
    }
    RegisterTempFile(m_path);
    HoldFile(m_path, env, fd);
}

CHeldTempFile::~CHeldTempFile()
{
    // Its own file is still held here, if it is still there.
    RemoveDeadTempFiles(m_env, m_folder, {m_prefix}, {".idx"});
    if (m_path.empty())
        return;
    ReleaseHeld(m_path);
    UnregisterTempFile(m_path);
}

} // namespace vlx
