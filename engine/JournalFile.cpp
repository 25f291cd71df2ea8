#include "JournalFile.h"
#include "RecordJudge.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "DbFormat.h"
#include "ResultCodes.h"
#include "ZUException.h"

namespace vlx {

namespace {
constexpr const char* kSrc = "JournalFile";
}

#define JLOG(level, text)                                                                                              \
    do {                                                                                                               \
        if (m_log)                                                                                                     \
            m_log->AddInformal((text), (level), __LINE__, kSrc);                                                       \
    } while (0)
#define JWARN(text)                                                                                                    \
    do {                                                                                                               \
        if (m_log)                                                                                                     \
            m_log->AddWarning((text), 1, __LINE__, kSrc);                                                              \
    } while (0)
#define JERR(text)                                                                                                     \
    do {                                                                                                               \
        if (m_log)                                                                                                     \
            m_log->AddError((text), __LINE__, kSrc);                                                                   \
    } while (0)
#define JRAISE(code) throw CZUException((code), 0, kSrc, __LINE__, true)

CJournalFile::CJournalFile(CVEKLogfile* log, IEnv& env) : m_log(log), m_file(env) {}

CJournalFile::~CJournalFile()
{
    if (m_file.IsOpen()) {
        try {
            Close(false);
        } catch (...) {
        }
    }
}

void CJournalFile::WriteHeader()
{
    uint8_t h[kHeaderSize] = {};
    Put32(h, kMagic);
    Put16(h + 4, 1);
    h[6] = m_pending;
    m_file.Write(h, kHeaderSize);
}

void CJournalFile::Create(const std::string& name, bool durable)
{
    JLOG(4, "Creating journal file");
    // A journal is always new: anything already at its name (a stale file,
    // a link planted in a shared folder) is neither followed nor replaced.
    try {
        m_file.CreateNew(name);
    } catch (...) {
        JLOG(2, "Error");
        throw;
    }
    try {
        m_pending = 0;
        m_gathered.clear();
        WriteHeader();
        if (m_sync && durable) {
            m_file.Flush();
            SyncFolder();
        }
    } catch (...) {
        JLOG(2, "Error");
        m_file.Abort();
        CZUFile::DeleteFile(m_file.Env(), name, false);
        throw;
    }
    JLOG(4, "Done");
}

void CJournalFile::SyncFolder()
{
    CZUFile::SyncFolderOf(m_file.Env(), m_file.GetFileName());
}

namespace {
// Records are gathered up to this many bytes before they are written.
constexpr size_t kGatherMax = 1u << 20;
// Saved bytes from this many on are written directly rather than copied.
constexpr uint32_t kGatherBytesMax = 64u << 10;
} // namespace

void CJournalFile::AppendRecord(uint64_t pos, const uint8_t* bytes, uint32_t n)
{
    uint8_t rh[kRecordHeaderSize] = {};
    Put32(rh, kRecordMagic);
    Put64(rh + 4, pos);
    Put32(rh + 12, n);
    rh[16] = 1;
    const uint32_t gathered = n < kGatherBytesMax ? n : 0;
    if (m_gathered.size() + kRecordHeaderSize + gathered > kGatherMax)
        WriteGathered();
    if (m_gathered.capacity() < kGatherMax)
        m_gathered.reserve(kGatherMax);
    m_gathered.insert(m_gathered.end(), rh, rh + kRecordHeaderSize);
    if (gathered > 0) {
        m_gathered.insert(m_gathered.end(), bytes, bytes + n);
    } else if (n > 0) {
        WriteGathered();
        m_file.Write(bytes, n);
    }
}

void CJournalFile::StageAtCurrent(uint32_t n, CZUFile& db, const uint8_t* current, bool zeros)
{
    const uint64_t d = db.GetFilePosition();
    const uint64_t L = db.GetFileSize();
    uint32_t length = 0;
    if (d + n <= L)
        length = n;
    else if (d < L)
        length = static_cast<uint32_t>(L - d);
    if (length == 0 || current) {
        AppendRecord(d, current, length);
        return;
    }
    if (zeros) {
        uint8_t rh[kRecordHeaderSize] = {};
        Put32(rh, kRecordMagic);
        Put64(rh + 4, d);
        Put32(rh + 12, length);
        rh[16] = 1;
        WriteGathered();
        m_file.Write(rh, kRecordHeaderSize);
        // The zeros stay a hole in the journal, which reads as zeros: only
        // the last byte is written, so that the file covers the stretch.
        // Writing them would cost a resize the size of the index again, in
        // the journal's sync and in its deletion.
        static const uint8_t kZero = 0;
        m_file.Seek(static_cast<int64_t>(length - 1), SeekCurrent);
        m_file.Write(&kZero, 1);
        return;
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[length]);
    // A short read leaves zeros; the stretch is still written back whole.
    const uint32_t got = db.ReadAt(d, buf.get(), length);
    if (got < length)
        std::memset(buf.get() + got, 0, length - got);
    AppendRecord(d, buf.get(), length);
}

void CJournalFile::WriteGathered()
{
    if (m_gathered.empty())
        return;
    m_file.Write(m_gathered.data(), static_cast<uint32_t>(m_gathered.size()));
    m_gathered.clear();
}

void CJournalFile::MarkPending()
{
    WriteGathered();
    // The records, and the journal's name, must be on the device before the
    // flag that makes them count.
    if (m_sync) {
        m_file.Flush();
        SyncFolder();
    }
    SetPending(1);
    if (m_sync)
        m_file.Flush();
}

void CJournalFile::SetPending(uint8_t flag)
{
    m_pending = flag;
    const uint64_t p = m_file.GetFilePosition();
    m_file.Seek(0, SeekBegin);
    WriteHeader();
    if (m_file.Seek(static_cast<int64_t>(p), SeekBegin) != p)
        JRAISE(kErrJournalPos);
}

void CJournalFile::SaveAtCurrent(uint32_t n, CZUFile& db, const uint8_t* current)
{
    Save(n, db, current, false);
}

void CJournalFile::SaveZerosAtCurrent(uint32_t n, CZUFile& db)
{
    Save(n, db, nullptr, true);
}

void CJournalFile::Save(uint32_t n, CZUFile& db, const uint8_t* current, bool zeros)
{
    bool haveD = false, haveJ = false;
    uint64_t d = 0, j = 0;
    try {
        // The database as it stands is what the records saved so far restore
        // to, and what a journal read as empty leaves: it goes to the device
        // first. The record's bytes go before its complete flag, and the
        // record before the caller overwrites what it saved.
        // While the record is written the journal must read as empty: a
        // record cut short under a pending flag would stop the recovery.
        if (m_sync)
            db.Flush();
        const bool wasPending = m_pending != 0;
        SetPending(0);
        if (m_sync && wasPending)
            m_file.Flush();
        d = db.GetFilePosition();
        haveD = true;
        const uint64_t L = db.GetFileSize();
        j = m_file.GetFilePosition();
        haveJ = true;
        uint32_t length = 0;
        if (d + n <= L)
            length = n;
        else if (d < L)
            length = static_cast<uint32_t>(L - d);
        // With the bytes at hand, the record header and the bytes go out as
        // two writes, and no copy of a large stretch is made.
        const bool inline_ = !current && !zeros;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[kRecordHeaderSize + (inline_ ? length : 0)]);
        std::memset(buf.get(), 0, kRecordHeaderSize);
        if (length > 0 && inline_) {
            // A short read leaves zeros; the stretch is still written back whole.
            const uint32_t got = db.ReadAt(d, buf.get() + kRecordHeaderSize, length);
            if (got < length)
                std::memset(buf.get() + kRecordHeaderSize + got, 0, length - got);
            db.Seek(static_cast<int64_t>(d), SeekBegin);
        }
        Put32(buf.get(), kRecordMagic);
        Put64(buf.get() + 4, d);
        Put32(buf.get() + 12, length);
        buf[16] = 0;
        if (current) {
            m_file.Write(buf.get(), kRecordHeaderSize);
            if (length > 0)
                m_file.Write(current, length);
        } else if (zeros) {
            static const uint8_t kZeros[1u << 20] = {};
            m_file.Write(buf.get(), kRecordHeaderSize);
            for (uint32_t done = 0; done < length;)
                done += m_file.Write(kZeros, std::min<uint32_t>(length - done, sizeof kZeros));
        } else {
            m_file.Write(buf.get(), kRecordHeaderSize + length);
        }
        const uint64_t e = m_file.GetFilePosition();
        if (m_sync)
            m_file.Flush();
        if (m_file.Seek(static_cast<int64_t>(j), SeekBegin) != j)
            JRAISE(kErrJournalPos);
        buf[16] = 1;
        m_file.Write(buf.get(), kRecordHeaderSize);
        if (m_file.Seek(static_cast<int64_t>(e), SeekBegin) != e)
            JRAISE(kErrJournalPos);
        SetPending(1);
        if (m_sync)
            m_file.Flush();
    } catch (...) {
        try {
            if (haveD)
                db.Seek(static_cast<int64_t>(d), SeekBegin);
            if (haveJ)
                m_file.Seek(static_cast<int64_t>(j), SeekBegin);
        } catch (...) {
        }
        m_pending = 0;
        JERR("Error");
        throw;
    }
}

void CJournalFile::Close(bool discard)
{
    JLOG(4, "Closing journal file");
    m_gathered.clear();
    if (m_file.IsOpen()) {
        const std::string name = m_file.GetFileName();
        try {
            if (m_pending == 0 || discard) {
                // What the journal could undo or redo must be on the device
                // before the journal goes, and its going before anything else
                // reaches the database.
                if (m_sync && m_db && m_db->IsOpen())
                    m_db->Flush();
                m_pending = 0;
                m_file.Seek(0, SeekBegin);
                WriteHeader();
                m_file.Close();
                CZUFile::DeleteFile(m_file.Env(), name);
                if (m_sync)
                    CZUFile::SyncFolderOf(m_file.Env(), name);
            } else {
                m_file.Close();
            }
        } catch (...) {
            JERR("Error");
            m_file.Abort();
            CZUFile::DeleteFile(m_file.Env(), name, false);
            throw;
        }
    }
    JLOG(4, "Done");
}

void CJournalFile::Restore(const std::string& name, CZUFile& db)
{
    const uint64_t d0 = db.GetFilePosition();
    JWARN("Restoring journal file");
    try {
        m_file.Open(name, false);
        uint8_t h[kHeaderSize] = {};
        const uint32_t got = m_file.Read(h, kHeaderSize);
        // A header cut short holds no pending change.
        m_pending = got == kHeaderSize ? h[6] : 0;
        if (m_pending == 0) {
            JWARN("Nothing to restore");
        } else {
            const uint64_t total = m_file.GetFileSize();
            uint64_t remaining = total > kHeaderSize ? total - kHeaderSize : 0;
            std::vector<uint8_t> buf;
            while (remaining > 0) {
                uint8_t rh[kRecordHeaderSize] = {};
                const uint32_t n = m_file.Read(rh, kRecordHeaderSize);
                remaining = remaining > kRecordHeaderSize ? remaining - kRecordHeaderSize : 0;
                if (n != kRecordHeaderSize || Get32(rh) != kRecordMagic || rh[16] == 0)
                    JRAISE(kErrJournalDamaged);
                const uint64_t pos = Get64(rh + 4);
                const uint32_t length = Get32(rh + 12);
                // No database reaches past the largest file offset: a record
                // that names a place there is damage, not a seek to refuse.
                if (pos > kMaxFileOffset || length > kMaxFileOffset - pos)
                    JRAISE(kErrJournalDamaged);
                if (length > 0) {
                    // A record longer than the rest of the journal is damage too:
                    // writing back a part of a stretch would leave a mixed state.
                    if (length > remaining)
                        JRAISE(kErrJournalDamaged);
                    buf.resize(length);
                    if (m_file.Read(buf.data(), length) != length)
                        JRAISE(kErrJournalDamaged);
                    remaining -= length;
                    db.Seek(static_cast<int64_t>(pos), SeekBegin);
                    db.Write(buf.data(), length);
                } else {
                    db.Seek(static_cast<int64_t>(pos), SeekBegin);
                    db.Truncate();
                }
            }
            db.Flush();
        }
        m_file.Close();
        CZUFile::DeleteFile(m_file.Env(), name);
        if (m_sync)
            CZUFile::SyncFolderOf(m_file.Env(), name);
        m_pending = 0;
        JWARN("Done");
        db.Seek(static_cast<int64_t>(d0), SeekBegin);
    } catch (...) {
        try {
            db.Seek(static_cast<int64_t>(d0), SeekBegin);
        } catch (...) {
        }
        JERR("Error");
        m_file.Abort();
        CZUFile::DeleteFile(m_file.Env(), name, false);
        m_pending = 0;
        throw;
    }
}

} // namespace vlx
