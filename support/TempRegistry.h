// Temporary files that must not outlive the process: a command stopped by a
// signal removes them before it ends (the CLI's SIGINT/SIGTERM handler).
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "Env.h"

namespace vlx {

// Remembers path (up to a fixed number of files at once; beyond that a file
// is simply not remembered). Thread-safe.
void RegisterTempFile(const std::string& path);
void UnregisterTempFile(const std::string& path);
// A file that handles of several processes share (the meeting file beside a
// shared database), held shared through fd (flock(2)) from Register to
// Unregister. The last process that lets go of it removes it; a process
// stopped by a signal does so on its way out too (below).
void RegisterSharedFile(const std::string& path, int fd);
void UnregisterSharedFile(int fd);
// Deletes every remembered temporary file, then lets go of the remembered
// shared files and removes each one that no other process holds (the name
// still on the file held). Async-signal-safe: only unlink(2), flock(2),
// fstat(2) and stat(2) are called.
void RemoveRegisteredTempFiles();

// Holds SIGINT and SIGTERM back (for the calling thread) while it lives, so
// that a temporary file is never created without being remembered.
class CStopSignalsHeld {
public:
    CStopSignalsHeld();
    ~CStopSignalsHeld();
    CStopSignalsHeld(const CStopSignalsHeld&) = delete;
    CStopSignalsHeld& operator=(const CStopSignalsHeld&) = delete;

private:
    sigset_t m_old;
};

// Registers a path for the lifetime of the object.
class CTempFileGuard {
public:
    explicit CTempFileGuard(std::string path) : m_path(std::move(path)) { RegisterTempFile(m_path); }
    ~CTempFileGuard() { UnregisterTempFile(m_path); }
    CTempFileGuard(const CTempFileGuard&) = delete;
    CTempFileGuard& operator=(const CTempFileGuard&) = delete;

private:
    std::string m_path;
};

// Temporary files shared folders hold for a run's whole life.
//
// A run holds each of its temporary files under an exclusive flock(2) from
// the moment it makes it until the file is gone or has been renamed into
// place (the lock stays with the file, whatever its name). A cleanup removes
// a file only when it can take that lock at once: it never removes a file a
// live run uses, and the lock of a run that died went with it.

// Locks fd exclusively without waiting and checks that path still names
// fd's file (a cleanup may have removed it before the lock was taken). True
// when the file is held under its name.
bool LockAsNamed(IEnv& env, int fd, const std::string& path);

// Makes a new file with mkstemp in folder (prefix and six characters), held
// as LockAsNamed says. Returns its descriptor (path set) or -errno.
int MakeLockedTemp(IEnv& env, const std::string& folder, const std::string& prefix, std::string& path);

// The names this process holds: path and the locked descriptor of the file
// under it. A database opened under a held name takes no lock of its own
// (the hold already keeps every other program out, and a second lock by
// this process would only conflict with it). Thread-safe.
void HoldFile(const std::string& path, IEnv& env, int fd);
bool IsHeld(const std::string& path);
// Hands the descriptor over to the caller (-1 when path is not held): the
// name is no longer held by this registry, the lock goes on with the fd.
int TakeHeld(const std::string& path);
// Gives the held name path the locked descriptor fd of the file that was
// renamed over it; the previous descriptor is closed. When path is not
// held, fd is closed.
void ReplaceHeld(const std::string& path, int fd);
// Closes the descriptor of a held name (its lock goes with it).
void ReleaseHeld(const std::string& path);

// Removes from folder what dead runs left: files whose name is one of
// prefixes followed by the six characters of mkstemp, and the files named
// after such a file with one of suffixes appended (an entry ending in '*'
// takes any name that begins with it). A group goes only when its main file
// can be locked at once (or is gone, and then each of the others can be);
// only regular files of the user are removed. Returns how many files went.
size_t RemoveDeadTempFiles(IEnv& env, const std::string& folder, const std::vector<std::string>& prefixes,
                           const std::vector<std::string>& suffixes);

// A temporary file in folder, made by MakeLockedTemp and held from then on
// (HoldFile), remembered for the stop-signal handler; what dead runs left in
// folder under the same prefix (and that with ".idx") goes first, and again
// when the object ends: a run killed just before this one began may still
// have been going down, its files still locked. Path() is empty when it
// could not be made. Its hold ends with the object unless someone took
// it over (a rebuild renaming the file into a database's place).
class CHeldTempFile {
public:
    CHeldTempFile(IEnv& env, const std::string& folder, const std::string& prefix);
    ~CHeldTempFile();
    CHeldTempFile(const CHeldTempFile&) = delete;
    CHeldTempFile& operator=(const CHeldTempFile&) = delete;
    const std::string& Path() const { return m_path; }

private:
    IEnv& m_env;
    const std::string m_folder, m_prefix;
    std::string m_path;
};

} // namespace vlx
