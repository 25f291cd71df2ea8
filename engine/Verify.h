// Read-only verification of a database file: the self-test's checks without
// its repairs. It never writes a byte anywhere (no journal replay, no
// self-repair, no report file), takes a shared lock for the time it reads,
// and reports a verdict with findings instead of changing anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DbFormat.h"
#include "Env.h"

namespace vlx {

class CShare;

enum class EVerdict : int {
    kOk = 0,
    kDamaged,      // findings say what is wrong
    kInterrupted,  // a journal is pending: a writable open would roll a change back
    kInUse,        // another program holds the file exclusively
    kNotADatabase, // not a database file of ours
    kError,        // an I/O error kept the check from finishing
};

// "ok", "damaged", "interrupted", "in-use", "not-a-database", "error".
const char* VerdictName(EVerdict v);

struct SVerifyOptions {
    // Header, index and journal only; no payload is read, and a record header
    // only where the open reads it too (a selector named twice, an entry
    // across a page of the file cache).
    bool Quick = false;
    // How long to wait for a program that holds the file exclusively.
    double WaitSeconds = 0;
    // The journal to look at; empty: the database's own (name + ".jou").
    std::string JournalPath;
    // Fill SVerifyResult::Indexed (memory grows with the records).
    bool ListRecords = false;
    // Called now and then with units done and the total.
    std::function<void(uint64_t done, uint64_t total)> Progress;
};

struct SIndexedRecord {
    uint16_t Class = 0;
    uint32_t Oid = 0;
    uint32_t Size = 0;
    // Where the entry says the record is and how it is stored.
    uint64_t Offset = 0;
    uint32_t CmprSize = 0;
    uint32_t Alloc = 0;
};

struct SVerifyResult {
    EVerdict Verdict = EVerdict::kOk;
    // Distinct selectors named by the index.
    uint32_t Records = 0;
    // What is wrong; after it, notes of what a live or stopped writer left
    // and the next writable open settles (each ends "settled by the next
    // writable open"), which alone leave the verdict ok.
    std::vector<std::string> Findings;
    // Those selectors with their sizes, in index order (first entry of
    // each), when SVerifyOptions::ListRecords asks for them.
    std::vector<SIndexedRecord> Indexed;
    // False when the index could not be read whole (header, index tag or
    // pages damaged or cut off): Records and Indexed then miss entries.
    bool IndexWhole = true;
};

// A journal as a writable open would take it.
enum class EJournalState {
    kNone,       // no journal
    kIdle,       // nothing pending (also a header cut short): the open deletes it
    kPending,    // a change to roll back: the open writes it back
    kDamaged,    // pending, but a record is damaged: the open fails with 10503
    kUnreadable, // it cannot be opened for reading
};

// Judges the journal at path exactly as the writable open's replay does.
EJournalState JudgeJournal(const std::string& path, IEnv& env = DefaultEnv());
// The engine's one judgement of a record header against its index entry, as
// the self-test, the check and the rebuild make it: true when raw (the 23
// bytes at e.Offset) describes the record e names, with e's space and sizes.
bool RecordHeaderAgrees(const SIndexedRecord& e, const uint8_t* raw);

// Verifies the database file at path through env.
SVerifyResult VerifyDatabase(const std::string& path, const SVerifyOptions& options, IEnv& env = DefaultEnv());

// Takes a shared lock on fd, waiting up to waitSeconds for an exclusive
// holder to let go. 0 or -errno (-EWOULDBLOCK when still held).
int LockSharedWaiting(IEnv& env, int fd, double waitSeconds);

// A database file held for reading without an engine handle, for readers
// that look at its bytes (the check, a copy's snapshot): the file held
// shared, so that a program holding it exclusively keeps it, and a read turn
// among the handles that share it, so that none of them changes it until
// Release. What is read meanwhile is one committed state of the database
// (or what a killed writer left, as an open would find it). The turn's
// meeting file beside the database is made when missing and removed again
// when this one made it and is the last to leave.
class CFileReadTurn {
public:
    explicit CFileReadTurn(IEnv& env = DefaultEnv());
    ~CFileReadTurn();
    CFileReadTurn(const CFileReadTurn&) = delete;
    CFileReadTurn& operator=(const CFileReadTurn&) = delete;

    // Opens path for reading and takes the turn. An exclusive holder is
    // waited for up to waitSeconds; the turn, as long as an engine handle
    // waits for one (waitSeconds, and at least CVEKBlobDB::kTurnWait).
    // 0; -EWOULDBLOCK when the file or the turn stayed taken; -errno.
    int Take(const std::string& path, double waitSeconds);
    // The file's descriptor while held (-1 otherwise), through env.
    int Fd() const { return m_fd; }
    // Why the last Take answered -EWOULDBLOCK when the meeting file, not a
    // holder, kept the turn ("" otherwise).
    const std::string& Refusal() const { return m_refusal; }
    // Ends the turn, lets go of the file and closes the descriptor.
    void Release();

private:
    IEnv& m_env;
    std::unique_ptr<CShare> m_share;
    int m_turnFd = -1;
    int m_fd = -1;
    std::string m_refusal;
};

} // namespace vlx
