// Helpers shared by the tests: scratch folders, file bytes, captured logs
// and the loops that run an operation once per fault position.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineTestPeer.h"
#include "FaultEnv.h"
#include "VEKBlobDB.h"

namespace vlx::test {

// A fresh folder below the temp folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    std::vector<std::string> List() const;

private:
    std::string m_path;
};

// Points TMPDIR at value for the lifetime of the object.
class TmpDirOverride {
public:
    explicit TmpDirOverride(const std::string& value);
    ~TmpDirOverride();
    TmpDirOverride(const TmpDirOverride&) = delete;
    TmpDirOverride& operator=(const TmpDirOverride&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// A scratch folder that is the temp folder (TMPDIR) while the object lives:
// what a test makes there, and what it leaves, is its own.
class ScopedTempFolder : public ScratchDir {
private:
    TmpDirOverride m_override {path()};
};

// Another program's flock(1) on a file: a descriptor of its own holding a
// lock (op: LOCK_SH or LOCK_EX) until Release or the end of the object.
class HeldLock {
public:
    HeldLock(const std::string& path, int op);
    ~HeldLock() { Release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void Release();

private:
    int m_fd;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string ReadText(const std::string& path);
bool Exists(const std::string& path);

// ---- The command-line tool under test (its path in VLX_CLI).

// What one run of the tool gave: its exit status (-1 when it did not exit)
// and what it wrote to stdout and stderr.
struct CliResult {
    int exit = -1;
    std::string out, err;
};
// The tool's path, "" when VLX_CLI is not set.
std::string CliProgram();
// The shell command that runs the tool in folder, with its settings store
// and temp folder inside that folder, and args (shell words).
std::string CliCommand(const std::string& folder, const std::string& args);
// Runs CliCommand with stdin from in (a path, relative to folder), stdout
// and stderr into folder's ".out" and ".err". A run that has not ended after
// limitSeconds is killed and gives exit 124, so that a tool that hangs fails
// its test instead of stopping the suite.
CliResult RunCli(const std::string& folder, const std::string& args, const std::string& in = "/dev/null",
                 int limitSeconds = 300);

// A log written to a scratch file, with the text read back for assertions.
class CapturedLog {
public:
    explicit CapturedLog(const std::string& path);
    CVEKLogfile* get() { return &m_log; }
    std::string Text() const { return ReadText(m_path); }
    // Messages only (the part after "source(line): " or the stamp), in order.
    std::vector<std::string> Messages() const;
    size_t Count(const std::string& message) const;

private:
    std::string m_path;
    CVEKLogfile m_log;
};

// Payload of a given size whose bytes depend on seed (not compressible).
std::vector<uint8_t> Payload(uint32_t size, uint32_t seed);

using Sel = CVEKBlobDB::SSelector;

// The decoded header of a database file on disk.
SDbHeader DiskHeader(const std::string& path);

// Counts the mutating I/O operations fn performs (writes, truncates,
// renames, deletes, creations, access-rights changes) through the
// environment it is given, which lets all through.
uint64_t CountMutations(const std::function<void(IEnv&)>& fn);
// The same for the operations fn performs through env, an environment an
// object was already given (its earlier counts are cleared).
uint64_t CountMutations(CFaultEnv& env, const std::function<void()>& fn);

// ---- Databases built through the engine itself.

// Selector and payload of the i-th record of BuildDb (small, not compressible).
Sel BuiltSel(uint32_t i);
std::vector<uint8_t> BuiltPayload(uint32_t i);

// Creates a database at path holding records 0 .. count-1 (BuiltSel,
// BuiltPayload), written one by one with Set, and closes it. 2000 records
// fill one index page, so count > 2000 spreads them over several pages.
void BuildDb(const std::string& path, uint32_t count, uint32_t flags = 0);

// The path of a database built by BuildDb(count) once per test process and
// shared by every test that asks for it; copy it before changing it.
const std::string& SharedDb(uint32_t count);

// Every record 0 .. count-1 reads back through db with its exact payload.
::testing::AssertionResult RecordsReadBack(CVEKBlobDB& db, uint32_t count);
// Whether check (the read-only verification) calls the database at path ok;
// otherwise the failure names the verdict and the findings.
::testing::AssertionResult ChecksOk(const std::string& path);

// Overwrites bytes of the file at path from pos on (lengthening it if need be).
void PatchBytes(const std::string& path, uint64_t pos, const std::vector<uint8_t>& bytes);

// Writes h as the header of the file at path, with a matching checksum.
void WriteDiskHeader(const std::string& path, const SDbHeader& h);

// Counts the I/O operations of the kinds in mask that fn performs through
// the environment it is given.
uint64_t CountOps(unsigned mask, const std::function<void(IEnv&)>& fn);
uint64_t CountOps(CFaultEnv& env, unsigned mask, const std::function<void()>& fn);

// ---- The database file as it lies on disk, read without the engine.

// Every index entry of every page, page by page: slot s (1..2000) of page p
// is element p * 2000 + s - 1.
std::vector<SIndexEntry> DiskEntries(const std::string& path);

// The 23-byte record header at offset.
SRecordHeader DiskRecord(const std::string& path, uint64_t offset);

// True when the stored header checksum matches the 98 header bytes.
bool DiskHeaderChecksumOk(const std::string& path);

// ---- Stops and failures during structural changes (page append, resize).

// An engine operation; a support-layer exception it raises counts as its code.
using DbOperation = std::function<uint32_t(CVEKBlobDB&)>;
uint32_t RunOp(const DbOperation& op, CVEKBlobDB& db);

// The bytes that carry a database's content, placed by the header found in
// the file: header and checksum, the data area up to DataNext, and the index
// tag with all pages. Everything else in the file has no meaning.
std::vector<uint8_t> LiveBytes(const std::string& path);
// Equal live bytes; on a difference, says where. With ignoreGets the read
// counter (and so the checksum) may differ: reading records changes it.
::testing::AssertionResult SameLiveBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                                         bool ignoreGets = false);

// The process stops after n mutating operations (counted from the
// construction or the last StopAfter). With torn, a write that is the first
// one lost still lands with its first half, as a real stop in the middle of
// a write can leave it.
class CStopEnv : public CFaultEnv {
public:
    CStopEnv(uint64_t n, bool torn) : m_torn(torn) { StopAfter(n); }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override;

private:
    bool m_torn;
};

// The nth write stores only its first half; writing the rest fails with err
// (a disk that fills up in the middle of a write).
class CShortWriteEnv : public CFaultEnv {
public:
    CShortWriteEnv(uint64_t n, int err) : m_at(n), m_err(err) {}
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override;
    bool Hit() const { return m_hit; }
    // Cuts the nth write from now on short (0: none).
    void Arm(uint64_t n)
    {
        m_at = n;
        m_writes = 0;
        m_failNext = false;
    }

private:
    uint64_t m_at;
    int m_err;
    uint64_t m_writes = 0;
    bool m_failNext = false;
    bool m_hit = false;
};

// Runs op on a copy of the database fixture (records 0 .. records-1 of
// BuildDb) once for every point at which the process can stop, the engine
// object being destroyed while stopped. A writable Open must then recover a
// database whose live bytes equal those before op or those after it, with
// no journal left, every record readable, and op repeatable.
void ExpectEveryStopRecovers(const std::string& fixture, uint32_t records, const DbOperation& op, bool torn);

enum class EFailure {
    Error,     // one create, write, truncate or delete fails with EIO
    ShortWrite // one write lands half, then the disk is full
};
// Runs op on a copy of fixture once for every operation that can fail that
// way. op must return the failure's code and leave the file as it was
// (length and live bytes), no journal, the engine's header equal to the
// file's, every record readable, and op must succeed when run again.
void ExpectEveryFailureRollsBack(const std::string& fixture, uint32_t records, const DbOperation& op, EFailure kind);

} // namespace vlx::test
