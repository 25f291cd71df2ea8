// Open writable (journal recovery, self-repair), then the self-test.
#include <sstream>

#include "FuzzInput.h"
#include "VEKBlobDB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string db = fuzz::Lay(data, size);
    // No result is checked, so the self-test runs even after a failed open; what counts is that
    // nothing crashes.
    vlx::CVEKBlobDB e;
    (void)e.Open(db, false);
    std::ostringstream report;
    uint32_t errors = 0;
    (void)e.SelfTest(report, errors, nullptr, 0);
    (void)e.Close();
    return 0;
}
