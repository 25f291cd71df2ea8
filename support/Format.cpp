/*
 * Expands printf-style texts from typed arguments instead of C varargs. FormatText copies plain
 * characters, collects the flags, width and precision of each conversion, and turns the length
 * modifier into a bit width. AppendPrintf then converts the next argument to what the conversion
 * letter needs, cuts it to that width and lets snprintf lay it out with a length modifier of its
 * own, so the argument's type and the text need not agree.
 */
#include "Format.h"

#include <cstdio>
#include <vector>

namespace vlx {

// Converts whatever kind is stored; a text counts as 0 and a double loses its fraction.
int64_t FmtArg::AsSigned() const
{
    switch (m_kind) {
    case Kind::Signed: return m_i;
    case Kind::Unsigned: return static_cast<int64_t>(m_u);
    case Kind::Double: return static_cast<int64_t>(m_d);
    default: return 0;
    }
}

uint64_t FmtArg::AsUnsigned() const
{
    switch (m_kind) {
    case Kind::Signed: return static_cast<uint64_t>(m_i);
    case Kind::Unsigned: return m_u;
    case Kind::Double: return static_cast<uint64_t>(m_d);
    default: return 0;
    }
}

double FmtArg::AsDouble() const
{
    switch (m_kind) {
    case Kind::Signed: return static_cast<double>(m_i);
    case Kind::Unsigned: return static_cast<double>(m_u);
    case Kind::Double: return m_d;
    default: return 0.0;
    }
}

namespace {

void AppendPrintf(std::string& out, const std::string& form, const FmtArg* arg, char conv, int bits)
{
    char buf[512];
    int n = 0;
    switch (conv) {
    case 'd':
    case 'i': {
        long long v = arg ? arg->AsSigned() : 0;
        // The cut happens before printing: 70000 under %hd becomes 70000 - 65536 = 4464.
        if (bits == 32) v = static_cast<int32_t>(v);
        else if (bits == 16) v = static_cast<int16_t>(v);
        n = std::snprintf(buf, sizeof buf, (form + "lld").c_str(), v);
        break;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
        unsigned long long v = arg ? arg->AsUnsigned() : 0;
        // Needed for negative arguments: -1 arrives as 64 one bits, and the cut makes %u print
        // 4294967295.
        if (bits == 32) v = static_cast<uint32_t>(v);
        else if (bits == 16) v = static_cast<uint16_t>(v);
        n = std::snprintf(buf, sizeof buf, (form + "ll" + conv).c_str(), v);
        break;
    }
    case 'c': {
        int v = arg ? static_cast<int>(arg->AsSigned()) : 0;
        n = std::snprintf(buf, sizeof buf, (form + "c").c_str(), v);
        break;
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
        double v = arg ? arg->AsDouble() : 0.0;
        n = std::snprintf(buf, sizeof buf, (form + conv).c_str(), v);
        break;
    }
    case 's': {
        // A number under %s yields an empty text, though a width still pads it.
        const char* v = arg ? arg->AsText() : "";
        // Long texts (paths) bypass the fixed buffer.
        int need = std::snprintf(nullptr, 0, (form + "s").c_str(), v);
        if (need > 0) {
            std::vector<char> big(static_cast<size_t>(need) + 1);
            std::snprintf(big.data(), big.size(), (form + "s").c_str(), v);
            out.append(big.data(), static_cast<size_t>(need));
        }
        return;
    }
    default:
        return;
    }
    // snprintf returns the length it wanted, which may exceed the buffer; at most 511 characters
    // are taken, leaving out the terminating zero.
    if (n > 0)
        out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

} // namespace

std::string FormatText(const char* fmt, std::initializer_list<FmtArg> args)
{
    std::string out;
    if (!fmt)
        return out;
    const FmtArg* next = args.begin();
    const FmtArg* end = args.end();
    // Each pass leaves p on the last character it consumed, and the loop's own step moves beyond
    // it.
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            continue;
        }
        std::string form = "%";
        while (*p && std::string("-+ #0").find(*p) != std::string::npos)
            form += *p++;
        while (*p >= '0' && *p <= '9')
            form += *p++;
        if (*p == '.') {
            form += *p++;
            while (*p >= '0' && *p <= '9')
                form += *p++;
        }
        // Without a modifier, or with a single l, 32 bits apply: 5000000000 under %lu prints as
        // 705032704.
        int bits = 32;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            bits = 64;
            p += 3;
        } else if (p[0] == 'l' && p[1] == 'l') {
            bits = 64;
            p += 2;
        } else if (p[0] == 'h') {
            bits = 16;
            ++p;
        } else if (p[0] == 'l' || p[0] == 'z' || p[0] == 'j' || p[0] == 't' || p[0] == 'L') {
            ++p;
        }
        // The text ended inside a conversion; stopping here drops that piece and keeps the loop
        // from stepping past the terminator.
        if (!*p)
            break;
        // A conversion without an argument formats as empty (no padding either).
        if (next == end)
            continue;
        // The argument is used up even when the letter is unknown and prints nothing, so later
        // conversions keep their places.
        AppendPrintf(out, form, next++, *p, bits);
    }
    return out;
}

} // namespace vlx
