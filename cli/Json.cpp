/*
 * Builds JSON text by hand for the --json output, without a JSON library. One function turns
 * arbitrary bytes into a quoted literal, byte by byte; the other prints the statistics into a
 * fixed buffer. Neither adds a line break, so the caller ends the line.
 */
#include "Json.h"

#include <cstdio>

namespace vlx {

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Keep a well-formed UTF-8 sequence; escape a stray byte.
            const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            bool ok = len > 0 && i + len <= s.size();
            for (size_t k = 1; ok && k < len; ++k)
                ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            if (ok) {
                out.append(s, i, len);
                i += len - 1;
            } else {
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            }
        }
    }
    return out + "\"";
}

std::string StatsJson(const CVEKBlobDB::SStats& s, uint64_t reclaimable)
{
    char buf[512];
    // A Version of 0x0105 prints as "1.5". Keys and widest numbers take about 300 characters, so
    // 512 leave room.
    std::snprintf(buf, sizeof buf,
                  "{\"version\": \"%u.%u\", \"file_size\": %lld, \"flags\": %u, \"allocations\": %u, "
                  "\"removes\": %u, \"re_allocs\": %u, \"set_operations\": %u, \"get_operations\": %u, "
                  "\"last_optimized\": %u, \"oc\": %u, \"reclaimable_bytes\": %llu}",
                  (s.Version >> 8) & 0xFFu, s.Version & 0xFFu, static_cast<long long>(s.FileSize), s.Flags, s.Allocs,
                  s.Removes, s.ReAllocs, s.Sets, s.Gets, s.LastOptimized, s.ChangesAtOptimize,
                  static_cast<unsigned long long>(reclaimable));
    return buf;
}

} // namespace vlx
