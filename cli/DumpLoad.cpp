// digest, dump and load: the database's content independent of its layout.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CliCommon.h"
#include "DumpStream.h"
#include "Json.h"
#include "Progress.h"
#include "ContentDigest.h"
#include "VEKBlobDB.h"
#include "Verify.h"
#include "ZUException.h"
#include "ZUSupport.h"

namespace vlx {
namespace {

using Sel = CVEKBlobDB::SSelector;

// Both ways of loading into an existing database are all or nothing: one
// engine batch, held in memory (its new records mostly written once,
// straight into free space or past the index; the rest through the
// journal), or a private copy of the database that replaces it once every
// record is in (the database's bytes copied, the payloads written once).
// The batch serves while what it holds fits this bound and its payloads are
// no more than the copy would copy.
constexpr uint64_t kLoadBatchBytes = 256ull << 20;
// The batches that fill a private file are smaller: they need not be one,
// and a batch's blocks are kept across batches, so smaller ones fault in
// fewer fresh pages (32 MiB loaded 400 MB in 1.16 s where 256 MiB took
// 1.36 s, and in 68 MB of memory instead of 290 MB).
constexpr uint64_t kPrivateBatchBytes = 32ull << 20;
// What a record costs the batch besides its payload (the operation and its
// index entry), counted against the same bound: many empty records must
// not slip past it.
constexpr uint64_t kLoadBatchRecordBytes = 64;

bool LoadAsBatch(const SDumpSummary& stream, uint64_t dbSize)
{
    return stream.PayloadBytes + stream.Records * kLoadBatchRecordBytes <= kLoadBatchBytes &&
           stream.PayloadBytes <= dbSize;
}

// Reads every payload of db in selector order and hands it to fn; 0 or a
// code. A record that cannot be read (its entry finds no intact record, as
// a crash can leave one) does not stop the rest: it is named on stderr and
// added to skipped.
template <class F>
uint32_t ForEachRecord(CVEKBlobDB& db, CProgressBar& bar, std::vector<Sel>& skipped, F&& fn)
{
    uint64_t total = 0;
    (void)db.ForEachRecord([&](const Sel&, uint32_t) { return ++total, true; });
    uint64_t done = 0;
    const uint32_t r = ReadEachReadable(
        db,
        [&](const Sel& sel, const uint8_t* data, uint32_t size) {
            if (!fn(sel, data, size))
                return false;
            bar.Update(++done, total);
            return true;
        },
        [&](const Sel& sel) {
            skipped.push_back(sel);
            WarnLeftOut(db.GetFileName(), sel, std::string());
            bar.Update(++done, total);
        });
    // fn stops the walk only when it could not write what it was handed.
    if (r == kErrCancelled)
        return static_cast<uint32_t>(FileErrorCode(EIO));
    return r == kOk ? 0 : r;
}

// The end of a dump or digest that left records out: the one error line.
int LeftOut(const std::string& db, const std::vector<Sel>& skipped, const char* what)
{
    return FailLeftOut(db, skipped.size(), std::string("the ") + what + " (named above)");
}

// Opens db for reading as dump and digest do, and takes the read turn that
// the whole run reads in (hold): one state of the database, whoever else
// writes it. A pending journal means a half-done change that a writable
// open would roll back, so its state is not read. 0 or the exit status.
int OpenToDump(CVEKBlobDB& db, const std::string& path, std::unique_ptr<CVEKBlobDB::CReadHold>& hold)
{
    const uint32_t r = OpenForReading(db, path);
    if (r != kOk)
        return 1;
    // The hold's turn, like the open's, refuses a journal a writer killed
    // meanwhile left pending (19004, or 10503 for a damaged one).
    hold = std::make_unique<CVEKBlobDB::CReadHold>(db);
    return hold->Result() != kOk ? Fail(hold->Result(), path) : 0;
}

// The bytes a regular file holds from its position on; UINT64_MAX for
// anything else (a pipe, a terminal).
uint64_t FileSizeOf(std::FILE* f)
{
    struct stat st;
    const off_t at = ftello(f);
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || at < 0)
        return UINT64_MAX;
    return st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
}

} // namespace

int CmdDigest(const Args& a)
{
    NeedArgs(a, 1, 1);
    CVEKBlobDB db;
    Configure(db);
    std::unique_ptr<CVEKBlobDB::CReadHold> hold;
    if (const int refused = OpenToDump(db, a.positional[0], hold))
        return refused;
    CProgressBar bar(ProgressWanted(a), "digest");
    uint64_t total = 0;
    (void)db.ForEachRecord([&](const Sel&, uint32_t) { return ++total, true; });
    uint64_t done = 0;
    SContentDigest digest;
    const uint32_t r = DigestContent(db, digest, [&](const Sel& sel, bool skipped) {
        if (skipped)
            WarnLeftOut(db.GetFileName(), sel, std::string());
        bar.Update(++done, total);
    });
    bar.Finish();
    hold.reset();
    if (r != kOk)
        return Fail(r, a.positional[0]);
    // The digest of the records that could be read, even when some could not.
    const std::string& hex = digest.Hex;
    const uint64_t count = digest.Records;
    const std::vector<Sel>& skipped = digest.Skipped;
    if (a.Has("--json"))
        std::printf("{\"sha256\": \"%s\", \"records\": %llu}\n", hex.c_str(), static_cast<unsigned long long>(count));
    else
        std::printf("%s  %llu records\n", hex.c_str(), static_cast<unsigned long long>(count));
    std::fflush(stdout);
    return skipped.empty() ? 0 : LeftOut(a.positional[0], skipped, "digest");
}

int CmdDump(const Args& a)
{
    NeedArgs(a, 1, 1);
    CVEKBlobDB db;
    Configure(db);
    std::unique_ptr<CVEKBlobDB::CReadHold> hold;
    if (const int refused = OpenToDump(db, a.positional[0], hold))
        return refused;
    std::FILE* out = stdout;
    const std::string output = a.Has("-o") ? a.options.at("-o") : std::string("the standard output");
    if (a.Has("-o") && !(out = std::fopen(output.c_str(), "wb")))
        return Fail(FileErrorCode(errno), output);
    // Written in 1 MB pieces rather than stdio's 4 KB; the buffer outlives
    // the stream (stdout's for good: it is flushed again at exit).
    static std::vector<char> buffer(1u << 20);
    std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
    CDumpWriter writer(out);
    writer.Head(db.GetFlags());
    CProgressBar bar(ProgressWanted(a), "dump");
    std::vector<Sel> skipped;
    const uint32_t r = ForEachRecord(db, bar, skipped, [&](const Sel& sel, const uint8_t* data, uint32_t size) {
        writer.Record(sel, data, size);
        return writer.Ok();
    });
    bar.Finish();
    hold.reset();
    // A stream of the records that could be read is whole: its trailer
    // counts them.
    if (r == 0)
        writer.Trailer();
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    if (r != 0)
        return Fail(r, a.positional[0]);
    if (!writer.Ok() || !closed)
        return Fail(FileErrorCode(EIO), output);
    return skipped.empty() ? 0 : LeftOut(a.positional[0], skipped, "dump");
}

namespace {

// Records written into a database by batches of bounded size: a batch
// writes its new records once, side by side, and its index pages once,
// where a Set per record pays for every index entry and header on its own.
// For a file nobody sees before it is complete: the batches need not be one.
class CBoundedBatches {
public:
    explicit CBoundedBatches(CVEKBlobDB& db) : m_db(db) {}
    // kOk or the code of the batch this record completed.
    uint32_t Add(const Sel& sel, const std::vector<uint8_t>& data)
    {
        // No slack: a dump carries no layout.
        m_batch.Set(sel, data.data(), static_cast<uint32_t>(data.size()), 0);
        m_held += data.size() + kLoadBatchRecordBytes;
        return m_held >= kPrivateBatchBytes ? Flush() : static_cast<uint32_t>(kOk);
    }
    uint32_t Flush()
    {
        if (m_batch.Count() == 0)
            return kOk;
        const uint32_t r = m_db.WriteBatch(m_batch);
        m_batch.Clear();
        m_held = 0;
        return r;
    }

private:
    CVEKBlobDB& m_db;
    CVEKBlobDB::CBatch m_batch;
    uint64_t m_held = 0;
};

// A load into a database that does not exist yet reads the stream once:
// each record goes into a private file as soon as it is checked, and a
// damaged or truncated stream discards that file, so the database's name
// sees nothing before the whole stream proved sound. in is closed by the
// caller.
int LoadIntoNew(const Args& a, const std::string& dbPath, std::FILE* in, const std::string& input)
{
    const uint64_t known = FileSizeOf(in);
    CDumpReader reader(in, nullptr, known);
    uint32_t flags = 0;
    if (!reader.Head(flags))
        return Fail(kCliBadStream, input);
    CPrivateFile copy;
    uint32_t r = copy.Make(FolderOf(dbPath), NameOf(dbPath) + ".load");
    if (r != 0)
        return Fail(r, FolderOf(dbPath));
    copy.CloseFd();
    CVEKBlobDB target;
    Configure(target);
    // Nobody sees the file before CommitAs syncs it and renames it into
    // place, and a load stopped before that leaves none of its records
    // whatever reached the device: syncing on the way buys nothing.
    target.SetSyncLevel(kSyncNone);
    r = target.Create(copy.Path(), flags & kCompressFlag);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    // A pipe tells no size to count against: the bar shows only what a
    // file's size measures.
    CProgressBar bar(ProgressWanted(a) && known != UINT64_MAX, "load");
    CBoundedBatches batches(target);
    std::vector<uint8_t> payload;
    for (;;) {
        Sel sel;
        uint32_t size = 0;
        const int n = reader.Next(sel, size, &payload);
        if (n < 0)
            return Fail(kCliBadStream, input);
        if (n == 0)
            break;
        r = batches.Add(sel, payload);
        if (r != kOk)
            return Fail(r, a.positional[0]);
        bar.Update(known - reader.Left(), known);
    }
    r = batches.Flush();
    bar.Finish();
    if (r == kOk)
        r = target.Close();
    if (r != kOk)
        return Fail(r, a.positional[0]);
    r = copy.CommitAs(dbPath);
    return r == 0 ? 0 : Fail(r, a.positional[0]);
}

// The writing pass of load: reads the checked stream again from in and
// hands each record to store, which returns kOk or a code. The stream must
// name the same selectors as in the checking pass. kOk, kCliBadStream or
// store's code.
uint32_t LoadPass(std::FILE* in, const std::vector<Sel>& sels, CProgressBar& bar,
                  const std::function<uint32_t(const Sel&, const std::vector<uint8_t>&)>& store)
{
    size_t done = 0;
    uint32_t failed = kOk;
    SDumpSummary again;
    const bool ok = ReadDumpStream(in, nullptr, FileSizeOf(in), again, nullptr,
                                   [&](const Sel& sel, const std::vector<uint8_t>& data) {
                                       if (done >= sels.size() || sels[done] != sel)
                                           return false; // the stream changed between the passes
                                       failed = store(sel, data);
                                       bar.Update(++done, sels.size());
                                       return failed == kOk;
                                   });
    if (failed != kOk)
        return failed;
    return ok && done == sels.size() ? static_cast<uint32_t>(kOk) : static_cast<uint32_t>(kCliBadStream);
}

} // namespace

int CmdLoad(const Args& a)
{
    NeedArgs(a, 1, 2);
    // Through a symbolic link the file it names is loaded into (made there
    // when it does not exist yet); the link stays.
    const std::string dbPath = ResolveLinks(DefaultEnv(), a.positional[0]);
    IEnv& env = DefaultEnv();

    std::FILE* in = stdin;
    CPrivateFile spoolFile;
    std::FILE* spool = nullptr;
    const std::string input = a.positional.size() == 2 ? a.positional[1] : std::string("the standard input");
    if (a.positional.size() == 2 && !(in = std::fopen(input.c_str(), "rb")))
        return Fail(FileErrorCode(errno), input);
    // The stream is read in large pieces rather than stdio's 4 KB. The
    // buffers are ours (stdio takes a size only with one) and outlive the
    // streams: declared before the closers, stdin's for good.
    constexpr size_t kStreamBuffer = 1u << 20;
    static std::vector<char> stdinBuffer;
    std::vector<char> inBuffer, spoolBuffer;
    std::vector<char>& mine = in == stdin ? stdinBuffer : inBuffer;
    mine.resize(kStreamBuffer);
    std::setvbuf(in, mine.data(), _IOFBF, kStreamBuffer);
    struct SCloser {
        std::FILE*& f;
        ~SCloser()
        {
            if (f && f != stdin)
                std::fclose(f);
        }
    } closeIn {in}, closeSpool {spool};
    SFileStat st;
    if (env.Stat(dbPath, st) != 0)
        return LoadIntoNew(a, dbPath, in, input);

    // Pass 1: the whole stream is checked before anything is written. A
    // stream from stdin is kept in a private spool file for pass 2.
    if (in == stdin) {
        uint32_t r = spoolFile.Make(CZUFileSystem::GetTempFolder(), "zuload");
        if (r == 0 && !(spool = fdopen(dup(spoolFile.Fd()), "w+b")))
            r = FileErrorCode(errno);
        if (r != 0)
            return Fail(r, spoolFile.Path().empty() ? CZUFileSystem::GetTempFolder() : spoolFile.Path());
    }
    if (spool) {
        spoolBuffer.resize(kStreamBuffer);
        std::setvbuf(spool, spoolBuffer.data(), _IOFBF, kStreamBuffer);
    }
    SDumpSummary summary;
    std::vector<Sel> sels;
    if (!ReadDumpStream(in, spool, FileSizeOf(in), summary, &sels, nullptr))
        return Fail(kCliBadStream, input);
    std::FILE* second = spool ? spool : in;
    if (std::fflush(second) != 0 || std::fseek(second, 0, SEEK_SET) != 0)
        return Fail(FileErrorCode(errno ? errno : EIO), spool ? spoolFile.Path() : input);

    // A database gone during pass 1 is made anew from the checked stream.
    if (env.Stat(dbPath, st) != 0)
        return LoadIntoNew(a, dbPath, second, input);

    // The database as it is now (an interrupted change recovered first, as
    // for every writing command, and held under the exclusive lock), and the
    // selectors it already holds.
    CVEKBlobDB current;
    Configure(current);
    CProgressBar bar(ProgressWanted(a), "load");
    // The private copy takes the database's place: nobody may write the
    // database between the copy of its bytes and the swap, so that way
    // holds it alone. The batch takes its turn like any writer.
    current.SetExclusive(!LoadAsBatch(summary, st.Size));
    uint32_t r = current.Open(dbPath, false);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    const auto anyThere = [&] {
        if (!a.Has("--replace"))
            for (const Sel& s : sels)
                if (current.HasRecord(s))
                    return true;
        return false;
    };
    if (anyThere())
        return Fail(kCliRecordExists, a.positional[0]);

    // Pass 2 into the database itself: every record into one batch,
    // which the engine commits all or nothing. Another program may have
    // added one of the selectors while the batch was filled: the look
    // is taken again in the batch's own turn.
    if (LoadAsBatch(summary, st.Size)) {
        CVEKBlobDB::CBatch batch;
        r = LoadPass(second, sels, bar, [&](const Sel& sel, const std::vector<uint8_t>& data) {
            batch.Set(sel, data.data(), static_cast<uint32_t>(data.size()), 0);
            return static_cast<uint32_t>(kOk);
        });
        if (r == kOk) {
            CVEKBlobDB::CWriteHold hold(current);
            r = hold.Result();
            if (r == kOk && anyThere())
                return Fail(kCliRecordExists, a.positional[0]);
            if (r == kOk)
                r = current.WriteBatch(batch);
        }
        bar.Finish();
        if (r == kOk)
            r = current.Close();
        return r == kOk ? 0 : Fail(r, a.positional[0]);
    }
    (void)current.Flush(); // only read from here on

    // Pass 2 into a private copy of the database that takes its place only
    // once every record is in: a killed or failed load leaves none of them.
    CPrivateFile copy;
    r = copy.Make(FolderOf(dbPath), NameOf(dbPath) + ".load");
    if (r != 0)
        return Fail(r, FolderOf(dbPath));
    CVEKBlobDB target;
    Configure(target);
    // Nobody sees the copy before CommitAs syncs it and renames it into
    // place, and a load stopped before that leaves none of its records
    // whatever reached the device: syncing on the way buys nothing.
    target.SetSyncLevel(kSyncNone);
    const int fd = OpenRegular(env, dbPath, O_RDONLY);
    if (fd < 0)
        return Fail(FileErrorCode(-fd), a.positional[0]);
    const int64_t size = env.Size(fd);
    r = size < 0 ? FileErrorCode(static_cast<int>(-size)) : CopyBytes(fd, copy.Fd(), static_cast<uint64_t>(size), nullptr);
    env.Close(fd);
    copy.CloseFd();
    if (r == 0)
        r = target.Open(copy.Path(), false);
    if (r != 0 && r != kOk)
        return Fail(r, a.positional[0]);
    CBoundedBatches batches(target);
    r = LoadPass(second, sels, bar,
                 [&](const Sel& sel, const std::vector<uint8_t>& data) { return batches.Add(sel, data); });
    if (r == kOk)
        r = batches.Flush();
    bar.Finish();
    if (r != kOk)
        return Fail(r, a.positional[0]);
    r = target.Close();
    if (r != kOk)
        return Fail(r, a.positional[0]);
    r = copy.CommitAs(dbPath);
    if (r != 0)
        return Fail(r, a.positional[0]);
    (void)current.Close(); // it was only read
    return 0;
}

} // namespace vlx
