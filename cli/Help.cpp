// The texts of COMMAND --help.
#include <cstring>

#include "CliCommon.h"

namespace vlx {
namespace {

// Pairs a command name with the text its --help shows. The entries of kHelp are filled by
// position, so command stays the first field and text the second. Both point at string literals,
// which live as long as the program: nothing here owns or frees memory, and CommandHelp can hand
// text out directly.
struct SHelp {
    const char* command;
    const char* text;
};

// Adjacent literals join into one text, so the commas alone separate fields and entries; each text
// supplies its own line breaks, the last one included. The texts repeat rules kept in other code
// and must change along with it: put's default slack of 10, its range 0 to 100 and the reserved
// selector 0 0 are CmdPut's; ls asks for CLASS with --sequential because CmdLs refuses the option
// without it; the processors as default for -j come from JobsOf, and the four endings under check
// from HasDatabaseExtension; "reclaimable_bytes" is the key StatsJson writes.
constexpr SHelp kHelp[] = {
    {"diagnose", "Runs the self-test on the database's files (all four; with --expert DB alone) and writes the\n"
                 "report to the temp folder's zutoolsdiag.txt or to --report FILE. --yes answers Yes.\n"
                 "Several databases or a folder: -j N at once (default: the processors), the output and the\n"
                 "report in their order, the exit status the largest of theirs.\n"},
    {"optimize", "Rebuilds the database's files densely (all four; with --expert DB alone). The temp folder\n"
                 "needs room for each file's size plus a reserve of 52428800 bytes (50 MiB).\n"
                 "Several databases or a folder: -j N at once (default: the processors), the output in their\n"
                 "order, the exit status the largest of theirs. --if-reclaim PERCENT (0 to 100) rebuilds a\n"
                 "file alone only when a rebuild would give back at least PERCENT % of its size, and says\n"
                 "\"PATH: skipped, ...\" or \"PATH: rebuilt, ...\" for each.\n"},
    {"testread", "Reads every record of DB; --sequential reads them in file order.\n"},
    {"createdb", "Fills the scratch database (or --db FILE) with N records (default 2000000); stops when\n"
                 "the database cannot be created.\n"},
    {"testdb", "Exercises the scratch database (or --db FILE); stops when it cannot be opened.\n"},
    {"xtest", "Counts the record headers of DB and its free entries; exit 1 after the counts when DB is\n"
              "not a database, its header is damaged or the record chain breaks early.\n"},
    {"create", "Creates an empty database, replacing an existing file; --compress stores payloads compressed.\n"},
    {"stats", "Prints the statistics block and \"Reclaimable.....: N\", the bytes a rebuild would give back;\n"
              "--json prints it as one JSON object (\"reclaimable_bytes\": N).\n"},
    {"put", "Stores the bytes of F (or of stdin) under CLASS OID; --slack PCT adds room, 0 to 100\n"
            "(default 10). A record holds at most 4294901759 bytes; the selector 0 0 is reserved.\n"},
    {"get", "Writes the record's bytes to F (or stdout).\n"},
    {"rm", "Removes the record.\n"},
    {"ls", "Lists records as CLASS OID SIZE in selector order (--sequential: file order, CLASS needed);\n"
           "--json prints one {\"class\", \"oid\", \"size\"} object per line.\n"},
    {"check", "Verifies database files without writing anything: no journal replay, no repair. A folder\n"
              "stands for its .zud/.zuc/.zut/.zup files. --quick checks header, index and journal only.\n"
              "Prints \"PATH: VERDICT, N records\" and the findings (--json: one object per file).\n"
              "Verdicts: ok, damaged, interrupted, in-use, not-a-database, error. -j N checks N files at\n"
              "once (default: the processors); the output keeps the order of the files.\n"
              "Exit status: 0 ok, 1 damaged or interrupted, 3 in use, 4 not a database or I/O error,\n"
              "or a folder without database files.\n"},
    {"salvage", "Rebuilds into DST every record that can be read from SRC; SRC is never written. Prints\n"
                "\"recovered N\" and one \"lost CLASS OID\" line per selector of SRC's index that was not\n"
                "recovered whole (--json: one object). When SRC's index is damaged or cut off the losses\n"
                "cannot all be named: \"lost unknown: ...\" (--json: \"lost\": null). A pending journal is\n"
                "rolled back in DST. Exit status: 0 nothing lost, 1 something lost or not countable,\n"
                "4 SRC is not a database.\n"},
    {"copy", "Writes to DST a dense copy of the healthy database SRC, read under a shared lock. A pending\n"
             "journal is rolled back in DST. A record that cannot be read is left out and named (exit 1);\n"
             "damage to the header or index is refused (use salvage).\n"},
    {"dump", "Writes every record of DB to FILE (or stdout) as a portable stream (docs/dump-format.md).\n"
             "A record that cannot be read is skipped and named; the stream of the rest is whole (exit 1).\n"
             "A database with a pending journal is refused.\n"},
    {"load", "Reads a dump stream from FILE (or stdin) into DB (created when missing) in one atomic batch.\n"
             "A damaged or truncated stream, or a record DB already holds (without --replace), is\n"
             "refused before anything is written.\n"},
    {"digest", "Prints the SHA-256 of the database's content (class, OID, size and payload of every record\n"
               "in selector order) and the record count; --json prints one object. Unreadable records and\n"
               "a pending journal are met as by dump.\n"},
};

} // namespace

// Gives the text for a command by walking kHelp from the top. The result is never null and stays
// valid until the program ends, so a caller may keep the pointer but must not free it. Entries can
// be added in any order, since nothing depends on their sorting.
const char* CommandHelp(const std::string& command)
{
    // The std::string on the left makes == compare characters, not addresses. The match is exact
    // and case-sensitive: "ls" finds its entry, "LS" and "l" find none. With two entries of one
    // name the first would win.
    for (const SHelp& h : kHelp)
        if (command == h.command)
            return h.text;
    // A name that is not in the table ends here, with a valid pointer rather than null, so the
    // result can be printed without a check.
    return "";
}

} // namespace vlx
