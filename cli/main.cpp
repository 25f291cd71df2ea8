// zutools-cli: the command-line front end of the maintenance tool. This
// file holds the command table; the usage text is made from it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "CliCommon.h"
#include "ResultCodes.h"
#include "ToolTexts.h"

using namespace vlx;

namespace {

// Turns the command line into one call of a command's handler. main matches the first argument
// against the table; Run then parses the remaining arguments with the options of the matching row,
// sets the shared lock wait and sync level, and calls the row's handler, whose return value
// becomes the exit status. Both globals are set before the handler starts. The usage text is built
// from the same rows, so a new row is at once runnable and listed.
enum class EGroup { Dialog, Record, Maintenance };

// The rows of the table are filled by position, so a change to the order of these fields has to be
// made in every row as well.
struct SCommand {
    const char* name;
    EGroup group;
    // Handed to ParseArgs as it stands. The usage line is separate text, so an option added here
    // has to be written there too.
    std::vector<std::string> options; // besides the ones every command takes
    int (*run)(const Args&);
    const char* usage;   // the usage line, after "zutools-cli "
    const char* summary; // what the command does, in the usage text
};

const std::vector<SCommand>& Commands()
{
    // Built on the first call and kept until the program ends, so the references that main and Run
    // hold into it stay valid.
    static const std::vector<SCommand> list = {
        {"diagnose", EGroup::Dialog, {"--expert", "--report", "--yes", "-j"}, CmdDiagnose,
         "diagnose DB... [--expert] [--report FILE] [--yes] [-j N] [--sync LEVEL]", "self-test the database's files"},
        {"optimize", EGroup::Dialog, {"--expert", "--if-reclaim", "-j"}, CmdOptimize,
         "optimize DB... [--expert] [--if-reclaim PERCENT] [-j N] [--sync LEVEL]", "rebuild the database's files"},
        {"testread", EGroup::Dialog, {"--sequential"}, CmdTestRead, "testread DB [--sequential]",
         "read every record of DB"},
        {"createdb", EGroup::Dialog, {"--records", "--db", "--force"}, CmdCreateDb,
         "createdb [--records N] [--db FILE] [--force] [--sync LEVEL]", "fill the scratch database"},
        {"testdb", EGroup::Dialog, {"--db"}, CmdTestDb, "testdb [--db FILE] [--sync LEVEL]",
         "exercise the scratch database"},
        {"xtest", EGroup::Dialog, {}, CmdXTest, "xtest DB", "count record headers of DB"},
        {"create", EGroup::Record, {"--compress"}, CmdCreate, "create DB [--compress] [--sync LEVEL]",
         "new empty database (replaces DB)"},
        {"stats", EGroup::Record, {"--json"}, CmdStats, "stats DB [--json]", "print the statistics block"},
        {"put", EGroup::Record, {"--file", "--slack"}, CmdPut,
         "put DB CLASS OID [--file F] [--slack PCT] [--sync LEVEL]", "store F (or stdin) under CLASS.OID"},
        {"get", EGroup::Record, {"--file"}, CmdGet, "get DB CLASS OID [--file F]",
         "write the record to F (or stdout)"},
        {"rm", EGroup::Record, {}, CmdRm, "rm DB CLASS OID [--sync LEVEL]", "remove the record"},
        {"ls", EGroup::Record, {"--sequential", "--json"}, CmdLs, "ls DB [CLASS] [--sequential] [--json]",
         "list records: CLASS OID SIZE"},
        {"check", EGroup::Maintenance, {"--quick", "--json", "-j"}, CmdCheck, "check PATH... [--quick] [--json] [-j N]",
         "verify files without writing anything"},
        {"salvage", EGroup::Maintenance, {"-o", "--json"}, CmdSalvage, "salvage SRC -o DST [--json]",
         "rescue what can be read into DST"},
        {"copy", EGroup::Maintenance, {}, CmdCopy, "copy SRC DST", "dense consistent copy of a healthy database"},
        {"dump", EGroup::Maintenance, {"-o"}, CmdDump, "dump DB [-o FILE]",
         "write every record as a portable stream"},
        {"load", EGroup::Maintenance, {"--replace"}, CmdLoad, "load DB [FILE] [--replace] [--sync LEVEL]",
         "read a dump stream in one atomic batch"},
        {"digest", EGroup::Maintenance, {"--json"}, CmdDigest, "digest DB [--json]",
         "SHA-256 of the database's content"},
    };
    return list;
}

// The usage text: the command table's usage lines and summaries by group.
std::string UsageText()
{
    // The order here is the order of the sections. A group without an entry would leave its
    // commands runnable but absent from the usage text.
    const struct {
        EGroup group;
        const char* title;
    } groups[] = {{EGroup::Dialog, "Dialog commands:"},
                  {EGroup::Record, "Record-level commands:"},
                  {EGroup::Maintenance, "Maintenance commands:"}};
    std::string text = "usage: zutools-cli COMMAND [ARGS] [OPTIONS]\n";
    for (const auto& g : groups) {
        text += std::string("\n") + g.title + "\n";
        // The whole table is walked once per group, so rows of one group need not stand together;
        // within a section they keep table order.
        for (const SCommand& c : Commands()) {
            if (c.group != g.group)
                continue;
            // The summaries stand in one column; a usage line too long for
            // it has its summary on the next line.
            constexpr size_t kColumn = 44;
            std::string line = std::string("  ") + c.usage;
            // The 2 keeps at least two spaces before the summary: a usage line of up to 40
            // characters fits (2 + 40 + 2 = 44), a longer one gets the line break.
            line = line.size() + 2 <= kColumn ? line : line + "\n";
            // Pads with spaces to column 44. For "testread DB [--sequential]" the line is 28
            // characters and gains 16; after a line break a full 44 are added, which puts the
            // summary in the same column.
            line.resize(line.back() == '\n' ? line.size() + kColumn : kColumn, ' ');
            text += line + c.summary + "\n";
        }
    }
    text += "\n"
            "Options: --help, --version; every command: --wait SECONDS, --quiet,\n"
            "--sync none|normal|full (what the writes of a writing command survive; default normal).\n"
            "CLASS and OID are decimal or 0x hex. COMMAND --help describes a command.\n"
            "Exit status: 0 success, 1 failure (stderr: error CODE: TEXT), 2 usage error.\n";
    return text;
}

int Run(const SCommand& c, int argc, char** argv)
{
    try {
        const Args a = ParseArgs(argc, argv, 2, c.options);
        // Answered before the wait and sync values are evaluated and before the handler could
        // touch a database.
        if (a.Has("--help")) {
            std::printf("usage: zutools-cli %s\n%s", c.usage, CommandHelp(c.name));
            return 0;
        }
        // Decimal seconds; the engine waits whole ones, so a part of one
        // counts as one.
        if (a.Has("--wait"))
            g_lockWait = static_cast<uint32_t>(std::ceil(WaitSeconds(a)));
        g_syncLevel = SyncLevelOf(a);
        InstallStopHandlers();
        return c.run(a);
    } catch (const UsageError& e) {
        // Also reached by a UsageError thrown inside the handler, since the call stands in the
        // same try block.
        std::fprintf(stderr, "zutools-cli %s: %s\nusage: zutools-cli %s\n", c.name, e.text.c_str(), c.usage);
        return 2;
    } catch (const std::exception& e) {
        // Follows the "error CODE: TEXT" form that the usage text promises; every exception caught
        // here reports the same code.
        std::fprintf(stderr, "error %u: %s\n", static_cast<unsigned>(kErrFramework), e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(UsageText().c_str(), stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    // Help that was asked for goes to stdout with status 0, whereas a missing command prints the
    // same text to stderr with status 2. These words are tested before the table, so a row named
    // "help" would never run.
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("%s\n", texts::kVersionLine);
        return 0;
    }
    // Names must match in full, and the first matching row wins, so each name may stand in the
    // table only once.
    for (const SCommand& c : Commands())
        if (cmd == c.name)
            return Run(c, argc, argv);
    std::fprintf(stderr, "zutools-cli: unknown command '%s'\n%s", cmd.c_str(), UsageText().c_str());
    return 2;
}
