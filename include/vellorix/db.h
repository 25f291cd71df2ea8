// vellorix::DB: a database file of binary records addressed by selectors.
// (The names follow LevelDB and LMDB, so that their users feel at home.)
//
//     std::unique_ptr<vellorix::DB> db;
//     vellorix::Options options;
//     options.create_if_missing = true;
//     vellorix::Status s = vellorix::DB::Open(options, "/data/a.zud", &db);
//     if (s) s = db->Put({}, {1, 42}, "hello");
//     std::string value;
//     if (s) s = db->Get({1, 42}, &value);
//
// Conventions for every call below:
// - The result is a Status (status.h); nothing throws. Calls with a
//   selector fail with kErrInvalidArgument for selector (0, 0), which marks
//   free index entries and is never stored, and for null output pointers.
// - A failed write leaves the database as it was.
// - Threads: the calls of one DB may come from any number of threads at
//   once; reads run side by side, writes one at a time.
// - Processes: unless opened exclusive, any number of handles and programs
//   may use the database at once; each call sees every change committed
//   before it began and never half of one.
//   A DB belongs to the process that opened it: in a child made by fork(),
//   every call fails with kErrOtherProcess and touches no file, and
//   destroying it there only closes what the child inherited (the parent's
//   DB goes on as before). Open the database again in the child.
// - Buffers are the caller's; the DB keeps no pointer to them.
#ifndef VELLORIX_DB_H
#define VELLORIX_DB_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellorix/export.h"
#include "vellorix/options.h"
#include "vellorix/status.h"

namespace vellorix {

// A record's key: a 16-bit record class and a 32-bit object id (OID),
// ordered by class, then OID.
struct Selector {
    uint16_t record_class = 0;
    uint32_t oid = 0;

    constexpr Selector() = default;
    constexpr Selector(uint16_t c, uint32_t o) : record_class(c), oid(o) {}
    constexpr bool operator==(const Selector& o) const { return record_class == o.record_class && oid == o.oid; }
    constexpr bool operator!=(const Selector& o) const { return !(*this == o); }
    constexpr bool operator<(const Selector& o) const
    {
        return record_class != o.record_class ? record_class < o.record_class : oid < o.oid;
    }
};

// Puts and deletes applied by DB::Write all or nothing. A Batch holds its
// own copy of every payload. Not shared between threads while it is filled.
class VELLORIX_EXPORT Batch {
public:
    Batch();
    ~Batch();
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Adds a put of size bytes of data (copied now; data may be null when
    // size is 0). A bad argument (selector (0, 0), null data with a size,
    // a size above kMaxRecordSize) is kept and fails DB::Write.
    void Put(const Selector& sel, const void* data, size_t size, uint32_t slack_percent = 10);
    void Put(const Selector& sel, std::string_view value) { Put(sel, value.data(), value.size()); }
    // Adds a delete; DB::Write fails with kErrNoRecord when sel is absent then.
    void Delete(const Selector& sel);
    // Drops every operation (and a kept bad argument).
    void Clear();
    // Operations held, and the payload bytes they hold.
    size_t Count() const;
    uint64_t Bytes() const;

private:
    friend class DBImpl;
    struct Rep;
    std::unique_ptr<Rep> rep_;
};

// The order of an Iterator.
enum class IterOrder {
    // By class, then OID.
    kSelector,
    // Class by class in ascending order, and within a class in the order the
    // records lie in the file: the order in which reading them costs least.
    kFile,
};

// Goes over the records as they were when the iterator was made: the list
// of selectors is taken then (about 16 bytes a record); the values are
// read when asked for. A record removed since is skipped by Next and by
// SeekToFirst/Seek; one changed since is read as it is now. An Iterator
// must not be used once its DB is destroyed (destroying it then is fine)
// and is used by one thread at a time.
class VELLORIX_EXPORT Iterator {
public:
    virtual ~Iterator();
    // True while the iterator stands on a record.
    virtual bool Valid() const = 0;
    virtual void SeekToFirst() = 0;
    // To the first record at or after sel in selector order; in file order
    // to sel itself, or past the end when the list does not hold it.
    virtual void Seek(const Selector& sel) = 0;
    virtual void Next() = 0;
    // The record it stands on (Valid() must be true), and its size.
    virtual Selector selector() const = 0;
    virtual uint32_t size() const = 0;
    // Reads the record it stands on into *value. kErrNoRecord when it went
    // since the iterator stood on it; kErrCorrupted, a file error.
    virtual Status Read(std::string* value) = 0;
    // The error that ended the iteration early (a listing that could not be
    // made); ok() otherwise.
    virtual Status status() const = 0;
};

// The verdict of DB::Verify, as `zutools-cli check` gives it.
enum class Verdict : int {
    kOk = 0,
    kDamaged,      // findings say what is wrong
    kInterrupted,  // a journal is pending: a writable open would roll a change back
    kInUse,        // another program holds the file exclusively
    kNotADatabase, // not a database file
    kError,        // an I/O error kept the check from finishing
};

struct VerifyOptions {
    // Header, index and journal only; no record is read.
    bool quick = false;
    // Seconds to wait for a program that holds the file exclusively.
    double wait_seconds = 0;
};

struct VerifyReport {
    Verdict verdict = Verdict::kOk;
    // "ok", "damaged", "interrupted", "in-use", "not-a-database", "error":
    // the word zutools-cli check prints.
    std::string verdict_name;
    // Distinct selectors the index names.
    uint32_t records = 0;
    // One line per finding, as zutools-cli check prints them.
    std::vector<std::string> findings;
};

struct Stats {
    uint64_t file_size = 0;
    uint64_t records = 0;
    // Payload bytes as the callers stored them, and as they lie in the file
    // (compressed records take fewer).
    uint64_t payload_bytes = 0;
    uint64_t stored_bytes = 0;
    // What Optimize would give back: the file's size minus the size of a
    // dense rebuild of the same records (an estimate from the index).
    uint64_t reclaimable_bytes = 0;
    // From the header: format version, creation flags (bit 0: compressed)
    // and the counters of operations since creation.
    uint32_t version = 0;
    uint32_t flags = 0;
    uint32_t allocs = 0;
    uint32_t removes = 0;
    uint32_t reallocs = 0;
    uint32_t sets = 0;
    uint32_t gets = 0;
    uint32_t changes_at_optimize = 0;
    // When the file was last optimized (seconds since 1970; 0: never).
    uint32_t last_optimized = 0;
};

// What DB::Open did besides opening.
struct OpenInfo {
    // The file did not exist and Open created it.
    bool created = false;
    // The header or the index was damaged and Open rebuilt the file:
    // damage_code says what it found (17000, 17002, 17003) and lost the
    // selectors that could not be saved.
    bool repaired = false;
    uint32_t damage_code = kOk;
    std::vector<Selector> lost;
};

class VELLORIX_EXPORT DB {
public:
    // Opens the database file at path with options, and on success sets *db
    // to the open database (closed when it is destroyed). On failure *db is
    // null, nothing stays open and no lock is held. Errors:
    // kErrInvalidArgument (null db, an empty path, a path or log path that
    // holds a NUL byte (no file is touched), create_if_missing with
    // read_only, error_if_exists and the file exists); a file error (30002
    // when the file is missing and create_if_missing is off); kErrInUse
    // (17022) when another program holds it exclusively; kErrChecksum,
    // kErrCorrupted, kErrBadId for a damaged file (see RepairMode), and
    // kErrBadId for a file that is no database (left as it is);
    // kErrJournalDamaged when an interrupted change cannot be rolled back.
    // A writable open first rolls back a change a killed process left in
    // the journal. With create_if_missing the new file is claimed with
    // O_EXCL, so a file another program makes meanwhile is never replaced.
    static Status Open(const Options& options, const std::string& path, std::unique_ptr<DB>* db);

    // Closes: what was written is flushed (a flush's failure is lost; call
    // Flush first to see it).
    virtual ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    // The path given to Open, and what Open did besides opening.
    virtual const std::string& path() const = 0;
    virtual const OpenInfo& GetOpenInfo() const = 0;

    // ---- Writing. kErrReadOnly on a read-only DB; kErrUnusable after a
    // rollback that itself failed (destroy the DB and open again).

    // Stores size bytes under sel, creating or replacing the record; the old
    // version stays whole until the new one is in. kErrTooLarge above
    // kMaxRecordSize; a file error (30028: the disk is full).
    virtual Status Put(const WriteOptions& options, const Selector& sel, const void* data, size_t size) = 0;
    Status Put(const WriteOptions& options, const Selector& sel, std::string_view value)
    {
        return Put(options, sel, value.data(), value.size());
    }
    // Removes the record. kErrNoRecord when there is none.
    virtual Status Delete(const WriteOptions& options, const Selector& sel) = 0;
    // Applies batch in order, all or nothing: the first operation that fails
    // fails the batch with its code and nothing of it is kept. Committed
    // through the journal: a killed process, or (sync kNormal, kFull) a power
    // cut, leaves all of it or none. An empty batch does nothing.
    virtual Status Write(const WriteOptions& options, const Batch& batch) = 0;
    // Pushes everything written to the device.
    virtual Status Flush() = 0;

    // ---- Reading. kErrCorrupted when the stored bytes are damaged.

    // The record's size in bytes. kErrNoRecord.
    virtual Status Size(const Selector& sel, uint32_t* size) = 0;
    // True when the record exists.
    virtual bool Contains(const Selector& sel) = 0;
    // The number of records (of one class, or of all with record_class 0).
    virtual Status Count(uint64_t* count, uint16_t record_class = 0) = 0;
    // Reads the record into buffer, which holds capacity bytes; *size gets
    // the record's size (also on kErrBufferTooSmall, so that the caller
    // learns what it needs; the buffer is then untouched). size may be null.
    virtual Status Get(const Selector& sel, void* buffer, size_t capacity, size_t* size) = 0;
    // The record into *value (replacing its content).
    virtual Status Get(const Selector& sel, std::string* value) = 0;
    virtual Status Get(const Selector& sel, std::vector<uint8_t>* value) = 0;
    // Reads up to n bytes of the record from offset on into buffer; *got
    // gets the bytes read (fewer at the record's end; 0 at offset == size).
    // kErrInvalidArgument when offset lies past the record's end.
    // Cost: a record stored as is reads just the range (and its 23-byte
    // header, checked against the index). A compressed record (a database
    // created with compress) is read and decompressed whole for every call,
    // in memory of its size: read it with Get, or in large pieces.
    virtual Status GetRange(const Selector& sel, uint64_t offset, void* buffer, size_t n, size_t* got) = 0;
    // Hands the record to fn in pieces of at most piece bytes (> 0), in
    // order; fn returns false to stop (kErrCancelled then). A record stored
    // as is is read piece by piece and never held whole; a compressed one is
    // decompressed once and handed out from memory. The pieces are one
    // state of the record only when no one rewrites it meanwhile.
    virtual Status Stream(const Selector& sel, size_t piece,
                          const std::function<bool(const void* data, size_t size)>& fn) = 0;
    // An iterator over every record (see Iterator); never null. Its status()
    // says when the listing failed.
    virtual std::unique_ptr<Iterator> NewIterator(IterOrder order = IterOrder::kSelector) = 0;

    // ---- Checking and maintenance.

    // Checks the file without writing a byte, as `zutools-cli check` does,
    // and fills *report. ok() when the check ran, whatever it found (see
    // report->verdict); a database opened exclusive is held by this very
    // handle, and is reported kInUse.
    virtual Status Verify(const VerifyOptions& options, VerifyReport* report) = 0;
    // The SHA-256 of the content in lowercase hex, as `zutools-cli digest`
    // prints it: class (2 bytes), OID (4), size (4, all little-endian) and
    // payload of every record in selector order. *records gets the count.
    // A record that cannot be read fails it with kErrCorrupted and names
    // it in the message. records may be null.
    virtual Status Digest(std::string* hex, uint64_t* records) = 0;
    virtual Status GetStats(Stats* stats) = 0;
    // Rebuilds the file densely in a temporary file beside it and puts it in
    // its place atomically; other handles go on with the new file. kErrOther
    // while another rebuild runs in this process; kErrRename when the swap
    // failed (the old file is kept).
    virtual Status Optimize() = 0;

protected:
    DB() = default;
};

} // namespace vellorix

#endif
