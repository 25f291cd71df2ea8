// The optimizer on whatever the file holds, then every record is read.
#include <vector>

#include "FuzzInput.h"
#include "VEKBlobDB.h"
#include "ZUSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Lay runs first: through Folder() it sets TMPDIR, before a temporary file name is asked for.
    const std::string db = fuzz::Lay(data, size);
    vlx::CVEKBlobDB e;
    (void)e.Open(db, false);
    (void)e.Optimize("#" + vlx::CZUFileSystem::GetTempFileName("ZUT"), nullptr, 0);
    std::vector<uint8_t> buf;
    (void)e.ForEachRecord([&](const vlx::CVEKBlobDB::SSelector& sel, uint32_t size) {
        if (size <= (1u << 24)) {
            // One byte more than the record, so that a record of size 0 still gets a real buffer.
            buf.resize(size + 1);
            (void)e.Get(sel, buf.data());
        }
        return true;
    });
    (void)e.Close();
    return 0;
}
