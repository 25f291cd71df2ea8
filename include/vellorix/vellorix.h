/* The C API of the Vellorix blob store, for C and for any language that
 * calls C.
 *
 * A database file holds binary records, each under a selector: a 16-bit
 * record class and a 32-bit object id (OID). Selector (0, 0) is reserved.
 *
 * Conventions for every function below:
 * - The result is VLX_OK (0) on success, otherwise the engine's result code
 *   (the number zutools-cli prints): VLX_ERR_NO_RECORD (10020), VLX_ERR_IN_USE
 *   (17022), VLX_ERR_CORRUPTED (17002), 30000 + errno for a file error, ...
 *   vlx_strerror gives a text for each. Note that the engine's own success
 *   code 10001 never appears here: success is 0.
 * - A null handle or pointer where one is required, selector (0, 0), and
 *   other bad arguments give VLX_ERR_INVALID_ARGUMENT.
 * - After a failure, vlx_db_errmsg(db) names what failed (the file, the
 *   selector); it is kept per handle until the next call on that handle.
 * - Nothing throws or aborts; out of memory gives VLX_ERR_FRAMEWORK.
 * - Ownership: every handle made by a vlx_*_new / vlx_*_open function is the
 *   caller's and is freed by the matching close/free function, which accepts
 *   NULL. Buffers are the caller's unless a function says it allocates
 *   (then vlx_free releases it). No pointer passed in is kept after a call.
 * - Threads: the functions of one vlx_db may be called from several threads
 *   at once (vlx_db_errmsg then tells the last failure of any of them); a
 *   vlx_batch or vlx_iter is used by one thread at a time.
 * - Processes: a vlx_db belongs to the process that opened it. In a child
 *   made by fork() every function on it fails with VLX_ERR_OTHER_PROCESS and
 *   touches no file; vlx_db_close there (which then returns that code) only
 *   closes what the child inherited, and the parent's handle goes on.
 */
#ifndef VELLORIX_VELLORIX_H
#define VELLORIX_VELLORIX_H

#include <stddef.h>
#include <stdint.h>

#include "vellorix/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes: the numbers of vellorix/codes.h, where each is listed
 * with its text (the build checks that these macros keep to it). */
#define VLX_OK 0
#define VLX_ERR_OTHER 10002          /* an unexpected failure; a second rebuild at once */
#define VLX_ERR_FRAMEWORK 10003      /* the run-time failed (out of memory) */
#define VLX_ERR_NO_RECORD 10020      /* no record with this selector */
#define VLX_ERR_JOURNAL_POS 10205    /* the journal: position wrong after a write */
#define VLX_ERR_JOURNAL_DAMAGED 10503 /* the journal is damaged: the change cannot be rolled back */
#define VLX_ERR_CHECKSUM 17000       /* the header checksum is wrong */
#define VLX_ERR_READ_ONLY 17001      /* a write on a database opened read-only */
#define VLX_ERR_CORRUPTED 17002      /* index or record corrupted */
#define VLX_ERR_BAD_ID 17003         /* not a database (header identifier wrong) */
#define VLX_ERR_NOT_OPEN 17004       /* no database open */
#define VLX_ERR_RENAME 17011         /* a rename failed during a rebuild */
#define VLX_ERR_UNUSABLE 17020       /* a rollback failed: close and open again */
#define VLX_ERR_CANCELLED 17021      /* stopped by the caller */
#define VLX_ERR_IN_USE 17022         /* another program holds the database */
#define VLX_ERR_OTHER_PROCESS 17023  /* db was opened by another process (this one forked from it) */
#define VLX_ERR_INTERRUPTED 19004    /* a journal is pending: a read-only open refuses; open it writable once */
#define VLX_ERR_TOO_LARGE 19005      /* a record above VLX_MAX_RECORD_SIZE bytes */
#define VLX_ERR_INVALID_ARGUMENT 19006 /* a null pointer, selector (0, 0), ... */
#define VLX_ERR_BUFFER_TOO_SMALL 19007 /* the caller's buffer is smaller than the record */
#define VLX_FILE_ERROR_BASE 30000    /* 30000 + errno: a file error */

/* The largest record, in bytes. */
#define VLX_MAX_RECORD_SIZE 4294901759u

/* Sync levels (vlx_options_set_sync). */
#define VLX_SYNC_NONE 0   /* synced only by vlx_db_flush and vlx_db_close */
#define VLX_SYNC_NORMAL 1 /* structural changes and batches power-safe (default) */
#define VLX_SYNC_FULL 2   /* besides, every put and delete on the device at return */

/* Repair modes (vlx_options_set_repair). */
#define VLX_REPAIR 0          /* rebuild a damaged file at open and open it (default) */
#define VLX_REPAIR_AND_FAIL 1 /* rebuild it, then fail the open with the damage's code */
#define VLX_NO_REPAIR 2       /* check first and fail without writing */

/* Iterator orders (vlx_iter_new). */
#define VLX_ORDER_SELECTOR 0 /* by class, then OID */
#define VLX_ORDER_FILE 1     /* class by class, within a class as the records lie in the file */

/* Verdicts of vlx_db_verify: those of zutools-cli check. */
#define VLX_VERDICT_OK 0
#define VLX_VERDICT_DAMAGED 1
#define VLX_VERDICT_INTERRUPTED 2
#define VLX_VERDICT_IN_USE 3
#define VLX_VERDICT_NOT_A_DATABASE 4
#define VLX_VERDICT_ERROR 5

typedef struct vlx_db vlx_db;
typedef struct vlx_options vlx_options;
typedef struct vlx_batch vlx_batch;
typedef struct vlx_iter vlx_iter;

typedef struct vlx_stats {
    uint64_t file_size;
    uint64_t records;
    uint64_t payload_bytes;     /* as stored by the callers */
    uint64_t stored_bytes;      /* as they lie in the file */
    uint64_t reclaimable_bytes; /* what vlx_db_optimize would give back (estimate) */
    uint32_t version;
    uint32_t flags;             /* bit 0: records stored compressed */
    uint32_t sets, gets, allocs, reallocs, removes;
    uint32_t last_optimized;    /* seconds since 1970; 0: never */
} vlx_stats;

/* A text for code (static; never NULL): "success" for VLX_OK, "no such
 * record", "file error: No such file or directory", ... */
VELLORIX_EXPORT const char* vlx_strerror(int code);

/* The library's version, "1.0.0" (static). */
VELLORIX_EXPORT const char* vlx_version(void);

/* ---- Options. A new vlx_options holds the defaults: read-write, no
 * creation, repair VLX_REPAIR, sync VLX_SYNC_NORMAL, no wait, shared. */

/* *out gets a new options object. VLX_ERR_INVALID_ARGUMENT (out NULL),
 * VLX_ERR_FRAMEWORK. */
VELLORIX_EXPORT int vlx_options_new(vlx_options** out);
/* Frees o (NULL: nothing). */
VELLORIX_EXPORT void vlx_options_free(vlx_options* o);
/* Each setter: VLX_OK, or VLX_ERR_INVALID_ARGUMENT for o NULL or a value
 * out of range. Flags are 0 or non-zero. */
VELLORIX_EXPORT int vlx_options_set_read_only(vlx_options* o, int on);
VELLORIX_EXPORT int vlx_options_set_create_if_missing(vlx_options* o, int on);
VELLORIX_EXPORT int vlx_options_set_error_if_exists(vlx_options* o, int on);
/* A database the open creates stores payloads compressed where smaller. */
VELLORIX_EXPORT int vlx_options_set_compress(vlx_options* o, int on);
/* VLX_REPAIR, VLX_REPAIR_AND_FAIL or VLX_NO_REPAIR. */
VELLORIX_EXPORT int vlx_options_set_repair(vlx_options* o, int mode);
/* VLX_SYNC_NONE, VLX_SYNC_NORMAL or VLX_SYNC_FULL. */
VELLORIX_EXPORT int vlx_options_set_sync(vlx_options* o, int level);
/* Seconds to wait for a program that holds the database exclusively. */
VELLORIX_EXPORT int vlx_options_set_lock_wait(vlx_options* o, uint32_t seconds);
/* Hold the database alone until vlx_db_close. */
VELLORIX_EXPORT int vlx_options_set_exclusive(vlx_options* o, int on);
/* A text log of the engine's steps (path copied; NULL or "": none). */
VELLORIX_EXPORT int vlx_options_set_log(vlx_options* o, const char* path, int level);
/* Keep records read in memory. */
VELLORIX_EXPORT int vlx_options_set_cache(vlx_options* o, int on);

/* ---- Opening and closing. */

/* Opens the database at path (options NULL: the defaults) and sets *out.
 * On failure *out is NULL, nothing is open and errmsg, when not NULL, gets
 * a message the caller frees with vlx_free (or NULL). Errors:
 * VLX_ERR_INVALID_ARGUMENT (path or out NULL, error_if_exists and the file
 * exists, create_if_missing with read_only), 30002 (missing, no
 * create_if_missing), VLX_ERR_IN_USE, VLX_ERR_CHECKSUM / VLX_ERR_CORRUPTED /
 * VLX_ERR_BAD_ID (damaged; see the repair modes), VLX_ERR_JOURNAL_DAMAGED,
 * file errors. An existing file is never replaced. */
VELLORIX_EXPORT int vlx_db_open(const char* path, const vlx_options* options, vlx_db** out, char** errmsg);
/* Flushes and closes db and frees it (NULL: nothing). VLX_OK or the flush's
 * file error; db is freed in both cases. */
VELLORIX_EXPORT int vlx_db_close(vlx_db* db);
/* The message of the last failure on db ("" when none; NULL db: ""). Valid
 * until the next call on db. */
VELLORIX_EXPORT const char* vlx_db_errmsg(const vlx_db* db);
/* 1 when the open rebuilt a damaged file, else 0 (NULL db: 0). */
VELLORIX_EXPORT int vlx_db_was_repaired(const vlx_db* db);
/* 1 when the open created the file, else 0. */
VELLORIX_EXPORT int vlx_db_was_created(const vlx_db* db);

/* ---- Writing. VLX_ERR_READ_ONLY on a read-only db; VLX_ERR_UNUSABLE after
 * a failed rollback; file errors (30028: disk full). sync non-zero: the
 * change is on the device at return. */

/* Stores size bytes of data (NULL allowed when size is 0) under the
 * selector, replacing a record there. VLX_ERR_TOO_LARGE. */
VELLORIX_EXPORT int vlx_put(vlx_db* db, uint16_t cls, uint32_t oid, const void* data, size_t size, int sync);
/* Removes the record. VLX_ERR_NO_RECORD. */
VELLORIX_EXPORT int vlx_delete(vlx_db* db, uint16_t cls, uint32_t oid, int sync);
/* Pushes everything written to the device. */
VELLORIX_EXPORT int vlx_flush(vlx_db* db);

/* ---- Reading. VLX_ERR_NO_RECORD, VLX_ERR_CORRUPTED, file errors. */

/* The record's size into *size. */
VELLORIX_EXPORT int vlx_size(vlx_db* db, uint16_t cls, uint32_t oid, uint32_t* size);
/* 1 when the record exists, 0 when not (or on bad arguments). */
VELLORIX_EXPORT int vlx_contains(vlx_db* db, uint16_t cls, uint32_t oid);
/* The number of records of class cls (0: of all) into *count. */
VELLORIX_EXPORT int vlx_count(vlx_db* db, uint16_t cls, uint64_t* count);
/* Reads the record into buf of cap bytes; *size (may be NULL) gets its
 * size. VLX_ERR_BUFFER_TOO_SMALL when cap is smaller: *size then tells the
 * size needed and buf is untouched (buf may be NULL with cap 0 to ask). */
VELLORIX_EXPORT int vlx_get(vlx_db* db, uint16_t cls, uint32_t oid, void* buf, size_t cap, size_t* size);
/* Reads the record into a buffer it allocates: *data (free with vlx_free;
 * not NULL even for an empty record) and *size. */
VELLORIX_EXPORT int vlx_get_alloc(vlx_db* db, uint16_t cls, uint32_t oid, void** data, size_t* size);
/* Reads up to n bytes from offset on into buf; *got gets the count (fewer at
 * the end). VLX_ERR_INVALID_ARGUMENT when offset is past the end. A record
 * stored as is reads just the range; a compressed one is decompressed whole
 * for each call. */
VELLORIX_EXPORT int vlx_get_range(vlx_db* db, uint16_t cls, uint32_t oid, uint64_t offset, void* buf, size_t n,
                                  size_t* got);
/* Frees what vlx_get_alloc or vlx_db_open's errmsg allocated (NULL: nothing). */
VELLORIX_EXPORT void vlx_free(void* p);

/* ---- Batches: puts and deletes applied all or nothing. */

VELLORIX_EXPORT int vlx_batch_new(vlx_batch** out);
VELLORIX_EXPORT void vlx_batch_free(vlx_batch* b);
/* Adds a put (data copied now) or a delete. A bad selector or size is
 * returned here and also fails vlx_batch_write. */
VELLORIX_EXPORT int vlx_batch_put(vlx_batch* b, uint16_t cls, uint32_t oid, const void* data, size_t size);
VELLORIX_EXPORT int vlx_batch_delete(vlx_batch* b, uint16_t cls, uint32_t oid);
VELLORIX_EXPORT int vlx_batch_clear(vlx_batch* b);
/* Applies b to db, all or nothing: the first failing operation's code
 * (VLX_ERR_NO_RECORD for a delete of an absent record) and nothing kept.
 * b stays as it was and may be applied again. */
VELLORIX_EXPORT int vlx_batch_write(vlx_db* db, const vlx_batch* b, int sync);

/* ---- Iterators over the records as listed when made (values read when
 * asked for; records removed since are skipped). The db must outlive it. */

/* order: VLX_ORDER_SELECTOR or VLX_ORDER_FILE. Stands on the first record. */
VELLORIX_EXPORT int vlx_iter_new(vlx_db* db, int order, vlx_iter** out);
VELLORIX_EXPORT void vlx_iter_free(vlx_iter* it);
/* 1 while it stands on a record. */
VELLORIX_EXPORT int vlx_iter_valid(const vlx_iter* it);
VELLORIX_EXPORT int vlx_iter_next(vlx_iter* it);
/* To the first record at or after the selector (selector order). */
VELLORIX_EXPORT int vlx_iter_seek(vlx_iter* it, uint16_t cls, uint32_t oid);
/* The selector and size of the record it stands on. VLX_ERR_INVALID_ARGUMENT
 * when it is not valid. Any out pointer may be NULL. */
VELLORIX_EXPORT int vlx_iter_key(const vlx_iter* it, uint16_t* cls, uint32_t* oid, uint32_t* size);
/* Reads the value as vlx_get does. */
VELLORIX_EXPORT int vlx_iter_value(vlx_iter* it, void* buf, size_t cap, size_t* size);

/* ---- Checking and maintenance. */

/* Checks the file without writing (zutools-cli check; quick: header, index
 * and journal only). *verdict gets a VLX_VERDICT_*, *records (may be NULL)
 * the records; findings (may be NULL) a text of one finding per line that
 * the caller frees with vlx_free. VLX_OK when the check ran. */
VELLORIX_EXPORT int vlx_db_verify(vlx_db* db, int quick, int* verdict, uint32_t* records, char** findings);
/* The SHA-256 of the content as zutools-cli digest prints it: 64 hex digits
 * and a NUL into hex (at least 65 bytes); *records (may be NULL) the count.
 * VLX_ERR_CORRUPTED when a record cannot be read (hex then holds the digest
 * of the others, as the command prints). */
VELLORIX_EXPORT int vlx_db_digest(vlx_db* db, char* hex, size_t hex_size, uint64_t* records);
VELLORIX_EXPORT int vlx_db_stats(vlx_db* db, vlx_stats* stats);
/* Rebuilds the file densely in its place. */
VELLORIX_EXPORT int vlx_db_optimize(vlx_db* db);

#ifdef __cplusplus
}
#endif

#endif
