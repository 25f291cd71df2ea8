// The texts of COMMAND --help.
#include <cstring>

#include "CliCommon.h"

namespace vlx {
namespace {

struct SHelp {
    const char* command;
    const char* text;
};

constexpr SHelp kHelp[] = {
    {"diagnose", "Runs the self-test on the database's files (all four; with --expert DB alone) and writes the\n"
                 "report to the temp folder's zutoolsdiag.txt or to --report FILE. --yes answers Yes.\n"},
    {"optimize", "Rebuilds the database's files densely (all four; with --expert DB alone).\n"},
    {"testread", "Reads every record of DB; --sequential reads them in file order.\n"},
    {"createdb", "Fills the scratch database (or --db FILE) with N records (default 2000000).\n"},
    {"testdb", "Exercises the scratch database (or --db FILE).\n"},
    {"xtest", "Counts the record headers of DB and its free entries.\n"},
    {"create", "Creates an empty database, replacing an existing file; --compress stores payloads compressed.\n"},
    {"stats", "Prints the statistics block; --json prints it as one JSON object.\n"},
    {"put", "Stores the bytes of F (or of stdin) under CLASS OID; --slack PCT adds room (default 10).\n"},
    {"get", "Writes the record's bytes to F (or stdout).\n"},
    {"rm", "Removes the record.\n"},
    {"ls", "Lists records as CLASS OID SIZE in selector order (--sequential: file order, CLASS needed);\n"
           "--json prints one {\"class\", \"oid\", \"size\"} object per line.\n"},
    {"check", "Verifies database files without writing anything: no journal replay, no repair. A folder\n"
              "stands for its .zud/.zuc/.zut/.zup files. --quick checks header, index and journal only.\n"
              "Prints \"PATH: VERDICT, N records\" and the findings (--json: one object per file).\n"
              "Verdicts: ok, damaged, interrupted, in-use, not-a-database, error.\n"
              "Exit status: 0 ok, 1 damaged or interrupted, 3 in use, 4 not a database or I/O error.\n"},
    {"salvage", "Rebuilds into DST every record that can be read from SRC; SRC is never written. Prints\n"
                "\"recovered N\" and one \"lost CLASS OID\" line per selector of SRC's index that was not\n"
                "recovered whole (--json: one object). Exit status: 0 nothing lost, 1 something lost,\n"
                "4 SRC is not a database.\n"},
    {"copy", "Writes to DST a dense copy of the healthy database SRC, read under a shared lock; a damaged\n"
             "SRC is refused (use salvage).\n"},
    {"dump", "Writes every record of DB to FILE (or stdout) as a portable stream (docs/dump-format.md).\n"},
    {"load", "Reads a dump stream from FILE (or stdin) into DB (created when missing) in one atomic batch.\n"
             "A damaged or truncated stream, or a record DB already holds (without --replace), is\n"
             "refused before anything is written.\n"},
    {"digest", "Prints the SHA-256 of the database's content (class, OID, size and payload of every record\n"
               "in selector order) and the record count; --json prints one object.\n"},
};

} // namespace

const char* CommandHelp(const std::string& command)
{
    for (const SHelp& h : kHelp)
        if (command == h.command)
            return h.text;
    return "";
}

} // namespace vlx
