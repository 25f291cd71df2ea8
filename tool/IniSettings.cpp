/*
 * Reads and writes single values in a settings file of sections and name=value lines, in the
 * quoting style of QSettings. Nothing is cached: each read loads the whole file and searches its
 * text, and each write loads it, changes the text in memory and writes it all back. The functions
 * in namespace ini work on text alone, while the class deals with the path and the file. A missing
 * file counts as empty, so reads give their default and the first write creates it.
 */
#include "IniSettings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vlx {

namespace {

// The carriage return is among the blanks, so lines from a file with CR LF endings match as well.
// A text of blanks alone gives an empty string.
std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return std::string();
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Backslash escapes apply inside and outside quotes: QSettings writes a
// value with a backslash but nothing else special unquoted, the backslash
// doubled (C:\\data\\ for C:\data\).
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape other than n, t or r gives the character itself, which covers the backslash
        // and the quote. A lone backslash at the very end has nothing to escape and is kept.
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Values are stored plainly when that is unambiguous, else quoted with
// backslash escapes, as QSettings writes them.
std::string Decode(const std::string& raw)
{
    // Blanks around the value go before the quotes are looked at; blanks inside the quotes
    // survive. A single quote character is not a pair and stays.
    const std::string v = Trim(raw);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        return Unescape(v.substr(1, v.size() - 2));
    return Unescape(v);
}

std::string Encode(const std::string& v)
{
    // Outer blanks need quotes because Decode trims them away. An empty value is written as
    // nothing after the equals sign, which Decode reads back as empty. The value C:\data becomes
    // "C:\\data".
    bool plain = !v.empty() && v.front() != ' ' && v.back() != ' ';
    for (char c : v)
        if (c == '"' || c == '\\' || c == ';' || c == ',' || c == '=' || c == '\n' || c == '\r' || c == '\t')
            plain = false;
    if (plain || v.empty())
        return v;
    std::string out = "\"";
    for (char c : v) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

void MakeParents(const std::string& path)
{
    // For "/a/b/c.conf" this makes /a and then /a/b, and leaves the last part alone. The search
    // starts at 1 to skip the root slash. Results are ignored because existing folders fail too.
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1))
        ::mkdir(path.substr(0, p).c_str(), 0700);
}

// The text's lines as getline gives them: split at '\n', no empty line after
// a final '\n'.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// "[name]" (blanks around allowed) gives name.
bool SectionLine(const std::string& trimmed, std::string& name)
{
    // On false, name keeps its old value. Find and Update depend on that: they pass their current
    // section in and it must last until the next section line.
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']')
        return false;
    name = trimmed.substr(1, trimmed.size() - 2);
    return true;
}

} // namespace

CIniSettings::CIniSettings(std::string path) : m_path(path.empty() ? DefaultPath() : std::move(path)) {}

std::string CIniSettings::DefaultPath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // The XDG rules take only an absolute path here, so a relative or empty one is ignored in
    // favour of HOME.
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.config";
    }
    return base + "/Quintafy/Vellorix/3/ZUTools.conf";
}

namespace ini {

// The first match in the section wins, and value is left untouched when there is none. Lines ahead
// of any section line belong to the section with the empty name.
bool Find(const std::string& text, const std::string& section, const std::string& name, std::string& value)
{
    std::string current;
    for (const std::string& line : SplitLines(text)) {
        const std::string t = Trim(line);
        if (SectionLine(t, current))
            continue;
        // The split is at the first equals sign, so a value may contain others.
        const size_t eq = t.find('=');
        if (eq != std::string::npos && current == section && Trim(t.substr(0, eq)) == name) {
            value = Decode(t.substr(eq + 1));
            return true;
        }
    }
    return false;
}

std::string Update(const std::string& text, const std::string& section, const std::string& name,
                   const std::string& value)
{
    std::vector<std::string> lines = SplitLines(text);
    const std::string entry = name + "=" + Encode(value);
    std::string current;
    bool done = false;
    // Index at which a new entry goes: just after the last line of the section that is not blank.
    // npos means the section was not met.
    size_t sectionEnd = std::string::npos;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        const std::string t = Trim(lines[i]);
        if (SectionLine(t, current)) {
            if (current == section)
                sectionEnd = i + 1;
            continue;
        }
        if (current != section)
            continue;
        // Blank lines do not move the end, so the gap before the next section stays below the new
        // entry. For "[A]", "x=1", "", "[B]" an entry for A goes in at index 2, right after x=1.
        if (!t.empty())
            sectionEnd = i + 1;
        const size_t eq = t.find('=');
        if (eq != std::string::npos && Trim(t.substr(0, eq)) == name) {
            lines[i] = entry;
            done = true;
        }
    }
    if (!done) {
        if (sectionEnd == std::string::npos) {
            // A new section is set off by one blank line, unless the text is empty or already ends
            // with one.
            if (!lines.empty() && !Trim(lines.back()).empty())
                lines.push_back(std::string());
            lines.push_back("[" + section + "]");
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
        }
    }
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

} // namespace ini

bool CIniSettings::Load(std::string& text) const
{
    text.clear();
    // O_NONBLOCK: a FIFO at the settings name must not hang the tool.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // A file that does not exist is a success with empty text; other failures to open it are not,
    // and WriteString then leaves the file alone.
    if (fd < 0)
        return errno == ENOENT;
    struct stat st {};
    // Directories, devices and pipes are refused along with files over the limit, before memory is
    // set aside.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= kMaxSettingsBytes;
    if (ok) {
        // The size that is there, checked above, bounds what is allocated.
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, &text[got], text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
        // A file that grew while being read is not taken half.
        char more;
        ok = got < static_cast<size_t>(st.st_size) || ::read(fd, &more, 1) == 0;
    }
    ::close(fd);
    return ok;
}

int CIniSettings::ReadInt(const std::string& section, const std::string& name, int def)
{
    std::string text, v;
    if (!Load(text) || !ini::Find(text, section, name, v))
        return def;
    // strtol reports a range error only through errno and does not clear it, so it must be 0
    // beforehand.
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // No digits or a number outside int gives the default. Text after the digits is ignored, so
    // "12abc" reads as 12.
    if (end == v.c_str() || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return def;
    return static_cast<int>(n);
}

std::string CIniSettings::ReadString(const std::string& section, const std::string& name, const std::string& def)
{
    std::string text, v;
    // An entry that is there but empty gives an empty string, not the default.
    return Load(text) && ini::Find(text, section, name, v) ? v : def;
}

void CIniSettings::WriteString(const std::string& section, const std::string& name, const std::string& value)
{
    // A file that cannot be read whole is left as it is rather than replaced
    // by the one value.
    std::string text;
    if (!Load(text))
        return;
    // The new text is complete before the stream below truncates the file, and the folders are
    // made first because a stream does not create them.
    const std::string updated = ini::Update(text, section, name, value);
    MakeParents(m_path);
    std::ofstream out(m_path, std::ios::trunc | std::ios::binary);
    out << updated;
}

} // namespace vlx
