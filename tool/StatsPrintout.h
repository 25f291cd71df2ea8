// The statistics printout shown after a database was opened.
#pragma once

#include <string>
#include <vector>

#include "VEKBlobDB.h"

namespace vlx {

// The lines of the printout, in order, for stats as GetStats filled them.
std::vector<std::string> StatsLines(const CVEKBlobDB::SStats& stats);

} // namespace vlx
