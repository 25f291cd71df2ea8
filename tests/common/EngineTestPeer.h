// The one way tests reach CVEKBlobDB's inner state and steps, which the
// engine keeps private: TestPeer::GetHeader(db), TestPeer::Resize(db), ...
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "IndexPages.h"
#include "VEKBlobDB.h"

namespace vlx {

// Stateless static forwarders: a call takes the database by reference and passes straight to a
// member of that database or of the CIndexPages it holds, so tests run the engine's own code and
// not a copy of it. The engine must name this class as a friend, so renaming it or moving it out
// of namespace vlx breaks that access. The readers take a const database, while the steps change
// the one they are given.
class CVEKBlobDBTestPeer {
public:
    using RecordInfo = CVEKBlobDB::RecordInfo;
    using TRecordIndex = CVEKBlobDB::TRecordIndex;
    using SPageSpace = CIndexPages::SPageSpace;

    // The state as it is in memory.
    static const SDbHeader& GetHeader(const CVEKBlobDB& db) { return db.GetHeader(); }
    static const TRecordIndex& GetRecordIndex(const CVEKBlobDB& db) { return db.GetRecordIndex(); }
    // Returned by reference, like the header and the index: copy it before running a step if the
    // test compares before and after.
    static const std::map<uint32_t, SPageSpace>& GetPageSpace(const CVEKBlobDB& db)
    {
        return db.GetIndexPages().GetPageSpace();
    }
    static const std::set<uint32_t>& GetFreePages(const CVEKBlobDB& db) { return db.GetIndexPages().GetFreePages(); }
    static uint32_t GetRepeatedEntries(const CVEKBlobDB& db) { return db.GetRepeatedEntries(); }
    // The pointer comes without a length, so the caller must know the record's size from
    // elsewhere.
    static const uint8_t* GetCachedRecord(const CVEKBlobDB& db, const CVEKBlobDB::SSelector& sel)
    {
        return db.GetCachedRecord(sel);
    }
    static uint32_t GetGrowBy(const CVEKBlobDB& db) { return db.GetGrowBy(); }
    static std::string JournalName(const CVEKBlobDB& db) { return db.JournalName(); }

    // The steps, one at a time.
    static void SetGrowBy(CVEKBlobDB& db, uint32_t g) { db.SetGrowBy(g); }
    // Gives back no result, unlike AllocIndexPage and Resize, so a test has to judge the outcome
    // from the state readers above.
    static void LoadIndex(CVEKBlobDB& db) { db.LoadIndex(); }
    static void UpdatePageSpace(CVEKBlobDB& db, uint32_t page, bool force) { db.UpdatePageSpace(page, force); }
    static CResult AllocIndexPage(CVEKBlobDB& db) { return db.AllocIndexPage(); }
    static CResult Resize(CVEKBlobDB& db) { return db.Resize(); }
    static void Notify(CVEKBlobDB& db, ECBMessage kind, uint32_t a) { db.Notify(kind, a); }
};

namespace test {
using TestPeer = CVEKBlobDBTestPeer;
} // namespace test

} // namespace vlx
