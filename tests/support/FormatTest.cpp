// vlx::Format: the printf-style conversions the fixed texts use, with the
// width each length modifier stands for.
#include <cstdint>
#include <string>

#include "Format.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

// Compares the text Format builds from printf-style patterns with literal results. The test fills
// one table whose rows pair finished text with wanted text, so every Format call has run before
// the loop compares anything. A mismatch prints the row's label and the loop goes on, so one run
// shows all failing rows.
struct FormatCase {
    const char* what;
    std::string got;
    std::string want;
};

// The conversion, not the argument's own type, decides how many bits are printed: %d of the 64-bit
// 0x100000007 keeps the low 32 bits and gives 7. A conversion with no argument left yields nothing
// at all, not even its padding, so "[%4u]" becomes "[]".
TEST(FormatTest, ConversionsWidthsAndArgumentSizes)
{
    // Must not fit in 32 bits, or %lu and %I64u would print the same digits. %lu keeps 5000000000
    // - 4294967296 = 705032704.
    const uint64_t fiveBillion = 5000000000ull;
    const std::string longPath(700, 'p');
    const FormatCase cases[] = {
        {"text", Format("  %s", "main.zud"), "  main.zud"},
        {"std::string text", Format("[%s]", std::string("abc")), "[abc]"},
        {"text padded", Format("[%5s|%-5s]", "ab", "cd"), "[   ab|cd   ]"},
        {"text longer than any fixed buffer", Format("%s!", longPath), longPath + "!"},
        {"signed", Format("%d", -42), "-42"},
        {"signed width", Format("[%5d]", -42), "[  -42]"},
        {"signed cut to 32 bits", Format("%d", int64_t(0x100000007ll)), "7"},
        {"unsigned", Format("%u", 7u), "7"},
        {"unsigned width", Format("[%4u]", 7u), "[   7]"},
        {"unsigned zero padded", Format("%04u", 7u), "0007"},
        {"unsigned left aligned", Format("[%-4u]", 7u), "[7   ]"},
        {"negative through %u wraps at 32 bits", Format("%u", -1), "4294967295"},
        {"version pair", Format("%u.%u", 3, 0), "3.0"},
        {"%lu keeps a 32-bit value", Format("%lu", uint32_t(4000000000u)), "4000000000"},
        {"%lu cuts a 64-bit value to 32 bits", Format("%lu", fiveBillion), "705032704"},
        {"%I64u prints 64 bits in full", Format("%I64u", fiveBillion), "5000000000"},
        {"%I64u largest value", Format("%I64u", UINT64_MAX), "18446744073709551615"},
        {"%I64u of a 32-bit value", Format("%I64u", 102u), "102"},
        {"%I64u width", Format("[%12I64u]", fiveBillion), "[  5000000000]"},
        {"%I64d negative", Format("%I64d", int64_t(-5000000000ll)), "-5000000000"},
        {"%I64d file size", Format("  File Size.......: %I64d", int64_t(106)), "  File Size.......: 106"},
        {"percent sign", Format("100%% of %u", 3u), "100% of 3"},
        {"only percent signs", Format("%%%%"), "%%"},
        {"missing number formats empty", Format("%u and %u", 1u), "1 and "},
        {"missing text formats empty", Format("<%s>"), "<>"},
        {"missing padded number formats empty", Format("[%4u]"), "[]"},
        {"mixed", Format("%s: %lu records, %I64u bytes", "db", 12u, fiveBillion),
         "db: 12 records, 5000000000 bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

} // namespace
} // namespace vlx::test
