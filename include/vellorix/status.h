// vellorix::Status: what every call of the C++ face returns.
//
// A Status holds a result code and, on failure, a message that names what
// failed (the file, the selector, the call). It tests true on success:
//
//     if (vellorix::Status s = db->Put({}, {1, 42}, "hello"); !s)
//         std::cerr << s.ToString() << "\n";
//
// The codes are the engine's own numbers, the ones zutools and zutools-cli
// print: 10001 success, 10020 no such record, 17002 index or record
// corrupted, 17022 in use, 19004 interrupted (a journal pending), 30000 + errno for a file error (30005 an I/O
// error, 30028 the disk full), and the three the library adds (19005,
// 19006, 19007 below). Nothing in the C++ face throws.
#ifndef VELLORIX_STATUS_H
#define VELLORIX_STATUS_H

#include <cstdint>
#include <string>
#include <utility>

#include "vellorix/codes.h"
#include "vellorix/export.h"

namespace vellorix {

// The result codes a call may return. Any code from kFileErrorBase up to
// kFileErrorBase + 999 is a file error carrying errno (code - 30000).
// Their numbers, meaning and texts are listed in vellorix/codes.h: the
// engine's (kOk 10001 success, kErrNoRecord 10020 no such record, ...,
// kErrInterrupted 19004) and the library's own (kErrTooLarge 19005,
// kErrInvalidArgument 19006, kErrBufferTooSmall 19007).
enum Code : uint32_t {
#define VLX_FACE_CODE(value, name, c_macro, text) name = value,
    VLX_ENGINE_CODES(VLX_FACE_CODE)
    VLX_LIBRARY_CODES(VLX_FACE_CODE)
#undef VLX_FACE_CODE
    kFileErrorBase = 30000,
};

// The largest record, in bytes.
constexpr uint64_t kMaxRecordSize = 0xFFFFFFFFull - 65536;

// A short English text for a code ("success", "no such record", "file
// error: No space left on device", ...); the texts zutools-cli prints.
VELLORIX_EXPORT std::string CodeText(uint32_t code);

class VELLORIX_EXPORT Status {
public:
    // Success.
    Status() = default;
    // A status with code and message; code kOk always gives success with
    // the message kept (e.g. the note that an open repaired the file).
    Status(uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}

    static Status OK() { return Status(); }

    bool ok() const { return code_ == kOk; }
    explicit operator bool() const { return ok(); }
    // The engine's code: kOk (10001) on success.
    uint32_t code() const { return code_; }
    // What failed, e.g. "get 1/42 in /data/a.zud" ("" on a plain success).
    const std::string& message() const { return message_; }
    // "OK", or "error CODE: TEXT (MESSAGE)" as zutools-cli words its errors.
    std::string ToString() const;

    bool IsNotFound() const { return code_ == kErrNoRecord; }
    bool IsInUse() const { return code_ == kErrInUse; }
    bool IsInterrupted() const { return code_ == kErrInterrupted; }
    bool IsCorrupted() const { return code_ == kErrCorrupted || code_ == kErrChecksum || code_ == kErrBadId; }
    bool IsInvalidArgument() const { return code_ == kErrInvalidArgument; }

private:
    uint32_t code_ = kOk;
    std::string message_;
};

} // namespace vellorix

#endif
