// Logging helpers shared by the engine's source files. Every line carries the
// source name "vekblobdb" and the line of the statement that writes it.
#pragma once

#include "VEKBlobDB.h"
#include "ZUException.h"

namespace vlx {

// Turns engine events into log calls and failures into result codes. A step that fails logs what
// it found with one macro and throws with another; the exception leaves the body passed to Guarded
// and comes back to the caller as a plain code. The macros use the names Log and Assert
// unqualified, so they compile only where those are in scope, as in members of CVEKBlobDB.
constexpr const char* kEngineSrc = "vekblobdb";

} // namespace vlx

// With a null Log nothing is written and text is not evaluated, so it must have no side effects
// the caller needs. The do/while (0) keeps the expansion one statement, so it can stand unbraced
// before an else.
#define VLOG(level, text)                                                                                              \
    do {                                                                                                               \
        if (Log)                                                                                                       \
            Log->AddInformal((text), (level), __LINE__, ::vlx::kEngineSrc);                                            \
    } while (0)
#define VWARN(level, text)                                                                                             \
    do {                                                                                                               \
        if (Log)                                                                                                       \
            Log->AddWarning((text), (level), __LINE__, ::vlx::kEngineSrc);                                             \
    } while (0)
// Hands on only the arguments after level; a caller that wants the line and source logged passes
// them itself, or uses VFMTL.
#define VFMT(level, ...)                                                                                               \
    do {                                                                                                               \
        if (Log)                                                                                                       \
            Log->AddFormat(__VA_ARGS__);                                                                               \
    } while (0)
// Format line with the engine's source and line.
#define VFMTL(level, fmt, ...)                                                                                         \
    do {                                                                                                               \
        if (Log)                                                                                                       \
            Log->AddFormat((fmt), (level), __LINE__, ::vlx::kEngineSrc, __VA_ARGS__);                                  \
    } while (0)
// The text becomes a std::string, so it must not be a null pointer.
#define VERR(text)                                                                                                     \
    do {                                                                                                               \
        if (Log)                                                                                                       \
            Log->AddError(std::string(text), __LINE__, ::vlx::kEngineSrc);                                             \
    } while (0)
// Only logs: control goes on to the next statement, so Set follows it with a return or VRAISE.
#define VERRCODE(code, text)                                                                                           \
    do {                                                                                                               \
        if (Log)                                                                                                       \
            Log->AddError(static_cast<uint32_t>(code), std::string(text), __LINE__, ::vlx::kEngineSrc);                \
    } while (0)
// Skips the rest of the body; in Set, that leads to the rollback after Guarded.
#define VRAISE(code) throw ::vlx::CZUException((code), 0, ::vlx::kEngineSrc, __LINE__, true)
#define VASSERT(cond) Assert((cond), __LINE__)

namespace vlx {

// The result convention: runs body and maps every exception to a code,
// logging it. Must be used inside CVEKBlobDB members.
template <class F>
uint32_t CVEKBlobDB::Guarded(int line, F&& body)
{
    try {
        // A code the body returns passes through unchanged and unlogged here. Set treats it like a
        // converted exception: anything but kOk starts the rollback.
        return body();
    } catch (...) {
        // Must stay inside the handler: Convert gets only the line, so it can reach the exception
        // only while it is being handled. That line is the one the caller passed, not where the
        // throw happened.
        return Convert(line);
    }
}

} // namespace vlx
