/*
 * Turns the statistics of a database into indented text lines with aligned labels, ready to be
 * shown one by one.
 */
#include "StatsPrintout.h"

#include <ctime>

#include "Format.h"

namespace vlx {

std::vector<std::string> StatsLines(const CVEKBlobDB::SStats& s)
{
    // Starts empty, so that a time localtime_r cannot convert prints as a blank.
    char when[128] = "";
    const std::time_t t = static_cast<std::time_t>(s.LastOptimized);
    std::tm local {};
    if (localtime_r(&t, &local))
        std::strftime(when, sizeof when, "%c", &local);
    // The version sits in the two low bytes, the higher one first: 0x0302 prints as 3.2.
    return {
        Format("  Version.........: %u.%u", (s.Version >> 8) & 0xFF, s.Version & 0xFF),
        Format("  File Size.......: %I64d", s.FileSize),
        Format("  Flags...........: %d", s.Flags),
        Format("  Allocations.....: %lu", s.Allocs),
        Format("  Removes.........: %lu", s.Removes),
        Format("  ReAllocs........: %lu", s.ReAllocs),
        Format("  Set Operations..: %lu", s.Sets),
        Format("  Get Operations..: %lu", s.Gets),
        Format("  Last Optimized..: %s", when),
        Format("  OC..............: %lu", s.ChangesAtOptimize),
    };
}

} // namespace vlx
