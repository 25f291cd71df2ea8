// The internal-mode test commands: Create DB and Test DB on the scratch
// database, and X Test, the direct walk over a file's record headers.
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <vector>

#include "Format.h"
#include "Verify.h"
#include "ToolTexts.h"
#include "ZUTools.h"

namespace vlx {

using namespace texts;

namespace {

// Work buffer of OnCreateDb, whose records are 2 to 4095 bytes long.
constexpr uint32_t kCreateBuffer = 8192;
// Work buffer of OnTestDb. Its largest records are 4096 bytes (rand % 4095 + 2), which fills the
// buffer exactly, so a larger size range needs a larger buffer.
constexpr uint32_t kTestBuffer = 4096;
// Larger than 32 bits can hold, hence the 64-bit type. OnCreateDb compares the file size with it
// after each 1000 records, so a file can pass the limit by up to that many records.
constexpr int64_t kCreateSizeLimit = 5000000000LL;

// A test record of n bytes: 'F', then 'M's, then 'X' (bytes 4..n-2 keep
// whatever the buffer held).
void BuildRecord(uint8_t* buf, uint32_t n)
{
    // Four bytes are set whatever n is, so the buffer needs at least four even for a shorter
    // record, and n must be at least 1. The end mark is written last and wins over an 'M': n = 2
    // gives "FX", n = 3 gives "FMX".
    std::memset(buf, 'M', 4);
    buf[0] = 'F';
    buf[n - 1] = 'X';
}

bool ValidRecord(const uint8_t* buf, uint32_t size)
{
    // The size test comes first because size - 1 would wrap round for 0. A record of one byte
    // never passes, as its only byte cannot be both marks; the shortest valid one is "FX".
    return size >= 1 && buf[0] == 'F' && buf[size - 1] == 'X';
}

uint32_t RandomOid(uint32_t n)
{
    // Gives 1 to n, as the test OIDs start at 1. n must not be 0, which would divide by zero;
    // callers check for an empty class before they draw.
    return static_cast<uint32_t>(std::rand()) % n + 1;
}

// Leaves the phases of Test DB when a cancel request is seen.
struct SCancelled {};

} // namespace

// Runs before the engine touches the scratch database, whose name lies in a folder that others may
// share. With create set it makes or opens the file, otherwise it only checks it. A failure with a
// reason in refusal stops the command.
uint32_t CZUTools::ClaimScratch(const std::string& path, bool create)
{
    SFileRefusal refusal;
    int r;
    if (create) {
        // Once a file of ours holds the name, a sticky temp folder keeps it
        // ours until the engine has opened it.
        r = OpenOwnFile(path, O_RDWR, false, &refusal);
        // The descriptor is not needed further: what counts is that the file now exists under the
        // name, and the engine opens it by path.
        if (r >= 0)
            ::close(r);
    } else {
        r = CheckOwnFile(path, &refusal);
    }
    // Any other failure is the engine's to report, as it always was.
    if (r < 0 && !refusal.why.empty())
        return Refuse(path, refusal);
    return kOk;
}

// Reports a result: a pane line through AppendError and a tool-log entry when
// it failed. Keeps the first failure for the caller.
void CZUTools::Report(uint32_t code, int line, uint32_t& first)
{
    // Called for success too, so the pane gets its line for each step. Only failures reach the log
    // and first, and a later failure never replaces an earlier one there.
    AppendError(code);
    if (code != kOk) {
        LogCodeText(code, "", line);
        if (first == kOk)
            first = code;
    }
}

// Creates a database and fills class 1 with OIDs 1 to records, each with random size and marked
// bytes that OnTestDb can check later. An empty dbPath means the scratch database. Returns the
// first failure, unless a cancel or an exception sets the result.
uint32_t CZUTools::OnCreateDb(uint32_t records, const std::string& dbPath)
{
    BeginCommand();
    uint32_t first = kOk;
    try {
        const std::string path = dbPath.empty() ? ScratchPath() : dbPath;
        // Only the scratch path is claimed; a path given by the caller goes to the engine as it
        // is.
        if (dbPath.empty()) {
            if (const uint32_t refused = ClaimScratch(path, true); refused != kOk)
                return refused;
        }
        CVEKBlobDB db(Env());
        db.SetSyncLevel(SyncLevel());
        db.SetLockWait(m_lockWait);
        db.SetLogFile(&m_log);
        const uint32_t created = db.Create(path, 0);
        Report(created, __LINE__, first);
        // With m_stopAtOpenFailure the command ends here and leaves code and path in m_failure.
        // Without it the command runs on to its closing lines, and the check of created below
        // keeps it from adding records.
        if (created != kOk && m_stopAtOpenFailure) {
            m_failure.code = created;
            m_failure.file = path;
            return created;
        }
        AppendLog(kDbCreated);
        AppendLog(kAddingInitial);
        std::vector<uint8_t> buffer(kCreateBuffer, 0);
        std::memset(buffer.data(), 'M', 4);
        m_ui.SetProgressRange(0, records);
        if (created == kOk) {
            uint32_t i = 1;
            for (; i <= records; ++i) {
                // Sizes run from 2 to 4095: a remainder of 0 gives 2, one of 4093 gives 4095. The
                // lower bound leaves room for both marks.
                const uint32_t size = static_cast<uint32_t>(std::rand()) % 4094 + 2;
                BuildRecord(buffer.data(), size);
                Report(db.Set(CVEKBlobDB::SSelector(1, i), buffer.data(), size, 10), __LINE__, first);
                // The costly checks are made once per 1000 records. A cancel request is therefore
                // noticed only at these points, and with fewer than 1000 records the loop always
                // runs to its end.
                if (i % 1000 == 0) {
                    m_ui.SetProgressPos(i);
                    if (db.GetFileSize() > kCreateSizeLimit)
                        break;
                    m_ui.PumpMessages();
                    if (m_cancel)
                        break;
                }
            }
            m_ui.SetProgressPos(i);
        }
        // The records written so far stay; the database is closed as usual.
        if (m_cancel)
            first = Cancelled();
        AppendLog(kInitialAdded);
        const uint32_t closed = db.Close();
        AppendError(closed);
        AppendLog(kDbClosed);
        // A failed close becomes the result only if nothing went wrong before it, since the
        // earlier failure is the likelier cause.
        if (closed != kOk) {
            LogCodeText(closed, "", __LINE__);
            if (first == kOk)
                first = closed;
        }
        m_ui.Beep();
    } catch (const CZUException& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        // An exception replaces whatever first held, because it ended the command. CZUException
        // brings its own code; the handlers below have none and use fixed ones.
        first = e.GetCode();
    } catch (const std::exception& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        first = kErrFramework;
    } catch (...) {
        m_ui.ShowMessage(kInternalError, EMsgIcon::None);
        first = kErrOther;
    }
    return first;
}

// Sizes, reads and checks one record of class 1 in Test DB.
void CZUTools::ReadAndCheck(CVEKBlobDB& db, uint32_t oid, uint8_t* buffer, uint32_t& first)
{
    const CVEKBlobDB::SSelector sel(1, oid);
    // Starts at 0, a size that ValidRecord rejects, so a record without a known size is never
    // taken for a good one.
    uint32_t size = 0;
    uint32_t r = db.GetSize(sel, size);
    Report(r, __LINE__, first);
    if (size > kTestBuffer) {
        // Never read past the work buffer: a record this large was not
        // written by the test commands.
        Report(kErrOther, __LINE__, first);
        return;
    }
    r = db.Get(sel, buffer);
    Report(r, __LINE__, first);
    if (!ValidRecord(buffer, size)) {
        // Written out instead of going through Report, because the log entry here is the text
        // about the buffer and not the text of a code.
        AppendError(kErrOther);
        m_log.AddError(std::string(kBufferInvalid), __LINE__, kSource);
        if (first == kOk)
            first = kErrOther;
    }
}

// Runs the phases in a fixed order on one open database: read all in OID order, read all in file
// order, read at random, add, update, add small records, remove about one in fifty. Failures of
// single records are reported and the run goes on; the first one is returned. The records must
// carry the marks of BuildRecord, or each read counts as a failure.
uint32_t CZUTools::OnTestDb(const std::string& dbPath)
{
    BeginCommand();
    uint32_t first = kOk;
    try {
        const std::string path = dbPath.empty() ? ScratchPath() : dbPath;
        if (dbPath.empty()) {
            if (const uint32_t refused = ClaimScratch(path, false); refused != kOk)
                return refused;
        }
        CVEKBlobDB db(Env());
        db.SetSyncLevel(SyncLevel());
        db.SetLockWait(m_lockWait);
        db.SetLogFile(&m_log);
        const uint32_t opened = db.Open(path, false);
        Report(opened, __LINE__, first);
        // An open can report an error and still leave the database open. The test then goes on
        // with it, and only a database that is not open ends the command here.
        if (opened != kOk && m_stopAtOpenFailure && !db.IsOpen()) {
            m_failure.code = opened;
            m_failure.file = path;
            return opened;
        }
        if (opened == kOk)
            PrintStats(db);
        std::vector<uint8_t> buffer(kTestBuffer, 0);
        TVZUOID oids;
        bool cancelled = false;
        // Throwing leaves the nested loops and the lambdas in one go. The inner try catches it, so
        // the database is still closed in the ordinary way below.
        const auto step = [&] {
            if (m_cancel)
                throw SCancelled {};
        };
        try {
            // Physical read (OID order), then optimized sequential read (file order).
            for (const bool sequential : {false, true}) {
                (void)db.GetOids(1, oids, sequential);
                m_ui.SetProgressRange(0, static_cast<uint32_t>(oids.size()));
                m_ui.SetProgressPos(0);
                AppendLog(Format(sequential ? kSequentialRead : kPhysicalRead, oids.size()));
                // A cancel request is looked for before each record, while the progress display
                // moves only on each thousandth, beginning with the first.
                for (size_t k = 0; k < oids.size(); ++k) {
                    step();
                    ReadAndCheck(db, oids[k], buffer.data(), first);
                    if (k % 1000 == 0)
                        m_ui.SetProgressPos(static_cast<uint32_t>(k));
                }
                AppendLog(kFinished);
            }
            // This is the number of records, not the highest OID. Draws from 1 to listed can miss
            // when OIDs have gaps: with OIDs 1, 2 and 5 the draws are 1 to 3, and 3 has no record.
            // That is why each draw is followed by HasRecord.
            const uint32_t listed = static_cast<uint32_t>(oids.size());

            // Random read. An empty class leaves nothing to draw from.
            m_ui.SetProgressRange(0, 10000);
            m_ui.SetProgressPos(0);
            AppendLog(Format(kRandomRead, 10000));
            // All 10000 rounds count, whether the draw hits a record or not. The test of listed
            // keeps RandomOid from dividing by zero.
            for (uint32_t i = 1; listed > 0 && i <= 10000; ++i) {
                step();
                const uint32_t oid = RandomOid(listed);
                if (db.HasRecord(CVEKBlobDB::SSelector(1, oid))) {
                    ReadAndCheck(db, oid, buffer.data(), first);
                    if (i % 1000 == 0)
                        m_ui.SetProgressPos(i);
                }
            }
            AppendLog(kFinished);

            // Refills the shared oids list and takes its last entry, which is the highest only
            // because the list is asked for in OID order. An empty class gives 0, so that adding
            // starts at OID 1.
            auto highest = [&]() {
                (void)db.GetOids(1, oids, false);
                return oids.empty() ? 0u : oids.back();
            };
            // Adds count records with the OIDs after base and sizes from 2 to sizeMod + 1. The
            // base must be the highest OID in use, or Set would meet existing records. sizeMod
            // must not exceed kTestBuffer - 1: 4095 gives at most 4096 bytes.
            auto addRecords = [&](const char* countText, uint32_t count, uint32_t base, uint32_t sizeMod) {
                AppendLog(Format(countText, count));
                m_ui.SetProgressRange(0, count);
                m_ui.SetProgressPos(0);
                for (uint32_t j = 1; j <= count; ++j) {
                    step();
                    const uint32_t size = static_cast<uint32_t>(std::rand()) % sizeMod + 2;
                    BuildRecord(buffer.data(), size);
                    Report(db.Set(CVEKBlobDB::SSelector(1, base + j), buffer.data(), size, 10), __LINE__, first);
                    if (j % 1000 == 0)
                        m_ui.SetProgressPos(j);
                }
                AppendLog(kFinished);
            };

            AppendLog(kAddingNew);
            uint32_t top = highest();
            AppendLog(Format(kHighestOid, top));
            // Adds 1000 to 4999 records. With top at 3000 and a count of 1500 the new OIDs are
            // 3001 to 4500.
            addRecords(kAddingCount, static_cast<uint32_t>(std::rand()) % 4000 + 1000, top, 4095);

            AppendLog(kUpdating);
            (void)db.GetOids(1, oids, false);
            const uint32_t n = static_cast<uint32_t>(oids.size());
            const uint32_t updates = static_cast<uint32_t>(std::rand()) % 4000 + 1000;
            AppendLog(Format(kUpdatingCount, updates));
            m_ui.SetProgressRange(0, updates);
            m_ui.SetProgressPos(0);
            // j counts the updates made and attempts the draws. The cap on draws ends the loop
            // when gaps make hits rare: for 1000 updates it gives up after 2001 draws. An empty
            // class skips the loop.
            for (uint32_t j = 1, attempts = 0; n > 0 && attempts <= 2 * updates && j <= updates; ++attempts) {
                step();
                const uint32_t oid = RandomOid(n);
                if (db.HasRecord(CVEKBlobDB::SSelector(1, oid))) {
                    ++j;
                    // The old content is checked before it is overwritten, so this phase also
                    // tests what the earlier ones wrote. It must come before BuildRecord, as both
                    // use the same buffer.
                    ReadAndCheck(db, oid, buffer.data(), first);
                    const uint32_t size = static_cast<uint32_t>(std::rand()) % 4095 + 2;
                    BuildRecord(buffer.data(), size);
                    Report(db.Set(CVEKBlobDB::SSelector(1, oid), buffer.data(), size, 10), __LINE__, first);
                    if (j % 1000 == 0)
                        m_ui.SetProgressPos(j);
                }
            }
            AppendLog(kFinished);

            AppendLog(kAddingSmall);
            // Asked again because the phase before last added records above the old top.
            top = highest();
            AppendLog(Format(kHighestOid, top));
            // Adds 2000 to 5999 records of 2 to 129 bytes, so that the file also holds many short
            // ones.
            addRecords(kAddingSmallCount, static_cast<uint32_t>(std::rand()) % 4000 + 2000, top, 128);

            (void)db.GetOids(1, oids, false);
            const uint32_t listedNow = static_cast<uint32_t>(oids.size());
            // Whole division: 5025 records give 100 removals, and fewer than 50 give none, which
            // skips the loop.
            const uint32_t removals = listedNow / 50;
            AppendLog(Format(kRemoving, removals));
            m_ui.SetProgressRange(0, removals);
            m_ui.SetProgressPos(0);
            if (removals >= 1) {
                // j is one more than the number of records removed, so the loop ends once it
                // exceeds removals.
                uint32_t j = 1, attempts = 0;
                for (;;) {
                    step();
                    // Removed OIDs stay in the range that is drawn from and HasRecord turns them
                    // down, so the number of draws is capped at twice the removals.
                    if (++attempts > 2 * removals)
                        break;
                    const uint32_t oid = RandomOid(listedNow);
                    if (db.HasRecord(CVEKBlobDB::SSelector(1, oid))) {
                        Report(db.Remove(CVEKBlobDB::SSelector(1, oid)), __LINE__, first);
                        ++j;
                    }
                    if (j % 1000 == 0)
                        m_ui.SetProgressPos(j);
                    if (j > removals)
                        break;
                }
            }
            AppendLog(kFinished);
        } catch (const SCancelled&) {
            cancelled = true;
        }
        if (cancelled)
            first = Cancelled();

        const uint32_t closed = db.Close();
        AppendLog(kDbClosed);
        if (closed != kOk) {
            LogCodeText(closed, "", __LINE__);
            if (first == kOk)
                first = closed;
        }
        m_ui.Beep();
    } catch (const CZUException& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        first = e.GetCode();
    } catch (const std::exception& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        first = kErrFramework;
    } catch (...) {
        m_ui.ShowMessage(kInternalError, EMsgIcon::None);
        first = kErrOther;
    }
    return first;
}

namespace {

// The places of the records that the index of a file with a sound header
// names, in file order; none when the index cannot be read. Records of no
// bytes are left out: nothing of them is read behind their place.
std::vector<uint64_t> NamedPlaces(CZUFile& file, const SDbHeader& head)
{
    std::vector<uint64_t> places;
    const uint64_t size = file.GetFileSize();
    std::vector<uint8_t> page(kPageSize);
    for (uint32_t p = 0; p < head.Pages; ++p) {
        const uint64_t at = PagePos(head.IndexOfs, p);
        if (at > size || size - at < kPageSize || file.ReadAt(at, page.data(), kPageSize) != kPageSize ||
            std::memcmp(page.data(), kPageTag, 4) != 0)
            return {};
        for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot) {
            SIndexEntry e;
            e.Decode(page.data() + slot * kEntrySize);
            if (!e.IsFree() && (e.Size != 0 || e.CmprSize != 0))
                places.push_back(e.Offset);
        }
    }
    std::sort(places.begin(), places.end());
    return places;
}

} // namespace

uint32_t CZUTools::OnXTest()
{
    BeginCommand();
    const std::string path = SelectDatabase(false);
    if (path.empty())
        return kOk;
    try {
        // The walk reads the file as it stands: in a read turn, so that a
        // writer of another program never changes it half-way through the
        // walk. A file that cannot be had at all is left to the open below
        // to report.
        CFileReadTurn turn(Env());
        const int taken = turn.Take(path, 0);
        if (taken == -EWOULDBLOCK) {
            ShowFailure(ErrorText(kErrInUse), kErrInUse, path, std::string());
            return kErrInUse;
        }
        // A FIFO, device or socket is no database, and reading one could
        // wait forever.
        if (taken == -kNotRegularFile) {
            ShowFailure(ErrorText(kErrBadId), kErrBadId, path, std::string());
            return kErrBadId;
        }
        CZUFile file(Env());
        file.Open(path, true, false);
        uint8_t header[kHeaderSize + kChecksumSize];
        file.BeginCheckSum();
        const uint32_t headerRead = file.Read(header, kHeaderSize);
        const uint32_t sum = file.EndCheckSum();
        const bool headerWhole = headerRead == kHeaderSize && file.Read(header + kHeaderSize, kChecksumSize) == kChecksumSize;
        file.Seek(kFirstRecordOfs, SeekBegin);
        uint64_t position = file.GetFilePosition();
        std::map<CVEKBlobDB::SSelector, uint64_t> records;
        std::vector<uint64_t> freeRecords;
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t walked = 0;
        SDbHeader head;
        head.Decode(header);
        const bool headerSound = headerWhole && head.HasValidId() && sum == StoredHeaderChecksum(header);
        const std::vector<uint64_t> named = headerSound ? NamedPlaces(file, head) : std::vector<uint64_t>();
        // Whether the walk reached the end of the data area the header names:
        // a walk that stops short of it counts only part of the records.
        bool reachedEnd = position == head.DataNext;
        // Where the walk met a record header whose Alloc cannot be true: it
        // stops there instead of counting on from a place inside a record.
        bool allocDamaged = false;
        while (position + kRecordHeaderSize <= file.GetFileSize()) {
            if ((++walked & 4095) == 0 && m_cancel) {
                file.Close();
                return Cancelled();
            }
            uint8_t raw[kRecordHeaderSize];
            if (file.Read(raw, kRecordHeaderSize) != kRecordHeaderSize)
                break;
            if (std::memcmp(raw, kIndexTag, 4) == 0)
                break;
            SRecordHeader h;
            h.Decode(raw);
            if (h.Magic != kRecordMagic)
                break;
            if (h.Used != 0)
                records.emplace(CVEKBlobDB::SSelector(h.Class, h.Oid), position);
            else
                freeRecords.push_back(position);
            // A record in use stores no more bytes than its space holds (a
            // header whose Alloc equals its Size and whose CmprSize alone is
            // larger was written so by old versions: its space is right);
            // and no record the index names lies inside another's space.
            const uint64_t next = position + kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
            const auto inside = std::upper_bound(named.begin(), named.end(), position);
            if ((h.Used != 0 && h.CmprSize > h.Alloc && h.Alloc != h.Size) ||
                (inside != named.end() && *inside < next)) {
                allocDamaged = true;
                break;
            }
            file.Seek(h.Alloc, SeekCurrent);
            position += kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
            reachedEnd = reachedEnd || position == head.DataNext;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        m_ui.ShowMessage(Format(kXTestResult, records.size(), freeRecords.size(), static_cast<int64_t>(ms)),
                         EMsgIcon::None);
        file.Close();
        // The counts stand as walked; what they cannot be trusted for is
        // said after them.
        if (!headerWhole || (!head.HasValidId() && records.empty() && freeRecords.empty())) {
            ShowFailure(ErrorText(kErrBadId), kErrBadId, path, std::string());
            return kErrBadId;
        }
        if (!headerSound) {
            m_failure.detail = Format(kXTestHeader, path);
            ShowFailure(ErrorText(kErrChecksum), kErrChecksum, path, std::string());
            return kErrChecksum;
        }
        if (!reachedEnd || allocDamaged) {
            m_failure.detail = Format(kXTestBroken, path, position, head.DataNext);
            ShowFailure(ErrorText(kErrCorrupted), kErrCorrupted, path, std::string());
            return kErrCorrupted;
        }
        return kOk;
    } catch (const CZUException& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        return e.GetCode();
    } catch (const std::exception& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        return kErrFramework;
    }
}

} // namespace vlx
