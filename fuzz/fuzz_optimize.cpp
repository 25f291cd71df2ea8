// The optimizer on whatever the file holds, then every record is read.
#include <vector>

#include "FuzzInput.h"
#include "VEKBlobDB.h"
#include "ZUSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string db = fuzz::Lay(data, size);
    vlx::CVEKBlobDB e;
    (void)e.Open(db, false);
    (void)e.Optimize("#" + vlx::CZUFileSystem::GetTempFileName("ZUT"), nullptr, 0);
    std::vector<uint8_t> buf;
    for (const auto& kv : e.GetRecordIndex()) {
        if (kv.second.Size > (1u << 24))
            continue;
        buf.resize(kv.second.Size + 1);
        (void)e.Get(kv.first, buf.data());
    }
    (void)e.Close();
    return 0;
}
