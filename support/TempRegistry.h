// Temporary files that must not outlive the process: a command stopped by a
// signal removes them before it ends (the CLI's SIGINT/SIGTERM handler).
#pragma once

#include <csignal>
#include <string>

namespace vlx {

// Remembers path (up to a fixed number of files at once; beyond that a file
// is simply not remembered). Thread-safe.
void RegisterTempFile(const std::string& path);
void UnregisterTempFile(const std::string& path);
// Deletes every remembered file. Async-signal-safe: only unlink(2) is called.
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

} // namespace vlx
