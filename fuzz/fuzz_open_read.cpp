// Open read-only, then list and read every record.
#include <vector>

#include "FuzzInput.h"
#include "VEKBlobDB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string db = fuzz::Lay(data, size);
    vlx::CVEKBlobDB e;
    (void)e.Open(db, true);
    std::vector<uint8_t> buf;
    for (const auto& kv : e.GetClassCounts()) {
        for (bool sequential : {false, true}) {
            vlx::TVZUOID oids;
            (void)e.GetOids(kv.first, oids, sequential);
            for (uint32_t oid : oids) {
                const vlx::CVEKBlobDB::SSelector sel(kv.first, oid);
                uint32_t n = 0;
                // A size that cannot be read, or one above 1 << 24 (16,777,216 bytes), skips the
                // record, so a size forged in the file cannot make the buffer huge.
                if (e.GetSize(sel, n) != vlx::kOk || n > (1u << 24))
                    continue;
                // The extra byte keeps buf.data() usable for a record of size 0.
                buf.resize(n + 1);
                (void)e.Get(sel, buf.data());
            }
        }
    }
    (void)e.Close();
    return 0;
}
