// CCaptureEnv: the environment a database's own file goes through. It passes
// everything on to the database's environment (its base), except while a batch is
// captured: then the writes, cuts and syncs of the database file stay in
// memory (reads see them), files created meanwhile (a structural change's
// journal) are sinks, and renames and deletions are dropped. The captured
// change is then committed through one journal, or discarded, leaving the
// file as it was.
//
// Writes to places the committed database gives no meaning (its free space
// between the end of the data and the index, and past the end of its index)
// are not held: they go to the file itself, gathered into large runs, since
// a stop before the commit leaves them where nothing looks. The bytes they
// replace below the old end of the file are kept, so that a failed batch can
// put the file back exactly.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Env.h"

namespace vlx {

// What a captured batch does to the file: cut it at ZeroFrom (when below
// BaseSize), give it the length Size, then write each extent. The bytes
// written straight to the file are there already.
struct SCapturedChange {
    uint64_t BaseSize = 0;
    uint64_t ZeroFrom = UINT64_MAX;
    uint64_t Size = 0;
    std::map<uint64_t, std::vector<uint8_t>> Extents;
    // Bytes went straight to the file: it must be synced before the change
    // counts, and a change that is dropped must put back Before and cut the
    // file back to BaseSize.
    bool Direct = false;
    // The first failure (-errno) of a write straight to the file; 0: none.
    int DirectError = 0;
    // What the file held, below BaseSize, where bytes went straight to it:
    // by position, up to End, the old bytes (none: all zeros).
    struct SBefore {
        uint64_t End = 0;
        std::vector<uint8_t> Bytes;
    };
    std::map<uint64_t, SBefore> Before;
};

class CCaptureEnv : public CEnvWrapper {
public:
    explicit CCaptureEnv(IEnv& base) : CEnvWrapper(base) {}

    using SChange = SCapturedChange;

    // Starts capturing the file open under path; false when none is.
    // Writes to [slackFrom, slackTo) and from tailFrom on go straight to the
    // file (the defaults: nowhere). From zerosFrom up to slackTo the file is
    // known to hold zeros.
    bool Begin(const std::string& path, uint64_t slackFrom = 0, uint64_t slackTo = 0,
               uint64_t tailFrom = UINT64_MAX, uint64_t zerosFrom = UINT64_MAX);
    bool Capturing() const { return m_fd >= 0; }
    // Ends the capture and hands over what it collected. keep: the bytes
    // still gathered for the file are written out (a failure goes to
    // DirectError); otherwise they are dropped.
    SChange End(bool keep = true);
    // Bytes gathered for the file from which they are written out (small
    // runs go out while the processor's cache still holds them); a write of
    // half that or more goes out at once, and the old bytes are kept in
    // pieces of that half. Tests make it small.
    void SetSpillAt(size_t bytes)
    {
        m_spillAt = bytes;
        m_piece = bytes / 2 > 0 ? bytes / 2 : 1;
    }

    int Open(const std::string& path, int flags, int mode) override;
    int Close(int fd) override;
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override;
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override;
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override;
    int Truncate(int fd, uint64_t length) override;
    int Sync(int fd) override;
    int64_t Size(int fd) override;
    int Rename(const std::string& from, const std::string& to) override;
    int Link(const std::string& from, const std::string& to) override;
    int Unlink(const std::string& path) override;
    int Chmod(const std::string& path, uint32_t mode) override;
    int FChmod(int fd, uint32_t mode) override;
    int FChown(int fd, uint32_t uid, uint32_t gid) override;
    int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) override;
    int SyncFolder(const std::string& folder) override;

private:
    using TRuns = std::map<uint64_t, std::vector<uint8_t>>;
    // Joins stretches that lie close together.
    void Join();
    // Lays n bytes at pos into runs; pooled: new runs take their room from
    // m_pool.
    void Put(TRuns& runs, uint64_t pos, const uint8_t* p, size_t n, bool pooled);
    std::vector<uint8_t> Fresh(size_t n, bool pooled);
    // Where the stretch from pos on that goes one way (straight to the file,
    // or held) ends, and which way.
    uint64_t StretchEnd(uint64_t pos, bool& direct) const;
    int PutDirect(uint64_t pos, const uint8_t* p, size_t n);
    int KeepBefore(uint64_t pos, uint64_t end);
    int WriteOut(uint64_t pos, const uint8_t* p, size_t n);
    int Spill();
    // Fills out with [pos, end) from the kept old bytes when nothing was
    // written out there; false when they do not cover it.
    bool FromBefore(uint8_t* out, uint64_t pos, uint64_t end) const;
    static bool Covered(const TRuns& runs, uint8_t* out, uint64_t pos, uint64_t end);
    static void Overlay(const TRuns& runs, uint8_t* out, uint64_t pos, uint64_t end);
    static void Trim(TRuns& runs, uint64_t length);

    std::map<int, std::string> m_paths; // the files opened through this environment
    std::set<int> m_sinks;
    int m_fd = -1;
    SChange m_change;
    // The places that go straight to the file, while m_direct holds.
    bool m_direct = false;
    uint64_t m_slackFrom = 0, m_slackTo = 0, m_tailFrom = UINT64_MAX, m_zerosFrom = UINT64_MAX;
    // Bytes gathered for the file, and about how many.
    TRuns m_pending;
    size_t m_pendingBytes = 0;
    // Stretches below BaseSize written out (start -> end).
    std::map<uint64_t, uint64_t> m_written;
    // The length of the file itself: past it, and past BaseSize, it holds
    // nothing the batch did not write.
    uint64_t m_fileEnd = 0;
    std::vector<std::vector<uint8_t>> m_pool; // room of runs written out
    size_t m_spillAt = 2u << 20;
    size_t m_piece = 1u << 20;
};

} // namespace vlx
