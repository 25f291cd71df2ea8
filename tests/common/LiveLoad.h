// A live database under load: writer and reader processes (fork) share one
// database while the caller's process kills them at random moments and
// starts them again, then checks that nothing acknowledged was lost, that no
// read ever gave bytes that were not written for its selector, and that the
// database checks healthy. The suite's stress test runs it for a few seconds,
// bench/live_soak for minutes.
//
// Every payload says by itself what it is: from 18 bytes on it starts with
// class, OID, version, length and a checksum of the rest, and the rest is
// drawn from those, so any read can be checked without knowing what was
// written; shorter payloads are a pattern of selector and length.
//
// Writer w owns class w + 1 (so each selector has one history) and logs, to
// its own file, each operation before it runs (intent) and once it returned
// (ack or failure). An intent without an outcome is in doubt: the old value
// and the new one are both acceptable, and a batch must be all old or all
// new. A restarted writer settles what its predecessor left in doubt by
// reading the database, logs what it found, and goes on knowing its records
// exactly: each of its own reads must then match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VEKBlobDB.h"

namespace vlx::live {

struct SLiveConfig {
    std::string Dir; // a folder of the caller's; the database and the logs go there
    uint32_t Writers = 3;
    uint32_t Readers = 2;
    double Seconds = 8;
    ESyncLevel Sync = kSyncNormal;
    uint64_t Seed = 1;
    // A child is killed every KillMinMs .. KillMaxMs (0 0: none).
    uint32_t KillMinMs = 50;
    uint32_t KillMaxMs = 400;
    // Writer 0 runs Optimize about this often.
    double OptimizeEverySeconds = 2;
    // OIDs 1 .. OidsPerWriter in each writer's class.
    uint32_t OidsPerWriter = 300;
    // No operation completing anywhere for this long is a hang.
    double HangSeconds = 40;
    // Prints a line of progress now and then (stderr).
    bool Verbose = false;
    // Each child writes the engine's log to Dir/engine-N.log.
    bool EngineLogs = false;
};

enum ELiveOp : int {
    kLiveSet = 0,
    kLiveOverwrite,
    kLiveRemove,
    kLiveWriterGet,
    kLiveBatch,
    kLiveOptimize,
    kLiveReaderGet,
    kLiveListing,
    kLiveReadEach,
    kLiveCheck, // VerifyDatabase, the command line's check, beside the others
    kLiveOpKinds
};
const char* LiveOpName(int kind);

struct SLiveReport {
    uint64_t Ops[kLiveOpKinds] = {};
    uint64_t Kills = 0;
    uint64_t Restarts = 0;
    // Operations found in doubt by a restarted writer, and how many of them
    // had taken effect.
    uint64_t InDoubt = 0;
    uint64_t InDoubtApplied = 0;
    // Operations that answered kErrInUse (no turn within the wait), other
    // failures of writes.
    uint64_t TurnTimeouts = 0;
    uint64_t WriteFailures = 0;
    // Opens and reads of read-only handles refused (kErrInterrupted) while a
    // killed writer's journal waited for the next writer.
    uint64_t Interrupted = 0;
    // Reads whose length changed between GetSize and Get so that the bytes
    // could not be checked (short payloads only).
    uint64_t Unverifiable = 0;
    // Checks that said "interrupted" (a killed writer's structural change
    // waits for a writer to roll it back) or "in-use" (no turn within the
    // wait); every other check must say ok.
    uint64_t ChecksInterrupted = 0;
    uint64_t ChecksInUse = 0;
    double MaxReaderWaitMs = 0; // a read hold or a lone read, from call to return
    double MaxWriterWaitMs = 0; // a Set, Remove, Get or batch of a writer
    double MaxOptimizeMs = 0;
    uint64_t BadReads = 0;
    uint64_t LostRecords = 0;    // acknowledged, then missing or with other bytes
    uint64_t UnexpectedRecords = 0; // present though removed or never written
    uint64_t FinalRecords = 0;
    // An Optimize took what a killed writer left for damage and kept the
    // database as it was beside it (NAME.damaged): a fault, since the run
    // never damages the database.
    bool KeptDamaged = false;
    double Seconds = 0;
    std::vector<std::string> Faults; // every fault, described
    bool Ok() const { return Faults.empty() && BadReads == 0 && LostRecords == 0 && UnexpectedRecords == 0; }
    // The figures, one per line.
    std::string Summary() const;
};

// Runs the load on a new database in config.Dir and checks the outcome.
// Forks; the caller must hold no handle of that database.
SLiveReport RunLive(const SLiveConfig& config);

} // namespace vlx::live
