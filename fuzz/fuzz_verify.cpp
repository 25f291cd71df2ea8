// The read-only verification (full, then quick) on any file and journal: it
// must neither crash nor change a byte of either.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "FuzzInput.h"
#include "Verify.h"

namespace {

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string db = fuzz::Lay(data, size);
    const std::string before = Contents(db), journal = Contents(db + ".jou");
    vlx::SVerifyOptions opt;
    vlx::VerifyDatabase(db, opt);
    opt.Quick = true;
    vlx::VerifyDatabase(db, opt);
    if (Contents(db) != before || Contents(db + ".jou") != journal)
        std::abort();
    return 0;
}
