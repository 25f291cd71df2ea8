// The engine's result codes. Any other value returned by an operation is the
// code carried by a support-layer exception (file errors: 30000 + errno).
#pragma once

#include <cstdint>

namespace vlx {

enum EResult : uint32_t {
    kOk = 10001,               // success
    kErrOther = 10002,         // an exception of another kind; a refused second rebuild
    kErrFramework = 10003,     // a std::exception was caught
    kErrNoRecord = 10020,      // no record with this selector
    kErrJournalPos = 10205,    // journal: file position after a journal write is wrong
    kErrJournalDamaged = 10503, // journal: damaged record met during recovery
    kErrChecksum = 17000,      // header checksum mismatch
    kErrReadOnly = 17001,      // structural write refused: opened read-only
    kErrCorrupted = 17002,     // index or record corrupted
    kErrBadId = 17003,         // header identifier wrong; rebuilt database cannot be opened
    kErrNotOpen = 17004,       // no database open
    kErrRename = 17011,        // renaming a database file failed during a rebuild
    kErrUnusable = 17020,      // a rollback failed: nothing is done until Close and a new Open
    kErrCancelled = 17021,     // the caller cancelled a rebuild; the database is as it was
    kErrInUse = 17022,         // another program holds the database (its lock)
    kErrOtherProcess = 17023,  // the handle was opened by another process (this one was forked from it)
    kErrInterrupted = 19004,   // a journal is pending: only a writable open may take the database on
};

// What an engine operation returns: one of the codes above or a support-layer
// code, as a number. The compiler warns when a caller drops it.
class [[nodiscard]] CResult {
public:
    constexpr CResult(uint32_t code) : m_code(code) {} // NOLINT: codes convert both ways
    constexpr operator uint32_t() const { return m_code; }
    constexpr uint32_t Code() const { return m_code; }
    constexpr bool Ok() const { return m_code == kOk; }

private:
    uint32_t m_code;
};

} // namespace vlx
