/*
 * Walks a database's records in selector order and hashes them. A fast pass hands records over
 * until it meets corruption; a second pass then resumes behind the last selector handed over and
 * lets single records fail. Both passes share one hand-over function, which remembers that
 * selector and whether the callback asked to stop.
 */
#include "ContentDigest.h"

#include "DbFormat.h"
#include "Sha256.h"

namespace vlx {

using Sel = CVEKBlobDB::SSelector;

uint32_t ReadEachReadable(CVEKBlobDB& db, const std::function<bool(const Sel&, const uint8_t*, uint32_t)>& fn,
                          const std::function<void(const Sel&)>& skipped)
{
    bool stopped = false;
    bool any = false;
    Sel last;
    const auto hand = [&](const Sel& sel, const uint8_t* data, uint32_t size) {
        if (!fn(sel, data, size)) {
            stopped = true;
            return false;
        }
        any = true;
        last = sel;
        return true;
    };
    // The fast pass reads through large blocks; after a record it cannot
    // read, the rest is read one record at a time.
    uint32_t r = db.ReadEachRecord(hand);
    // A stop asked for by fn must not start the second pass.
    if (r == kErrCorrupted && !stopped) {
        std::vector<uint8_t> buf;
        uint32_t failed = kOk;
        (void)db.ForEachRecord([&](const Sel& sel, uint32_t size) {
            // If the fast pass got as far as selector 5, then 3 and 5 are passed over and 7 is
            // read. While any is false, last names no record yet and nothing is passed over.
            if (any && !(last < sel))
                return true; // handed over by the fast pass
            // data() of an empty vector may be null, so a record of size 0 still gets one byte.
            buf.resize(size > 0 ? size : 1);
            const uint32_t g = db.Get(sel, buf.data());
            if (g == kErrCorrupted) {
                if (skipped)
                    skipped(sel);
                return true;
            }
            if (g != kOk) {
                failed = g;
                return false;
            }
            return hand(sel, buf.data(), size);
        });
        // Replaces the corruption code: a walk that merely skipped records ends as kOk.
        r = failed;
    }
    if (r != kOk)
        return r;
    return stopped ? static_cast<uint32_t>(kErrCancelled) : static_cast<uint32_t>(kOk);
}

uint32_t DigestContent(CVEKBlobDB& db, SContentDigest& out, const std::function<void(const Sel&, bool)>& progress)
{
    CSha256 sha;
    out = SContentDigest();
    const uint32_t r = ReadEachReadable(
        db,
        [&](const Sel& sel, const uint8_t* data, uint32_t size) {
            // 2 + 4 + 4 bytes. The size in front fixes where the payload ends, so bytes moved
            // between neighbouring records change the digest.
            uint8_t head[10];
            Put16(head, sel.Class);
            Put32(head + 2, sel.Oid);
            Put32(head + 6, size);
            sha.Update(head, sizeof head);
            sha.Update(data, size);
            ++out.Records;
            if (progress)
                progress(sel, false);
            return true;
        },
        [&](const Sel& sel) {
            out.Skipped.push_back(sel);
            if (progress)
                progress(sel, true);
        });
    out.Hex = CSha256::Hex(sha.Final());
    return r;
}

} // namespace vlx
