// What a result code means to the person who met it, in one sentence that
// names the file and says what to do. One table for both front ends: the
// dialog shows the sentence under its "An error ocurred" line, the command
// line prints it after the code on its "error CODE: TEXT" line.
#pragma once

#include <cstdint>
#include <string>

namespace vlx {

enum class EFrontEnd { Dialog, CommandLine };

struct SErrorContext {
    uint32_t code = 0;
    // The file the failing step worked on ("" when none is known).
    std::string file;
    // The path the user named, when the command works on a whole database:
    // a failing sibling of it was never chosen by the user.
    std::string chosen;
    // The file is damaged and its repair needs write access that the user
    // lacks (the code is then the damage's, kErrCorrupted).
    bool cannotRepair = false;
    // A sentence that the explanation ends with ("" none).
    std::string detail;
    // A sentence that stands for the code's own explanation, when the engine
    // said exactly why ("" none): a share file lost under its holders is
    // no program to wait for.
    std::string instead;
};

// After a read-only open of path failed with code: true when the file is
// damaged indeed and its repair needed write access that the user lacks
// (the file, or its folder, is not writable): the repair failed at a write,
// or was not run and code is the damage's.
bool RepairNeedsWriteAccess(uint32_t code, const std::string& path);

// The sentence for ctx, or "" for success.
std::string ExplainError(const SErrorContext& ctx, EFrontEnd frontEnd);

// The command line's text after "error CODE: ": the engine's short
// description, then the sentence when there is one.
std::string CliErrorText(const SErrorContext& ctx);

} // namespace vlx
