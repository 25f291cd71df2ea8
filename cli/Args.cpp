// The command line's words: options, numbers, selectors, --wait and --sync.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "CliCommon.h"

namespace vlx {
namespace {

// Options that take a value.
const char* const kValued[] = {"--file",  "--slack", "--report", "--records",   "--db",
                               "--wait", "-o",      "--sync",   "--if-reclaim", "-j"};
// Options that every command accepts.
const char* const kEveryCommand[] = {"--help", "--quiet", "--wait", "--sync"};

// Matters only for an option written without "=": its value is then the next word. A valued option
// missing from the table would leave that word to be parsed by itself.
bool TakesValue(const std::string& name)
{
    for (const char* v : kValued)
        if (name == v)
            return true;
    return false;
}

bool Allowed(const std::string& name, const std::vector<std::string>& allowed)
{
    for (const char* every : kEveryCommand)
        if (name == every)
            return true;
    for (const auto& al : allowed)
        if (al == name)
            return true;
    return false;
}

} // namespace

// Walks the words once, from first on. What does not look like an option becomes a positional,
// including a lone "--" or "-".
Args ParseArgs(int argc, char** argv, int first, const std::vector<std::string>& allowed)
{
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string s = argv[i];
        // -jN is -j N, as make takes it.
        if (s.size() > 2 && s.compare(0, 2, "-j") == 0 && s[2] != '=')
            s = "-j=" + s.substr(2);
        if (!((s.size() > 2 && s.compare(0, 2, "--") == 0) || s == "-o" || s.compare(0, 2, "-j") == 0)) {
            a.positional.push_back(s);
            continue;
        }
        std::string name = s, value;
        const size_t eq = s.find('=');
        // An inline value is split at the first "=", so "--file=a=b" gives "--file" and "a=b". The
        // rewritten "-j8" comes through here as "-j" and "8".
        if (eq != std::string::npos) {
            name = s.substr(0, eq);
            value = s.substr(eq + 1);
        } else if (TakesValue(name)) {
            if (i + 1 >= argc)
                throw UsageError {"option " + name + " needs a value"};
            // Stepping i keeps the value from being parsed again as a word of its own. It is taken
            // as it is, even when it starts with "--".
            value = argv[++i];
        }
        if (!Allowed(name, allowed))
            throw UsageError {"unknown option " + name};
        // A repeated option keeps its last value.
        a.options[name] = value;
    }
    return a;
}

uint64_t ParseNumber(const std::string& s, uint64_t max, const char* what)
{
    if (s.empty())
        throw UsageError {std::string("missing ") + what};
    int base = 10;
    std::string digits = s;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        digits = s.substr(2);
    }
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so
    // every character is checked first. A bare "0x" stays decimal and fails here on the "x".
    for (char c : digits)
        if (!(base == 10 ? std::isdigit(static_cast<unsigned char>(c)) : std::isxdigit(static_cast<unsigned char>(c))))
            throw UsageError {std::string("malformed ") + what + ": " + s};
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
    // strtoull returns its largest value on overflow, which a max of that size would let through:
    // errno tells them apart.
    if (errno == ERANGE || v > max)
        throw UsageError {std::string(what) + " out of range: " + s};
    return v;
}

CVEKBlobDB::SSelector SelectorAt(const Args& a, size_t at)
{
    if (a.positional.size() < at + 2)
        throw UsageError {"missing CLASS or OID"};
    // The two limits are the largest 16-bit and 32-bit values, so neither cast can cut a number
    // short.
    return CVEKBlobDB::SSelector(static_cast<uint16_t>(ParseNumber(a.positional[at], 65535, "CLASS")),
                                 static_cast<uint32_t>(ParseNumber(a.positional[at + 1], 4294967295ull, "OID")));
}

void NeedArgs(const Args& a, size_t min, size_t max)
{
    if (a.positional.size() < min)
        throw UsageError {"missing argument"};
    if (a.positional.size() > max)
        throw UsageError {"too many arguments"};
}

double WaitSeconds(const Args& a)
{
    if (!a.Has("--wait"))
        return 0;
    const std::string& s = a.options.at("--wait");
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    // An empty string also leaves end at a terminator, so it needs its own test. !(v >= 0) refuses
    // NaN as well as negatives, and the upper limit of 365 days refuses infinity.
    if (s.empty() || *end != 0 || errno == ERANGE || !(v >= 0) || v > 86400.0 * 365)
        throw UsageError {"malformed SECONDS: " + s};
    return v;
}

ESyncLevel SyncLevelOf(const Args& a)
{
    const auto it = a.options.find("--sync");
    if (it == a.options.end() || it->second == "normal")
        return kSyncNormal;
    if (it->second == "none")
        return kSyncNone;
    if (it->second == "full")
        return kSyncFull;
    throw UsageError {"malformed --sync: " + it->second + " (none, normal or full)"};
}

} // namespace vlx
