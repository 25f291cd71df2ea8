// The database's content independent of its layout: every record read in
// selector order, and the SHA-256 over it that `zutools-cli digest` prints
// and the library's DB::Digest returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "VEKBlobDB.h"

namespace vlx {

// Hands every record of db in selector order to fn(selector, payload, size)
// (the payload valid during the call only). Records are read through large
// blocks where they lie in that order; after a record that cannot be read
// (its entry finds no intact record) the rest is read one at a time, and
// every such record goes to skipped instead of fn, without stopping the
// walk. kOk; kErrCancelled when fn returned false; the code of another
// failure (a file error), which ends the walk.
uint32_t ReadEachReadable(CVEKBlobDB& db,
                          const std::function<bool(const CVEKBlobDB::SSelector&, const uint8_t*, uint32_t)>& fn,
                          const std::function<void(const CVEKBlobDB::SSelector&)>& skipped);

struct SContentDigest {
    // 64 lowercase hex digits.
    std::string Hex;
    // The records that went into it.
    uint64_t Records = 0;
    // The records that could not be read and are not in it.
    std::vector<CVEKBlobDB::SSelector> Skipped;
};

// The SHA-256 over class (2 bytes), OID (4), size (4, little-endian) and
// payload of every record of db that can be read, in selector order.
// progress (may be empty) is called after each record with the records
// handed over (read or skipped) so far. kOk, or the failure that ended the
// walk (out is then incomplete).
uint32_t DigestContent(CVEKBlobDB& db, SContentDigest& out,
                       const std::function<void(const CVEKBlobDB::SSelector& sel, bool skipped)>& progress = {});

} // namespace vlx
