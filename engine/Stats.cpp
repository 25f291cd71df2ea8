// Statistics of the open database and the mark of an optimized file.
#include <cstring>
#include <ctime>
#include <exception>
#include <zlib.h>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"
#include "Share.h"
#include "TempRegistry.h"
#include "TurnLock.h"
#include "Turn.h"

namespace vlx {

CResult CVEKBlobDB::GetStats(SStats& stats)
{
    // Within the turn: a rebuild of another thread closes and reopens the
    // file, and its state is only settled for those who wait for it.
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    if (!File.IsOpen())
        return kErrNotOpen;
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        SStats s;
        s.Version = Header.Version;
        s.FileSize = static_cast<int64_t>(File.GetFileSize());
        s.Flags = Header.Flags;
        s.Allocs = Header.Allocs;
        s.Removes = Header.Removes;
        s.ReAllocs = Header.ReAllocs;
        s.Sets = Header.Sets;
        s.Gets = Header.Gets + PendingGets->Total();
        s.ChangesAtOptimize = Header.ChangesAtOptimize;
        s.LastOptimized = Header.LastOptimized;
        stats = s;
        return kOk;
    });
    return result;
}

int64_t CVEKBlobDB::GetFileSize()
{
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        VRAISE(turn.Result);
    if (Unusable)
        VRAISE(kErrUnusable);
    return static_cast<int64_t>(File.GetFileSize());
}

void CVEKBlobDB::MarkOptimized()
{
    if (OpenedInOtherProcess())
        VRAISE(kErrOtherProcess);
    if (!File.IsOpen() || File.IsReadOnly())
        return;
    CTurn turn(*this, kTurnWrite);
    if (turn.Result != kOk)
        VRAISE(turn.Result);
    if (Unusable || !File.IsOpen())
        return;
    Header.ChangesAtOptimize = Header.Removes + Header.ReAllocs;
    Header.LastOptimized = static_cast<uint32_t>(std::time(nullptr));
    WriteHeader(Header);
}

} // namespace vlx
