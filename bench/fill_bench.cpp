// Side-by-side benchmark of the "fill" workload on our engine, SQLite 3, LMDB
// and raw file I/O, in one run on one machine. Reports rates per phase and
// the ratios that matter; absolute times drift on shared machines: ratios are
// taken within a round, and the median of the rounds decides.
//
// Equal work: every peer is set up as its own documentation advises for
// speed (SQLite: WAL, synchronous OFF, prepared statements; LMDB: no sync,
// the map size set once, with and without the write map), each is timed with
// one transaction per write and with one per phase and the fastest counts
// phase by phase, and every read of every
// system computes the CRC-32 of all the record's bytes in the caller's code.
//
//   fill_bench [N] [--runs K] [--quick] [--shared] [--dir DIR] [--cli PATH] [--systems engine,sqlite,lmdb,raw,sync,cli]
//
// Every system runs K times (default 3), interleaved round by round; each
// figure and each ratio is the median of the rounds, with its spread.
// --quick: one round of 20,000 records (unless N is given), for development.
//
// The engine's handles own their file (SetExclusive): the figures are the
// engine's own work; live_bench measures what sharing the file adds.
// --shared: the engine's handles share their file instead (the engine's
// default), each operation taking its turn as beside other programs.
// "engine" includes the batch load: every record in atomic batches
// (CBatch / WriteBatch) bounded as `zutools-cli load` bounds its batch.
// "sync" measures the insert phase at each sync level of the engine; level
// full runs on at most 2000 records (every write waits for the device), the
// others on all N. "cli" runs the command-line tool (built beside this
// bench, or PATH) on the engine's database: check, digest, dump, load of
// that dump into a new database, copy. "raw" gives the floors: one write()
// per record, pread, a block copy, a sequential read and a SHA-256 of the
// engine's file.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Sha256.h"
#include "Spawn.h"
#include "VEKBlobDB.h"
#include "Workload.h"
#include "ZUSupport.h"

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Phase {
    double seconds = 0;
    uint64_t records = 0;
    uint64_t bytes = 0;
};

// Phases in the order of their leading number ("2b" after "2", "10" after
// "9"), then by name.
struct PhaseOrder {
    bool operator()(const std::string& a, const std::string& b) const
    {
        const unsigned long na = std::strtoul(a.c_str(), nullptr, 10), nb = std::strtoul(b.c_str(), nullptr, 10);
        return na != nb ? na < nb : a < b;
    }
};

using Results = std::map<std::string, Phase, PhaseOrder>;

double Since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
Phase Time(uint64_t records, uint64_t bytes, F&& f)
{
    // What earlier phases (or systems) left dirty in the page cache is
    // written out first: otherwise its write-back throttles whichever phase
    // happens to run next.
    ::sync();
    const auto t0 = Clock::now();
    f();
    return Phase {Since(t0), records, bytes};
}

uint64_t FileSize(const std::string& p)
{
    struct stat st {};
    // Allocated bytes: LMDB's map file is sparse.
    if (::stat(p.c_str(), &st) != 0)
        return 0;
    return std::min<uint64_t>(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512);
}

long PeakRssKb()
{
    rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void Die(const char* what, uint32_t code)
{
    std::fprintf(stderr, "%s failed: %u\n", what, code);
    std::exit(1);
}

uint64_t TotalBytes(const Workload& w)
{
    uint64_t b = 0;
    for (uint32_t i = 1; i <= w.n; ++i)
        b += w.sizes[i];
    return b;
}

// ---- our engine -----------------------------------------------------------
// --shared: the engine's handles take their turns as shared handles do.
bool g_shared = false;

Results RunEngine(const Workload& w, const std::string& dir, uint64_t& fileSize)
{
    using vlx::CVEKBlobDB;
    Results r;
    const std::string path = dir + "/bench.zud";
    std::vector<uint8_t> buf(8192);
    // One handle that owns the file: what the engine's own work costs. What
    // sharing the file with other handles adds (a turn's lock calls per
    // operation) live_bench measures.
    auto db = std::make_unique<CVEKBlobDB>();
    db->SetExclusive(!g_shared);
    if (db->Create(path, 0) != vlx::kOk)
        Die("Create", 0);
    r["1 insert"] = Time(w.n, TotalBytes(w), [&] {
        for (uint32_t oid = 1; oid <= w.n; ++oid) {
            FillRecord(buf, w.sizes[oid]);
            const uint32_t c = db->Set(CVEKBlobDB::SSelector(1, oid), buf.data(), w.sizes[oid], 10);
            if (c != vlx::kOk)
                Die("Set", c);
        }
    });
    auto readAll = [&](const std::vector<uint32_t>& oids) {
        uint64_t bytes = 0;
        for (uint32_t oid : oids) {
            uint32_t size = 0;
            if (db->GetSize(CVEKBlobDB::SSelector(1, oid), size) != vlx::kOk)
                continue;
            const uint32_t c = db->Get(CVEKBlobDB::SSelector(1, oid), buf.data());
            if (c != vlx::kOk || !CheckRecord(buf.data(), size))
                Die("Get", c);
            bytes += size;
        }
        return bytes;
    };
    std::vector<uint32_t> inOrder(w.n);
    for (uint32_t i = 0; i < w.n; ++i)
        inOrder[i] = i + 1;
    const uint64_t total = TotalBytes(w);
    r["2 read OID order"] = Time(w.n, total, [&] { readAll(inOrder); });
    vlx::TVZUOID fileOrder;
    r["2b read file order"] = Time(w.n, total, [&] {
        (void)db->GetOids(1, fileOrder, true);
        readAll(fileOrder);
    });
    uint64_t rb = 0;
    r["3 random read"] = Time(w.randomReads.size(), 0, [&] { rb = readAll(w.randomReads); });
    r["3 random read"].bytes = rb;
    uint64_t wb = 0;
    r["4 rewrite"] = Time(w.rewrites.size(), 0, [&] {
        for (const auto& rw : w.rewrites) {
            FillRecord(buf, rw.second);
            wb += rw.second;
            const uint32_t c = db->Set(CVEKBlobDB::SSelector(1, rw.first), buf.data(), rw.second, 10);
            if (c != vlx::kOk)
                Die("Set (rewrite)", c);
        }
    });
    r["4 rewrite"].bytes = wb;
    // Rewrite and remove again at level none, the durability LMDB runs with
    // here (no sync), each right after its phase at normal: the same
    // rewrites, then as many removes, of rewritten records (the phases after
    // them see that many records fewer).
    db->SetSyncLevel(vlx::kSyncNone);
    r["4b rewrite, sync none"] = Time(w.rewrites.size(), wb, [&] {
        for (const auto& rw : w.rewrites) {
            FillRecord(buf, rw.second);
            const uint32_t c = db->Set(CVEKBlobDB::SSelector(1, rw.first), buf.data(), rw.second, 10);
            if (c != vlx::kOk)
                Die("Set (rewrite)", c);
        }
    });
    db->SetSyncLevel(vlx::kSyncNormal);
    r["5 remove"] = Time(w.removes.size(), 0, [&] {
        for (uint32_t oid : w.removes)
            (void)db->Remove(CVEKBlobDB::SSelector(1, oid));
    });
    db->SetSyncLevel(vlx::kSyncNone);
    r["5b remove, sync none"] = Time(w.removes.size(), 0, [&] {
        for (size_t i = 0; i < w.removes.size() && i < w.rewrites.size(); ++i)
            (void)db->Remove(CVEKBlobDB::SSelector(1, w.rewrites[i].first));
    });
    db->SetSyncLevel(vlx::kSyncNormal);
    (void)db->Close();
    db.reset();
    uint64_t listed = 0;
    r["6 reopen + list"] = Time(0, 0, [&] {
        db = std::make_unique<CVEKBlobDB>();
        db->SetExclusive(!g_shared);
        if (db->Open(path, false) != vlx::kOk)
            Die("Open", 0);
        vlx::TVZUOID oids;
        (void)db->GetOids(1, oids, false);
        for (uint32_t oid : oids) {
            uint32_t size = 0;
            (void)db->GetSize(CVEKBlobDB::SSelector(1, oid), size);
            listed += size > 0;
        }
    });
    r["6 reopen + list"].records = listed;
    const uint64_t before = FileSize(path);
    r["7 optimize"] = Time(listed, before, [&] {
        const std::string temp = "#" + vlx::CZUFileSystem::GetTempFileName("ZUT");
        const uint32_t c = db->Optimize(temp, nullptr, 0);
        if (c != vlx::kOk)
            Die("Optimize", c);
    });
    fileSize = FileSize(path);
    r["8 selftest"] = Time(listed, fileSize, [&] {
        std::ostringstream out;
        uint32_t errors = 0;
        const uint32_t c = db->SelfTest(out, errors, nullptr, 0);
        if (c != vlx::kOk || errors != 0)
            Die("SelfTest", c);
    });
    (void)db->Close();
    return r;
}

// The insert phase at each sync level, one Set per record.
Results RunSyncLevels(const Workload& w, const std::string& dir)
{
    using vlx::CVEKBlobDB;
    Results r;
    const std::string path = dir + "/sync.zud";
    std::vector<uint8_t> buf(8192);
    const struct {
        const char* name;
        vlx::ESyncLevel level;
        uint32_t n;
    } runs[] = {{"none", vlx::kSyncNone, w.n}, {"normal", vlx::kSyncNormal, w.n},
                {"full", vlx::kSyncFull, std::min<uint32_t>(w.n, 2000)}};
    for (const auto& run : runs) {
        uint64_t bytes = 0;
        for (uint32_t oid = 1; oid <= run.n; ++oid)
            bytes += w.sizes[oid];
        CVEKBlobDB db;
        db.SetExclusive(!g_shared);
        db.SetSyncLevel(run.level);
        if (db.Create(path, 0) != vlx::kOk)
            Die("Create", 0);
        r[std::string("1c insert, sync ") + run.name] = Time(run.n, bytes, [&] {
            for (uint32_t oid = 1; oid <= run.n; ++oid) {
                FillRecord(buf, w.sizes[oid]);
                const uint32_t c = db.Set(CVEKBlobDB::SSelector(1, oid), buf.data(), w.sizes[oid], 10);
                if (c != vlx::kOk)
                    Die("Set", c);
            }
            if (db.Flush() != vlx::kOk)
                Die("Flush", 0);
        });
        if (db.Close() != vlx::kOk)
            Die("Close", 0);
    }
    ::unlink(path.c_str());
    return r;
}

// Every record into a new database through atomic batches, fed as
// `zutools-cli load` feeds its batch: no slack, and a batch holds at most
// 256 MiB counting 64 bytes per record besides the payloads; or at most
// maxRecords records.
Phase RunBatchLoad(const Workload& w, const std::string& dir, uint32_t maxRecords = UINT32_MAX)
{
    using vlx::CVEKBlobDB;
    constexpr uint64_t kBatchBytes = 256ull << 20, kRecordBytes = 64;
    const std::string path = dir + "/batch.zud";
    std::vector<uint8_t> buf(8192);
    CVEKBlobDB db;
    db.SetExclusive(!g_shared);
    if (db.Create(path, 0) != vlx::kOk)
        Die("Create", 0);
    const Phase p = Time(w.n, TotalBytes(w), [&] {
        CVEKBlobDB::CBatch batch;
        uint64_t held = 0;
        const auto write = [&] {
            const uint32_t c = db.WriteBatch(batch);
            if (c != vlx::kOk)
                Die("WriteBatch", c);
            batch.Clear();
            held = 0;
        };
        for (uint32_t oid = 1; oid <= w.n; ++oid) {
            if (held + w.sizes[oid] + kRecordBytes > kBatchBytes || batch.Count() == maxRecords)
                write();
            FillRecord(buf, w.sizes[oid]);
            batch.Set(CVEKBlobDB::SSelector(1, oid), buf.data(), w.sizes[oid], 0);
            held += w.sizes[oid] + kRecordBytes;
        }
        write();
        if (db.Close() != vlx::kOk)
            Die("Close", 0);
    });
    ::unlink(path.c_str());
    return p;
}

// The command-line tool on the engine's database of records records: each
// command in a process of its own, timed from start to exit.
Results RunCli(const std::string& cli, const std::string& dir, uint64_t records)
{
    Results r;
    const std::string db = dir + "/bench.zud", dump = dir + "/bench.dump", loaded = dir + "/loaded.zud",
                      copied = dir + "/copied.zud";
    const uint64_t size = FileSize(db);
    const auto run = [&](const char* name, uint64_t bytes, const std::vector<std::string>& args) {
        ::sync();
        const SRun s = Spawn(args);
        if (!s.ok) {
            std::fprintf(stderr, "zutools-cli %s failed (exit %d)\n", args[1].c_str(), s.exitCode);
            std::exit(1);
        }
        r[name] = Phase {s.seconds, records, bytes};
        return s.out;
    };
    run("9 check", size, {cli, "check", db, "--quiet"});
    const std::string digest = run("9b digest", size, {cli, "digest", db});
    run("10 dump", size, {cli, "dump", db, "-o", dump, "--quiet"});
    run("11 load", FileSize(dump), {cli, "load", loaded, dump, "--quiet"});
    run("12 copy", size, {cli, "copy", db, copied, "--quiet"});
    // What the load and the copy made holds what the database holds.
    for (const std::string& made : {loaded, copied}) {
        const SRun s = Spawn({cli, "digest", made});
        if (!s.ok || s.out != digest)
            Die("digest of a loaded or copied database", 0);
    }
    for (const std::string& f : {dump, loaded, copied})
        ::unlink(f.c_str());
    return r;
}

// ---- SQLite ---------------------------------------------------------------
void Exec(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        std::exit(1);
    }
}

Results RunSqlite(const Workload& w, const std::string& dir, bool txPerPhase, uint64_t& fileSize)
{
    Results r;
    const std::string path = dir + "/bench.sqlite";
    for (const char* sfx : {"", "-wal", "-shm"})
        ::unlink((path + sfx).c_str());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;");
    Exec(db, "CREATE TABLE blobs(k INTEGER PRIMARY KEY, data BLOB)"); // k = class << 32 | oid
    sqlite3_stmt *put, *get, *del;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO blobs(k, data) VALUES(?, ?)", -1, &put, nullptr);
    sqlite3_prepare_v2(db, "SELECT data FROM blobs WHERE k = ?", -1, &get, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM blobs WHERE k = ?", -1, &del, nullptr);
    std::vector<uint8_t> buf(8192);
    auto key = [](uint32_t oid) { return static_cast<sqlite3_int64>((1ull << 32) | oid); };
    auto write = [&](uint32_t oid, uint32_t size) {
        FillRecord(buf, size);
        sqlite3_bind_int64(put, 1, key(oid));
        sqlite3_bind_blob(put, 2, buf.data(), static_cast<int>(size), SQLITE_STATIC);
        if (sqlite3_step(put) != SQLITE_DONE)
            Die("sqlite insert", 0);
        sqlite3_reset(put);
    };
    auto phase = [&](const std::function<void()>& body) {
        if (txPerPhase)
            Exec(db, "BEGIN");
        body();
        if (txPerPhase)
            Exec(db, "COMMIT");
    };
    auto read = [&](uint32_t oid) -> uint64_t {
        sqlite3_bind_int64(get, 1, key(oid));
        uint64_t n = 0;
        if (sqlite3_step(get) == SQLITE_ROW) {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(get, 0));
            n = static_cast<uint64_t>(sqlite3_column_bytes(get, 0));
            if (!CheckRecord(p, static_cast<uint32_t>(n)))
                Die("sqlite check", 0);
        }
        sqlite3_reset(get);
        return n;
    };
    const uint64_t total = TotalBytes(w);
    r["1 insert"] = Time(w.n, total, [&] { phase([&] { for (uint32_t o = 1; o <= w.n; ++o) write(o, w.sizes[o]); }); });
    r["2 read OID order"] = Time(w.n, total, [&] { phase([&] { for (uint32_t o = 1; o <= w.n; ++o) read(o); }); });
    uint64_t rb = 0;
    r["3 random read"] = Time(w.randomReads.size(), 0, [&] { phase([&] { for (uint32_t o : w.randomReads) rb += read(o); }); });
    r["3 random read"].bytes = rb;
    uint64_t wb = 0;
    r["4 rewrite"] = Time(w.rewrites.size(), 0, [&] {
        phase([&] {
            for (const auto& rw : w.rewrites) {
                write(rw.first, rw.second);
                wb += rw.second;
            }
        });
    });
    r["4 rewrite"].bytes = wb;
    r["5 remove"] = Time(w.removes.size(), 0, [&] {
        phase([&] {
            for (uint32_t o : w.removes) {
                sqlite3_bind_int64(del, 1, key(o));
                sqlite3_step(del);
                sqlite3_reset(del);
            }
        });
    });
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_finalize(del);
    sqlite3_close(db);
    fileSize = FileSize(path) + FileSize(path + "-wal");
    return r;
}

// ---- LMDB -----------------------------------------------------------------
// append: the insert phase puts with MDB_APPEND (keys ascend), which spares
// LMDB the search for the key's place and fills its pages; the engine has no
// like ordered mode, so that figure is shown beside the others, not counted.
Results RunLmdb(const Workload& w, const std::string& dir, bool txPerPhase, bool writeMap, uint64_t& fileSize,
                bool append = false)
{
    Results r;
    const std::string path = dir + "/bench.lmdb";
    ::unlink(path.c_str());
    ::unlink((path + "-lock").c_str());
    const unsigned flags = MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOMETASYNC | (writeMap ? MDB_WRITEMAP | MDB_MAPASYNC : 0);
    // Set once, with room for the whole run and not much more: with a write
    // map LMDB makes its file as long as the map.
    const size_t mapSize = (static_cast<size_t>(TotalBytes(w)) * 3 + (size_t(64) << 20)) & ~size_t(0xFFFFF);
    MDB_env* env = nullptr;
    auto open = [&] {
        mdb_env_create(&env);
        mdb_env_set_mapsize(env, mapSize);
        if (mdb_env_open(env, path.c_str(), flags, 0644) != 0)
            Die("mdb_env_open", 0);
    };
    open();
    MDB_dbi dbi;
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
    std::vector<uint8_t> buf(8192);
    auto keyOf = [](uint32_t oid, uint8_t* k) {
        const uint64_t v = (1ull << 32) | oid;
        for (int i = 0; i < 8; ++i)
            k[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    };
    MDB_txn* cur = nullptr;
    auto begin = [&](bool rdonly) {
        if (!cur)
            mdb_txn_begin(env, nullptr, rdonly ? MDB_RDONLY : 0, &cur);
    };
    auto end = [&](bool force) {
        if (cur && (force || !txPerPhase)) {
            mdb_txn_commit(cur);
            cur = nullptr;
        }
    };
    bool appending = false;
    auto write = [&](uint32_t oid, uint32_t size) {
        FillRecord(buf, size);
        uint8_t k[8];
        keyOf(oid, k);
        MDB_val key {8, k}, val {size, buf.data()};
        begin(false);
        if (mdb_put(cur, dbi, &key, &val, appending ? MDB_APPEND : 0) != 0)
            Die("mdb_put", 0);
        end(false);
    };
    auto read = [&](uint32_t oid) -> uint64_t {
        uint8_t k[8];
        keyOf(oid, k);
        MDB_val key {8, k}, val {};
        begin(true);
        uint64_t n = 0;
        if (mdb_get(cur, dbi, &key, &val) == 0) {
            if (!CheckRecord(static_cast<const uint8_t*>(val.mv_data), static_cast<uint32_t>(val.mv_size)))
                Die("lmdb check", 0);
            n = val.mv_size;
        }
        end(false);
        return n;
    };
    const uint64_t total = TotalBytes(w);
    appending = append;
    r["1 insert"] = Time(w.n, total, [&] { for (uint32_t o = 1; o <= w.n; ++o) write(o, w.sizes[o]); end(true); });
    appending = false;
    r["2 read OID order"] = Time(w.n, total, [&] { for (uint32_t o = 1; o <= w.n; ++o) read(o); end(true); });
    uint64_t rb = 0;
    r["3 random read"] = Time(w.randomReads.size(), 0, [&] { for (uint32_t o : w.randomReads) rb += read(o); end(true); });
    r["3 random read"].bytes = rb;
    uint64_t wb = 0;
    r["4 rewrite"] = Time(w.rewrites.size(), 0, [&] {
        for (const auto& rw : w.rewrites) {
            write(rw.first, rw.second);
            wb += rw.second;
        }
        end(true);
    });
    r["4 rewrite"].bytes = wb;
    r["5 remove"] = Time(w.removes.size(), 0, [&] {
        for (uint32_t o : w.removes) {
            uint8_t k[8];
            keyOf(o, k);
            MDB_val key {8, k};
            begin(false);
            mdb_del(cur, dbi, &key, nullptr);
            end(false);
        }
        end(true);
    });
    mdb_env_close(env);
    uint64_t listed = 0;
    r["6 reopen + list"] = Time(0, 0, [&] {
        open();
        MDB_txn* t = nullptr;
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &t);
        MDB_dbi d;
        mdb_dbi_open(t, nullptr, 0, &d);
        MDB_cursor* c = nullptr;
        mdb_cursor_open(t, d, &c);
        MDB_val k, v;
        while (mdb_cursor_get(c, &k, &v, listed ? MDB_NEXT : MDB_FIRST) == 0)
            ++listed;
        mdb_cursor_close(c);
        mdb_txn_abort(t);
    });
    r["6 reopen + list"].records = listed;
    mdb_env_close(env);
    fileSize = FileSize(path);
    return r;
}

// ---- raw file I/O ---------------------------------------------------------
Results RunRaw(const Workload& w, const std::string& dir, const std::string& engineFile)
{
    Results r;
    const std::string path = dir + "/bench.raw";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::vector<uint64_t> offsets(w.n + 1);
    std::vector<uint8_t> buf(8192 + 23);
    uint64_t pos = 0;
    const uint64_t total = TotalBytes(w);
    r["1 insert"] = Time(w.n, total, [&] {
        for (uint32_t o = 1; o <= w.n; ++o) {
            std::vector<uint8_t>& b = buf;
            std::memset(b.data(), 0, 23);
            std::memcpy(b.data() + 7, &o, 4);
            b[23] = 'F';
            std::memset(b.data() + 24, 'M', w.sizes[o] - 2);
            b[23 + w.sizes[o] - 1] = 'X';
            offsets[o] = pos;
            if (::write(fd, b.data(), 23 + w.sizes[o]) != static_cast<ssize_t>(23 + w.sizes[o]))
                Die("write", 0);
            pos += 23 + w.sizes[o];
        }
    });
    auto read = [&](uint32_t o) {
        if (::pread(fd, buf.data(), w.sizes[o], static_cast<off_t>(offsets[o] + 23)) !=
                static_cast<ssize_t>(w.sizes[o]) ||
            !CheckRecord(buf.data(), w.sizes[o]))
            Die("pread", 0);
        return w.sizes[o];
    };
    r["2 read OID order"] = Time(w.n, total, [&] { for (uint32_t o = 1; o <= w.n; ++o) read(o); });
    r["2b read file order"] = r["2 read OID order"]; // the raw file is in OID order
    uint64_t rb = 0;
    r["3 random read"] = Time(w.randomReads.size(), 0, [&] { for (uint32_t o : w.randomReads) rb += read(o); });
    r["3 random read"].bytes = rb;
    ::close(fd);
    // Block copy and sequential read of the engine's (optimized) file.
    const uint64_t size = FileSize(engineFile);
    if (size > 0) {
        std::vector<uint8_t> block(1 << 20);
        const auto copy = [&](bool flush) {
            const int in = ::open(engineFile.c_str(), O_RDONLY);
            const int out = ::open((dir + "/bench.copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ssize_t n;
            while ((n = ::read(in, block.data(), block.size())) > 0)
                if (::write(out, block.data(), static_cast<size_t>(n)) != n)
                    Die("copy", 0);
            if (flush && ::fsync(out) != 0)
                Die("fsync", 0);
            ::close(in);
            ::close(out);
        };
        r["7 block copy"] = Time(0, size, [&] { copy(false); });
        // The optimizer flushes the file it built before it takes the
        // database's place; the same copy with that flush.
        r["7b block copy + fsync"] = Time(0, size, [&] { copy(true); });
        r["8 sequential read"] = Time(0, size, [&] {
            const int in = ::open(engineFile.c_str(), O_RDONLY);
            while (::read(in, block.data(), block.size()) > 0) {
            }
            ::close(in);
        });
        // The hash of digest over the same bytes.
        r["8b SHA-256 of the file"] = Time(0, size, [&] {
            const int in = ::open(engineFile.c_str(), O_RDONLY);
            vlx::CSha256 sha;
            ssize_t n;
            while ((n = ::read(in, block.data(), block.size())) > 0)
                sha.Update(block.data(), static_cast<size_t>(n));
            (void)sha.Final();
            ::close(in);
        });
        ::unlink((dir + "/bench.copy").c_str());
    }
    ::unlink(path.c_str());
    return r;
}

// The faster of two result sets, phase by phase.
Results Best(const Results& a, const Results& b)
{
    Results out = a;
    for (const auto& kv : b) {
        auto it = out.find(kv.first);
        if (it == out.end() || kv.second.seconds < it->second.seconds)
            out[kv.first] = kv.second;
    }
    return out;
}

double Secs(const Results& r, const std::string& phase)
{
    auto it = r.find(phase);
    return it == r.end() ? 0 : it->second.seconds;
}

// One round: every system's phases once, in the order engine, SQLite,
// LMDB, raw. Rounds follow one another, so that a system's figures of one
// round sit between the others' in time: a disturbance of the machine
// spreads over all of them instead of deciding one.
struct Round {
    Results engine, sqlite, lmdb, raw;
    uint64_t engineSize = 0, sqliteSize = 0, lmdbSize = 0;
    long peakKb = 0;
};

Round RunRound(const Workload& w, const std::string& dir, const std::string& cli,
               const std::function<bool(const char*)>& has, bool verbose)
{
    Round r;
    if (has("engine")) {
        r.engine = RunEngine(w, dir, r.engineSize);
        r.peakKb = PeakRssKb();
        r.engine["1b batch load"] = RunBatchLoad(w, dir);
        // Beside it, batches of 1,000 records: how the cost of a batch depends on its size.
        r.engine["1b batch load, batches of 1,000"] = RunBatchLoad(w, dir, 1000);
        if (has("sync"))
            for (const auto& kv : RunSyncLevels(w, dir))
                r.engine[kv.first] = kv.second;
        if (has("cli"))
            for (const auto& kv : RunCli(cli, dir, r.engine["6 reopen + list"].records))
                r.engine[kv.first] = kv.second;
    }
    if (has("sqlite")) {
        uint64_t s1 = 0;
        const Results perWrite = RunSqlite(w, dir, false, s1);
        const Results perPhase = RunSqlite(w, dir, true, r.sqliteSize);
        r.sqlite = Best(perWrite, perPhase);
    }
    if (has("lmdb")) {
        for (bool phase : {false, true})
            for (bool wm : {true, false}) {
                const Results one = RunLmdb(w, dir, phase, wm, r.lmdbSize);
                if (verbose)
                    std::printf("lmdb, transaction per %s, %s: insert %.3f s, rewrite %.3f s\n",
                                phase ? "phase" : "write", wm ? "write map" : "no write map", Secs(one, "1 insert"),
                                Secs(one, "4 rewrite"));
                r.lmdb = r.lmdb.empty() ? one : Best(r.lmdb, one);
            }
        if (verbose) {
            uint64_t s = 0;
            const Results appended = RunLmdb(w, dir, true, true, s, true);
            std::printf("lmdb, transaction per phase, write map, MDB_APPEND (not counted): insert %.3f s\n",
                        Secs(appended, "1 insert"));
        }
    }
    if (has("raw"))
        r.raw = RunRaw(w, dir, dir + "/bench.zud");
    return r;
}

// A ratio of one round with its goal. atMost: the ratio must not exceed the
// goal, else it must reach it; a ratio without a goal carries a tag.
struct Ratio {
    std::string what;
    double value = 0;
    bool atMost = false;
    double goal = 0;
    std::string tag; // "" when the ratio has a goal
    bool strict = false; // "ahead": strictly below the goal
};

std::vector<Ratio> Ratios(const Round& r, uint32_t n)
{
    std::vector<Ratio> out;
    const auto ratio = [&](const std::string& what, double a, double b, bool atMost, double goal) {
        if (a > 0 && b > 0)
            out.push_back({what, a / b, atMost, goal, "", false});
    };
    const auto floorRatio = [&](const std::string& what, double a, double b, const char* tag = "floor") {
        if (a > 0 && b > 0)
            out.push_back({what, a / b, false, 0, tag, false});
    };
    const Results& engine = r.engine;
    const auto E = [&](const char* p) { return Secs(engine, p); };
    if (engine.empty())
        return out;
    if (!r.raw.empty()) {
        const Results& raw = r.raw;
        // Per record: level full runs on fewer records.
        const double rawPerRecord = Secs(raw, "1 insert") / n;
        for (const auto& kv : engine)
            if (kv.first.rfind("1c insert, sync ", 0) == 0 && kv.second.records > 0)
                floorRatio("insert, " + kv.first.substr(11) + ": engine / raw write",
                           kv.second.seconds / static_cast<double>(kv.second.records), rawPerRecord);
        ratio("insert, commit per record: engine / raw write", E("1 insert"), Secs(raw, "1 insert"), true, 1.5);
        ratio("read OID order: engine / raw pread", E("2 read OID order"), Secs(raw, "2 read OID order"), true, 1.1);
        ratio("read file order: engine / raw pread", E("2b read file order"), Secs(raw, "2b read file order"), true,
              1.1);
        ratio("random read: engine / raw pread", E("3 random read"), Secs(raw, "3 random read"), true, 1.1);
        ratio("optimize / (block copy + fsync)", E("7 optimize"), Secs(raw, "7b block copy + fsync"), true, 1.5);
        ratio("selftest / sequential read", E("8 selftest"), Secs(raw, "8 sequential read"), true, 3);
        ratio("check / sequential read", E("9 check"), Secs(raw, "8 sequential read"), true, 1.5);
        ratio("digest / sequential read", E("9b digest"), Secs(raw, "8 sequential read"), true, 1.5);
        floorRatio("digest / SHA-256 of the file", E("9b digest"), Secs(raw, "8b SHA-256 of the file"));
        floorRatio("dump / block copy", E("10 dump"), Secs(raw, "7 block copy"));
        floorRatio("load / (block copy + fsync)", E("11 load"), Secs(raw, "7b block copy + fsync"));
        floorRatio("copy / (block copy + fsync)", E("12 copy"), Secs(raw, "7b block copy + fsync"));
    }
    if (!r.lmdb.empty()) {
        const Results& lmdb = r.lmdb;
        ratio("batch load: LMDB best insert / engine", Secs(lmdb, "1 insert"), E("1b batch load"), false, 2);
        // LMDB runs without sync: the goal is against the engine at none;
        // at normal every overwrite waits for the device once.
        floorRatio("rewrite, sync normal: LMDB best / engine", Secs(lmdb, "4 rewrite"), E("4 rewrite"), "no goal");
        floorRatio("remove, sync normal: LMDB best / engine", Secs(lmdb, "5 remove"), E("5 remove"), "no goal");
        ratio("rewrite, sync none: LMDB best / engine", Secs(lmdb, "4 rewrite"), E("4b rewrite, sync none"), false,
              1.2);
        ratio("remove, sync none: LMDB best / engine", Secs(lmdb, "5 remove"), E("5b remove, sync none"), false, 1.2);
        // "Ahead" of LMDB: strictly faster.
        for (const auto& [what, phase] : {std::pair<const char*, const char*> {"read OID order: engine / LMDB best",
                                                                               "2 read OID order"},
                                          {"random read: engine / LMDB best", "3 random read"}})
            if (E(phase) > 0 && Secs(lmdb, phase) > 0)
                out.push_back({what, E(phase) / Secs(lmdb, phase), true, 1, "", true});
        ratio("reopen+list: engine / LMDB open+scan", E("6 reopen + list"), Secs(lmdb, "6 reopen + list"), true, 1);
    }
    if (!r.sqlite.empty()) {
        const Results& sqlite = r.sqlite;
        ratio("insert: SQLite best / engine", Secs(sqlite, "1 insert"), E("1 insert"), false, 3);
        ratio("rewrite: SQLite best / engine", Secs(sqlite, "4 rewrite"), E("4 rewrite"), false, 3);
        ratio("remove: SQLite best / engine", Secs(sqlite, "5 remove"), E("5 remove"), false, 3);
    }
    return out;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Each phase's median over the rounds, with its spread (min and max).
void PrintMedians(const char* name, const std::vector<const Results*>& rounds)
{
    if (rounds.empty() || rounds.front()->empty())
        return;
    std::printf("\n%s\n", name);
    for (const auto& kv : *rounds.front()) {
        std::vector<double> secs;
        for (const Results* r : rounds)
            if (r->count(kv.first))
                secs.push_back(r->at(kv.first).seconds);
        const double med = Median(secs);
        const Phase& p = kv.second;
        std::printf("  %-32s %9.3f s", kv.first.c_str(), med);
        if (secs.size() > 1)
            std::printf(" [%.3f-%.3f]", *std::min_element(secs.begin(), secs.end()),
                        *std::max_element(secs.begin(), secs.end()));
        if (p.records && med > 0)
            std::printf("  %12.0f rec/s", p.records / med);
        if (p.bytes && med > 0)
            std::printf("  %9.1f MB/s", p.bytes / med / 1e6);
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t n = 200000;
    bool nGiven = false;
    int runs = 3;
    std::string dir = vlx::CZUFileSystem::GetTempFileName("ZUB");
    bool ownDir = true;
    ::unlink(dir.c_str());
    std::string systems = "engine,sqlite,lmdb,raw,sync,cli";
    std::string cli = VLX_CLI_PATH;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
            ownDir = false;
        } else if (a == "--cli" && i + 1 < argc)
            cli = argv[++i];
        else if (a == "--systems" && i + 1 < argc)
            systems = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--quick")
            quick = true;
        else if (a == "--shared")
            g_shared = true;
        else {
            n = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
            nGiven = true;
        }
    }
    // The quick form, for development: one round of a smaller workload.
    if (quick) {
        runs = 1;
        if (!nGiven)
            n = 20000;
    }
    ::mkdir(dir.c_str(), 0755);
    const Workload w(n);
    // The CRC table of the record check is built here, outside every phase.
    {
        std::vector<uint8_t> probe;
        FillRecord(probe, 2);
        if (!CheckRecord(probe.data(), 2))
            Die("record check", 0);
    }
    std::printf("fill workload: N = %u records, %.1f MB of payload, folder %s, %d interleaved round%s\n", n,
                TotalBytes(w) / 1e6, dir.c_str(), runs, runs == 1 ? "" : "s");
    std::printf("every read, of every system, computes the CRC-32 of all the record's bytes in the caller's code;\n"
                "SQLite: WAL, synchronous OFF, prepared statements; LMDB: no sync, map size set once, with and\n"
                "without write map; each peer: the fastest of its variants and of one transaction per write\n"
                "and one per phase, phase by phase; engine 1b: atomic batches of up to 256 MiB, as\n"
                "zutools-cli load feeds them; 9 to 12: zutools-cli %s, one process per command;\n"
                "every figure is the median of the rounds, with [min-max] beside it;\n"
                "the engine's handles %s\n",
                cli.c_str(),
                g_shared ? "share their file (--shared): every operation takes its turn"
                         : "own their file (SetExclusive); --shared: as shared handles");
    const auto has = [&](const char* s) { return systems.find(s) != std::string::npos; };

    std::vector<Round> rounds;
    for (int i = 0; i < runs; ++i) {
        rounds.push_back(RunRound(w, dir, cli, has, i == 0));
        std::printf("round %d of %d done\n", i + 1, runs);
        std::fflush(stdout);
    }
    const auto all = [&](Results Round::*m) {
        std::vector<const Results*> v;
        for (const Round& r : rounds)
            v.push_back(&(r.*m));
        return v;
    };
    const Round& last = rounds.back();
    if (!last.engine.empty()) {
        PrintMedians("engine (9 to 12: zutools-cli, one process per command)", all(&Round::engine));
        long peakKb = 0;
        for (const Round& r : rounds)
            peakKb = std::max(peakKb, r.peakKb);
        std::printf("  file size %.1f MB, peak RSS %ld KiB\n", last.engineSize / 1e6, peakKb);
    }
    if (!last.sqlite.empty()) {
        PrintMedians("sqlite (best of per-write and per-phase transactions)", all(&Round::sqlite));
        std::printf("  file size %.1f MB\n", last.sqliteSize / 1e6);
    }
    if (!last.lmdb.empty()) {
        PrintMedians("lmdb, no sync (best of per-write/per-phase transactions, with and without write map)",
                     all(&Round::lmdb));
        std::printf("  file size %.1f MB\n", last.lmdbSize / 1e6);
    }
    if (!last.raw.empty())
        PrintMedians("raw file I/O", all(&Round::raw));

    // Each ratio is taken within its round (the systems ran side by side
    // there); the median of those decides the goal.
    std::vector<std::vector<Ratio>> perRound;
    for (const Round& r : rounds)
        perRound.push_back(Ratios(r, n));
    if (!perRound.back().empty()) {
        std::printf("\nratios (median of the rounds [min-max]), each with its goal\n");
        for (const Ratio& first : perRound.back()) {
            std::vector<double> values;
            for (const auto& one : perRound)
                for (const Ratio& x : one)
                    if (x.what == first.what)
                        values.push_back(x.value);
            const double v = Median(values);
            char spread[64] = "";
            if (values.size() > 1)
                std::snprintf(spread, sizeof spread, "[%.2f-%.2f]", *std::min_element(values.begin(), values.end()),
                              *std::max_element(values.begin(), values.end()));
            if (!first.tag.empty()) {
                std::printf("  %-48s %7.2f %-13s [%s]\n", first.what.c_str(), v, spread, first.tag.c_str());
                continue;
            }
            const bool met = first.strict ? v < first.goal : first.atMost ? v <= first.goal : v >= first.goal;
            std::printf("  %-48s %7.2f %-13s [%s %.2f] %s\n", first.what.c_str(), v, spread,
                        first.strict ? "<" : first.atMost ? "<=" : ">=", first.goal, met ? "met" : "MISSED");
        }
    }
    // The databases the run made (hundreds of MB each) go, and the folder
    // too when the run made it.
    for (const char* f : {"bench.zud", "bench.sqlite", "bench.sqlite-wal", "bench.sqlite-shm", "bench.lmdb",
                          "bench.lmdb-lock"})
        ::unlink((dir + "/" + f).c_str());
    if (ownDir)
        ::rmdir(dir.c_str());
    return 0;
}
