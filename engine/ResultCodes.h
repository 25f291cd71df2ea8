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
    kErrInUse = 17020,         // another program holds the database (its lock)
};

} // namespace vlx
