// vellorix::Status: what every call of the C++ face returns.
//
// A Status holds a result code and, on failure, a message that names what
// failed (the file, the selector, the call). It tests true on success:
//
//     if (vellorix::Status s = db->Put({}, {1, 42}, "hello"); !s)
//         std::cerr << s.ToString() << "\n";
//
// The codes are the engine's own numbers, the ones zutools and zutools-cli
// print: 10001 success, 10020 no such record, 17002 index or record
// corrupted, 17022 in use, 19004 interrupted (a journal pending), 30000 + errno for a file error (30005 an I/O
// error, 30028 the disk full), and the three the library adds (19005,
// 19006, 19007 below). Nothing in the C++ face throws.
#ifndef VELLORIX_STATUS_H
#define VELLORIX_STATUS_H

#include <cstdint>
#include <string>
#include <utility>

#include "vellorix/export.h"

namespace vellorix {

// The result codes a call may return. Any code from kFileErrorBase up to
// kFileErrorBase + 999 is a file error carrying errno (code - 30000).
enum Code : uint32_t {
    kOk = 10001,              // success
    kErrOther = 10002,        // an unexpected failure; a second rebuild at once in one process
    kErrFramework = 10003,    // the C++ run-time failed (e.g. out of memory)
    kErrNoRecord = 10020,     // no record with this selector
    kErrJournalPos = 10205,   // the journal: position after a write wrong
    kErrJournalDamaged = 10503, // the journal: damaged, the change cannot be rolled back
    kErrChecksum = 17000,     // the header checksum is wrong
    kErrReadOnly = 17001,     // a write on a database opened read-only
    kErrCorrupted = 17002,    // index or record corrupted
    kErrBadId = 17003,        // not a database (header identifier wrong)
    kErrNotOpen = 17004,      // no database open
    kErrRename = 17011,       // renaming a database file failed during a rebuild
    kErrUnusable = 17020,     // a rollback failed: close the database and open it again
    kErrCancelled = 17021,    // a rebuild was cancelled; the database is as it was
    kErrInUse = 17022,        // another program holds the database
    kErrOtherProcess = 17023, // the DB was opened by another process (this one was forked from it)
    kErrInterrupted = 19004,  // a journal is pending: a read-only open refuses; open it writable once
    // Codes of the library (the command line prints 19005 for the same
    // failure of its put command).
    kErrTooLarge = 19005,       // a record longer than kMaxRecordSize bytes
    kErrInvalidArgument = 19006, // selector (0, 0), a null pointer, a range past the end, ...
    kErrBufferTooSmall = 19007,  // a caller's buffer is smaller than the record; the size needed is given
    kFileErrorBase = 30000,
};

// The largest record, in bytes.
constexpr uint64_t kMaxRecordSize = 0xFFFFFFFFull - 65536;

// A short English text for a code ("success", "no such record", "file
// error: No space left on device", ...); the texts zutools-cli prints.
VELLORIX_EXPORT std::string CodeText(uint32_t code);

class VELLORIX_EXPORT Status {
public:
    // Success.
    Status() = default;
    // A status with code and message; code kOk always gives success with
    // the message kept (e.g. the note that an open repaired the file).
    Status(uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}

    static Status OK() { return Status(); }

    bool ok() const { return code_ == kOk; }
    explicit operator bool() const { return ok(); }
    // The engine's code: kOk (10001) on success.
    uint32_t code() const { return code_; }
    // What failed, e.g. "get 1/42 in /data/a.zud" ("" on a plain success).
    const std::string& message() const { return message_; }
    // "OK", or "error CODE: TEXT (MESSAGE)" as zutools-cli words its errors.
    std::string ToString() const;

    bool IsNotFound() const { return code_ == kErrNoRecord; }
    bool IsInUse() const { return code_ == kErrInUse; }
    bool IsInterrupted() const { return code_ == kErrInterrupted; }
    bool IsCorrupted() const { return code_ == kErrCorrupted || code_ == kErrChecksum || code_ == kErrBadId; }
    bool IsInvalidArgument() const { return code_ == kErrInvalidArgument; }

private:
    uint32_t code_ = kOk;
    std::string message_;
};

} // namespace vellorix

#endif
