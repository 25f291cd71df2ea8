// JSON texts of the --json forms: one object per line on stdout.
#pragma once

#include <string>

#include "VEKBlobDB.h"

namespace vlx {

// s as a JSON string literal (quotes included); bytes that are not valid
// UTF-8 are written as \u00XX so that the line stays valid JSON.
std::string JsonString(const std::string& s);
// The statistics block as one object, keyed by the printout's labels in
// snake_case, and the bytes a rebuild would reclaim.
std::string StatsJson(const CVEKBlobDB::SStats& s, uint64_t reclaimable);

} // namespace vlx
