// Type-safe printf-style formatting for the system's fixed texts.
//
// The texts use the classic conversions %s, %d, %u, %lu, %I64u, %I64d, %c,
// %x and %f/%g with flags, width and precision. Arguments are captured with
// their real type, so a 32-bit value printed with %lu or a 64-bit value
// printed with %I64u always comes out right on this platform.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

namespace vlx {

class FmtArg {
public:
    enum class Kind { Signed, Unsigned, Double, Text };

    template <class T, std::enable_if_t<std::is_integral<T>::value && std::is_signed<T>::value, int> = 0>
    FmtArg(T v) : m_kind(Kind::Signed), m_i(static_cast<int64_t>(v)) {}
    template <class T, std::enable_if_t<std::is_integral<T>::value && !std::is_signed<T>::value, int> = 0>
    FmtArg(T v) : m_kind(Kind::Unsigned), m_u(static_cast<uint64_t>(v)) {}
    template <class T, std::enable_if_t<std::is_enum<T>::value, int> = 0>
    FmtArg(T v) : m_kind(Kind::Signed), m_i(static_cast<int64_t>(v)) {}
    FmtArg(double v) : m_kind(Kind::Double), m_d(v) {}
    FmtArg(const char* s) : m_kind(Kind::Text), m_s(s ? s : "") {}
    FmtArg(const std::string& s) : m_kind(Kind::Text), m_s(s.c_str()) {}

    Kind kind() const { return m_kind; }
    int64_t AsSigned() const;
    uint64_t AsUnsigned() const;
    double AsDouble() const;
    const char* AsText() const { return m_kind == Kind::Text ? m_s : ""; }

private:
    Kind m_kind;
    union {
        int64_t m_i;
        uint64_t m_u;
        double m_d;
        const char* m_s;
    };
};

// Formats fmt with args. Missing arguments format as empty; a conversion's
// length modifier only decides the width the value is cut to (%hu 16 bits,
// %d/%u/%lu 32 bits as on the platform the texts were written for, %I64/%ll 64 bits).
std::string FormatText(const char* fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string Format(const char* fmt, const A&... args)
{
    return FormatText(fmt, {FmtArg(args)...});
}

} // namespace vlx
