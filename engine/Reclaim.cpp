/*
 * Sets a file's actual size against the smallest layout its records could have, using pure
 * arithmetic fed either by a quick check of a file on disk or by an open database's own totals;
 * both feeds fill their outputs only on success.
 */
#include "Reclaim.h"

#include "DbFormat.h"
#include "VEKBlobDB.h"
#include "Verify.h"

namespace vlx {

uint64_t DenseFileSize(uint64_t entries, uint64_t storedBytes)
{
    // Rounds up, so a partly filled page counts whole: kEntriesPerPage + 1 entries need 2 pages, 0
    // entries need none.
    const uint64_t pages = (entries + kEntriesPerPage - 1) / kEntriesPerPage;
    return kFirstRecordOfs + entries * kRecordHeaderSize + storedBytes + 4 + pages * kPageSize;
}

uint64_t ReclaimableBytes(uint64_t fileSize, uint64_t entries, uint64_t storedBytes)
{
    const uint64_t dense = DenseFileSize(entries, storedBytes);
    // Compared before subtracting, because the unsigned difference would wrap to a huge gain.
    return fileSize > dense ? fileSize - dense : 0;
}

bool IndexedStoredSizes(const std::string& path, IEnv& env, double waitSeconds, uint64_t& entries,
                        uint64_t& storedBytes)
{
    SVerifyOptions vo;
    vo.Quick = true;
    vo.ListRecords = true;
    vo.WaitSeconds = waitSeconds;
    const SVerifyResult v = VerifyDatabase(path, vo, env);
    if (v.Verdict != EVerdict::kOk || !v.IndexWhole)
        return false;
    uint64_t stored = 0;
    for (const SIndexedRecord& e : v.Indexed)
        stored += e.CmprSize;
    entries = v.Indexed.size();
    storedBytes = stored;
    return true;
}

CResult EstimateSpace(CVEKBlobDB& db, SSpaceEstimate& out)
{
    CVEKBlobDB::SStats h;
    if (const uint32_t r = db.GetStats(h); r != kOk)
        return r;
    SSpaceEstimate s;
    // A negative size would become enormous in the unsigned cast, so it counts as 0.
    s.FileSize = h.FileSize > 0 ? static_cast<uint64_t>(h.FileSize) : 0;
    if (const uint32_t r = db.GetStoredTotals(s.Records, s.PayloadBytes, s.StoredBytes); r != kOk)
        return r;
    s.Reclaimable = ReclaimableBytes(s.FileSize, s.Records, s.StoredBytes);
    out = s;
    return kOk;
}

} // namespace vlx
