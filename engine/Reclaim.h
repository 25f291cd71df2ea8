// What a rebuild of a database would give back: the file's size against the
// size of the dense file Optimize would make of the same records. One
// estimate for every caller (the library's statistics, the command line's
// stats and optimize --if-reclaim).
#pragma once

#include <cstdint>
#include <string>

#include "Env.h"
#include "ResultCodes.h"

namespace vlx {

class CVEKBlobDB;

// The size of the dense file for entries records whose stored forms take
// storedBytes: the header, each record behind its header, the index tag and
// the index pages the entries need.
uint64_t DenseFileSize(uint64_t entries, uint64_t storedBytes);
// fileSize less the dense size (0 when the file is no larger).
uint64_t ReclaimableBytes(uint64_t fileSize, uint64_t entries, uint64_t storedBytes);

// The stored sizes as the file's index holds them, read without writing a
// byte (a quick check that lists the records). True when the file is a
// healthy database whose index could be read whole; false otherwise
// (damaged, interrupted, in use, not a database), entries and storedBytes
// then untouched.
bool IndexedStoredSizes(const std::string& path, IEnv& env, double waitSeconds, uint64_t& entries,
                        uint64_t& storedBytes);

struct SSpaceEstimate {
    uint64_t FileSize = 0;
    uint64_t Records = 0;
    uint64_t PayloadBytes = 0; // the records' lengths as stored by the user
    uint64_t StoredBytes = 0;  // their stored (possibly compressed) lengths
    uint64_t Reclaimable = 0;
};

// The estimate for the database open in db, from the stored sizes its index
// in memory holds. kOk or the code of the failing call.
CResult EstimateSpace(CVEKBlobDB& db, SSpaceEstimate& out);

} // namespace vlx
