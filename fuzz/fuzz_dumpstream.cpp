// The dump stream as anyone may hand it to load: the reader's two passes,
// checking only (the size of the file known, a spool written) and reading
// every record (the size not known, as from a pipe). Both must come to the
// same verdict and the same records; the spool must hold what was read; a stream
// they accept must come out of the writer byte for byte (its reserved head
// bytes being 0). A size in the stream that the bytes do not back must not
// allocate it: libFuzzer's malloc limit stops a run that tries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DumpStream.h"
#include "FuzzInput.h"

namespace {

using Sel = vlx::CVEKBlobDB::SSelector;

std::vector<uint8_t> Contents(std::FILE* f)
{
    std::vector<uint8_t> bytes;
    std::fflush(f);
    std::rewind(f);
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Clean();
    const std::string path = fuzz::Folder() + "/stream.dump";
    fuzz::WriteFile(path, data, size);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    std::FILE* spool = std::tmpfile();
    if (!in || !spool)
        std::abort();

    // Pass 1: check only.
    vlx::SDumpSummary checked;
    std::vector<Sel> sels;
    const bool ok = vlx::ReadDumpStream(in, spool, size, checked, &sels, nullptr);
    if (sels.size() != checked.Records)
        std::abort();
    const std::vector<uint8_t> spooled = Contents(spool);
    if (spooled.size() > size || (!spooled.empty() && std::memcmp(spooled.data(), data, spooled.size()) != 0) ||
        (ok && spooled.size() != size))
        std::abort();

    // Pass 2: every record read, the size not known; the records written
    // again as they come.
    std::rewind(in);
    char* rewritten = nullptr;
    size_t rewrittenSize = 0;
    std::FILE* out = open_memstream(&rewritten, &rewrittenSize);
    if (!out)
        std::abort();
    vlx::CDumpWriter writer(out);
    writer.Head(checked.Flags);
    vlx::SDumpSummary read;
    size_t at = 0;
    uint64_t bytes = 0;
    const bool ok2 = vlx::ReadDumpStream(in, nullptr, UINT64_MAX, read, nullptr,
                                         [&](const Sel& sel, const std::vector<uint8_t>& payload) {
                                             if (at >= sels.size() || sels[at] != sel)
                                                 std::abort();
                                             ++at;
                                             bytes += payload.size();
                                             writer.Record(sel, payload.data(), static_cast<uint32_t>(payload.size()));
                                             return true;
                                         });
    writer.Trailer();
    std::fclose(out);
    if (ok2 != ok || read.Records != at || at != sels.size() || bytes != read.PayloadBytes)
        std::abort();
    if (ok) {
        if (read.Records != checked.Records || read.PayloadBytes != checked.PayloadBytes || read.Flags != checked.Flags)
            std::abort();
        const bool reservedZero = size >= 16 && std::memcmp(data + 12, "\0\0\0\0", 4) == 0;
        if (reservedZero && (rewrittenSize != size || std::memcmp(rewritten, data, size) != 0))
            std::abort();
    }
    std::free(rewritten);
    std::fclose(spool);
    std::fclose(in);
    return 0;
}
