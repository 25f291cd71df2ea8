/* The result codes: each one's number, name, C macro and short English
 * text, in one list from which the engine's codes and texts, the C++ face
 * (vellorix/status.h, where this file is installed as vellorix/codes.h),
 * the C API's checks and the command line's own codes are all made. A code
 * is added or changed here and nowhere else.
 *
 * Each list calls X once per code. Any other value an operation returns is
 * a file error: 30000 + errno.
 *
 * Plain C preprocessor text, so that C and C++ may both include it. */
#ifndef VELLORIX_CODES_H
#define VELLORIX_CODES_H

/* The engine's codes: X(value, name, c_macro, text). The name is the same in
 * the engine (vlx::) and the face (vellorix::). The C API gives 0 (VLX_OK)
 * for success and the number itself for every other code. */
#define VLX_ENGINE_CODES(X)                                                                                   \
    /* success */                                                                                             \
    X(10001, kOk, VLX_OK, "success")                                                                          \
    /* an exception of another kind; a second rebuild at once in one process */                               \
    X(10002, kErrOther, VLX_ERR_OTHER, "unexpected failure")                                                  \
    /* a std::exception was caught (e.g. out of memory) */                                                    \
    X(10003, kErrFramework, VLX_ERR_FRAMEWORK, "runtime library failure")                                     \
    /* no record with this selector */                                                                        \
    X(10020, kErrNoRecord, VLX_ERR_NO_RECORD, "no such record")                                               \
    /* the journal: file position after a journal write is wrong */                                           \
    X(10205, kErrJournalPos, VLX_ERR_JOURNAL_POS, "journal position wrong")                                   \
    /* the journal: damaged record met during recovery; the change cannot be rolled back */                   \
    X(10503, kErrJournalDamaged, VLX_ERR_JOURNAL_DAMAGED, "journal damaged")                                  \
    /* the header checksum is wrong */                                                                        \
    X(17000, kErrChecksum, VLX_ERR_CHECKSUM, "header checksum wrong")                                         \
    /* a structural write refused: opened read-only */                                                        \
    X(17001, kErrReadOnly, VLX_ERR_READ_ONLY, "database opened read-only")                                    \
    /* index or record corrupted */                                                                           \
    X(17002, kErrCorrupted, VLX_ERR_CORRUPTED, "index or record corrupted")                                   \
    /* header identifier wrong; a rebuilt database cannot be opened */                                        \
    X(17003, kErrBadId, VLX_ERR_BAD_ID, "not a database (header identifier wrong)")                           \
    /* no database open */                                                                                    \
    X(17004, kErrNotOpen, VLX_ERR_NOT_OPEN, "no database open")                                               \
    /* renaming a database file failed during a rebuild */                                                    \
    X(17011, kErrRename, VLX_ERR_RENAME, "renaming a database file failed")                                   \
    /* a rollback failed: nothing is done until Close and a new Open */                                       \
    X(17020, kErrUnusable, VLX_ERR_UNUSABLE,                                                                  \
      "database unusable after a failed rollback (close and open it again)")                                  \
    /* the caller cancelled a rebuild; the database is as it was */                                           \
    X(17021, kErrCancelled, VLX_ERR_CANCELLED, "cancelled")                                                   \
    /* another program holds the database (its lock) */                                                       \
    X(17022, kErrInUse, VLX_ERR_IN_USE, "the database is in use by another program")                          \
    /* the handle was opened by another process (this one was forked from it) */                              \
    X(17023, kErrOtherProcess, VLX_ERR_OTHER_PROCESS,                                                         \
      "this handle was opened by another process; open the database again in this one")                      \
    /* a journal is pending: a read-only open refuses; only a writable open takes the database on */          \
    X(19004, kErrInterrupted, VLX_ERR_INTERRUPTED, "database interrupted: a journal is pending")

/* The text of a record too long for the file, shared by the library's code
 * and the command line's put. */
#define VLX_TOO_LARGE_TEXT "record too large: a record holds at most 4294901759 bytes"

/* The codes the library adds to the engine's: X(value, name, c_macro, text). */
#define VLX_LIBRARY_CODES(X)                                                                                  \
    /* a record longer than kMaxRecordSize bytes */                                                           \
    X(19005, kErrTooLarge, VLX_ERR_TOO_LARGE, VLX_TOO_LARGE_TEXT)                                             \
    /* selector (0, 0), a null pointer, a range past the end, ... */                                          \
    X(19006, kErrInvalidArgument, VLX_ERR_INVALID_ARGUMENT, "invalid argument")                               \
    /* a caller's buffer is smaller than the record; the size needed is given */                              \
    X(19007, kErrBufferTooSmall, VLX_ERR_BUFFER_TOO_SMALL, "buffer too small for the record")

/* The codes of failures only the command line meets: X(value, name, text).
 * Their short text is the whole message. */
#define VLX_CLI_CODES(X)                                                                                      \
    /* a dump stream is damaged or truncated */                                                               \
    X(19002, kCliBadStream, "dump stream damaged or truncated")                                               \
    /* load: the database already holds a selector */                                                         \
    X(19003, kCliRecordExists, "record already in the database (--replace overwrites it)")                    \
    /* put: the input is longer than a record can be (the library's kErrTooLarge) */                          \
    X(19005, kCliRecordTooLarge, VLX_TOO_LARGE_TEXT)

#endif
