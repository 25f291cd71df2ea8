// CJournalFile: saves stretches of a database file before a structural change
// overwrites or cuts them, and writes them back after an interrupted change.
//
// Layout: a 263-byte header (magic FF FE FE 00, version 1, pending flag,
// 256 reserved) followed by records of a 49-byte header (magic 11 22 33 44,
// position, length, complete flag, 32 reserved) and the saved bytes. A record
// of length 0 marks an old end of the database file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VEKLogfile.h"
#include "ZUFile.h"
#include "ZUSupport.h"

namespace vlx {

class CJournalFile : public CZUBase {
public:
    static constexpr uint32_t kHeaderSize = 263;
    static constexpr uint32_t kRecordHeaderSize = 49;
    static constexpr uint32_t kMagic = 0x00FEFEFF;
    static constexpr uint32_t kRecordMagic = 0x44332211;

    // env (not owned) serves the journal file and the deletion of it.
    CJournalFile(CVEKLogfile* log, IEnv& env);
    ~CJournalFile() override;

    // The journal's name for a database file.
    static std::string JournalName(const std::string& dbName) { return dbName + ".jou"; }

    // Creates the journal file (replacing an old one) with pending flag 0.
    // durable false: with sync on, the journal and its name are made durable
    // only by MarkPending (a batch journal counts for nothing before that).
    void Create(const std::string& name, bool durable = true);
    // Saves the next n bytes of db at its position (at most up to its end)
    // as one record; db's position is unchanged afterwards. current: those
    // bytes as the caller already holds them (at least n), spares the read.
    void SaveAtCurrent(uint32_t n, CZUFile& db, const uint8_t* current = nullptr);
    // The same for n bytes the caller knows to be zeros (a stretch the file
    // was just extended by): the record is written without reading them.
    void SaveZerosAtCurrent(uint32_t n, CZUFile& db);
    // Closes the journal; deletes it unless it holds a pending change and
    // discard is false.
    void Close(bool discard);
    // Writes every saved stretch back into db, first to last, and deletes
    // the journal. Raises 10503 on a damaged record (the journal is deleted).
    void Restore(const std::string& name, CZUFile& db);

    bool IsPending() const { return m_pending != 0; }

    // Power-cut safety (off by default, as a killed process needs none). On:
    // Create makes the journal and its name durable; each saved record is on
    // the device, with the database as it stood before it, before the caller
    // overwrites anything; Close makes db durable before the journal goes and
    // the deletion durable after; Restore makes the deletion durable. db (not
    // owned) is the database the journal protects.
    void SetSync(bool on, CZUFile* db)
    {
        m_sync = on;
        m_db = db;
    }

    // A batch journal holds the new bytes of a change (its records are
    // written back like any other) and becomes pending only once it is
    // complete: AppendRecord writes one record, complete flag set, pending
    // flag untouched (small records are gathered and written together);
    // MarkPending writes what is gathered, makes the records and the
    // journal's name durable (sync on), then makes the whole journal count.
    void AppendRecord(uint64_t pos, const uint8_t* bytes, uint32_t n);
    void MarkPending();
    // A structural change saves every stretch first and makes the journal
    // pending once, before its first write that the journal protects:
    // StageAtCurrent saves the next n bytes of db at its position (at most
    // up to its end) as one complete record, as SaveAtCurrent would, but
    // without syncs and without touching the pending flag; MarkPending then
    // commits the records. zeros: the caller knows the bytes to be zeros.
    void StageAtCurrent(uint32_t n, CZUFile& db, const uint8_t* current = nullptr, bool zeros = false);

private:
    // current: the bytes, or null to read them; zeros: they are all zero.
    void Save(uint32_t n, CZUFile& db, const uint8_t* current, bool zeros);
    void SetPending(uint8_t flag);
    void WriteHeader();

    void SyncFolder();
    void WriteGathered();

    CVEKLogfile* m_log;
    CZUFile m_file;
    uint8_t m_pending = 0;
    bool m_sync = false;
    CZUFile* m_db = nullptr;
    std::vector<uint8_t> m_gathered; // appended records not yet written
};

} // namespace vlx
