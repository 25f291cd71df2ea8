// CVEKBlobDB::CTurn: the turn every public operation of the engine takes
// first (Turn.cpp, docs/concurrency.md). An inner header of the engine.
#pragma once

#include "VEKBlobDB.h"

namespace vlx {

class CVEKBlobDB::CTurn {
public:
    // forOpen: the file turn is taken without catching up (Open and Create
    // load everything themselves). An operation that runs inside another
    // of the same handle on this thread (a batch's Set, a rebuild's reopen)
    // is already in its turn and takes none.
    // A write turn of a handle opened for reading is a read turn (the
    // operation refuses the change itself), unless evenReadOnly: a reader
    // that repairs a database it holds alone.
    CTurn(CVEKBlobDB& db, ETurnKind kind, bool forOpen = false, bool evenReadOnly = false);
    // A read turn that takes no file turn when the handle already knows the
    // last committed change, no change is running and the name still stands
    // for its file (Peeking): what the handle holds in memory is then the
    // database as it is, and answers from it stand. Bytes read from the file
    // stand only if PeekHeld confirms that no change began meanwhile;
    // otherwise the operation goes again in a full read turn. When the
    // handle does not know all that, this is a full read turn. Only for
    // operations that call no code of the caller's inside their turn.
    enum EPeek { kPeek };
    CTurn(CVEKBlobDB& db, EPeek);
    ~CTurn() { Release(); }
    CTurn(const CTurn&) = delete;
    CTurn& operator=(const CTurn&) = delete;

    // kOk, or why no turn came (kErrInUse after the wait, a file error).
    uint32_t Result = kOk;

    // A rebuild's write turn: while it reads the old file, it keeps only the
    // other writers out and lets readers in (what it did so far is
    // published first); before it swaps the new file in, it keeps everyone
    // out again. RaiseGate: kOk or kErrInUse when the readers inside did not
    // leave in time.
    void LowerGate();
    uint32_t RaiseGate();

    bool Peeking() const { return Peek; }
    // No change began since the peek turn began (true for any other turn).
    bool PeekHeld() const;

private:
    void Begin(bool forOpen, bool evenReadOnly);
    void LockState();
    void UnlockState();
    void EndFileTurn();
    uint32_t Acquire(bool forOpen);
    void Release();

    CVEKBlobDB& Db;
    ETurnKind Kind;
    bool Nested = false;
    bool Registered = false;
    bool StateHeld = false;
    bool GateDown = false;
    bool Peek = false;
    uint64_t PeekSeq = 0;
    int Fd = -1;
};

} // namespace vlx
