// vellorix::Options (how DB::Open opens a database) and
// vellorix::WriteOptions (how one write is made durable).
//
// Every setting takes effect at Open and holds until the DB is destroyed.
#ifndef VELLORIX_OPTIONS_H
#define VELLORIX_OPTIONS_H

#include <cstdint>
#include <string>

#include "vellorix/export.h"

namespace vellorix {

class Env;

// How much a write survives.
enum class SyncLevel : uint32_t {
    // Nothing is synced but by DB::Flush and the DB's destruction: a killed
    // process loses nothing written, a power cut may need a repair.
    kNone = 0,
    // Structural changes (an index page, a growth of the file, a rebuild, a
    // journal's replay) and batches are power-safe; an overwrite makes the
    // new copy durable before the old one is freed; single writes are not
    // synced one by one. The default.
    kNormal = 1,
    // Besides, every Put and Delete is on the device when it returns.
    kFull = 2,
};

// What DB::Open does when it finds the header or the index damaged.
enum class RepairMode : uint32_t {
    // Rebuilds the file in place with every record that can be saved (a
    // one-line report goes to NAME.log), opens it and returns success;
    // DB::GetOpenInfo() says that it repaired, and the Status of Open
    // carries the note in its message. The default.
    kRepair = 0,
    // Rebuilds as kRepair does, but Open then fails with the damage's code
    // (17000, 17002 or 17003) and no DB: the caller learns of the repair
    // before it uses the file, and opens it again to go on.
    kRepairAndFail = 1,
    // Writes nothing: before it opens, Open checks the header, the index and
    // the journal without writing (as `zutools-cli check --quick`) and fails
    // with kErrCorrupted (17002) or kErrBadId (17003) when they are damaged.
    // Damage that only loading the index in full meets is still rebuilt (the
    // engine never works on a damaged index); Open then fails as with
    // kRepairAndFail.
    kNoRepair = 2,
};

struct VELLORIX_EXPORT Options {
    // Opens for reading only: every write returns kErrReadOnly (17001). A
    // read-only open never replays a journal; it may still rebuild a damaged
    // file unless repair is kNoRepair.
    bool read_only = false;
    // Creates the database when no file of that name exists (never with
    // read_only). A file that exists is opened, never replaced.
    bool create_if_missing = false;
    // Fails with kErrInvalidArgument (19006) when the file exists already.
    bool error_if_exists = false;
    // For a database this Open creates: store each payload compressed
    // (zstd) where that makes it smaller. An existing database keeps the way
    // it was created with.
    bool compress = false;
    // What Open does with a damaged header or index (see RepairMode).
    RepairMode repair = RepairMode::kRepair;
    SyncLevel sync = SyncLevel::kNormal;
    // Seconds Open waits for a program that holds the database exclusively
    // before it fails with kErrInUse (17022); 0 fails at once. A shared
    // database's operations wait for their turn this long, and at least 10
    // seconds.
    uint32_t lock_wait_seconds = 0;
    // Holds the database alone (an exclusive flock) until the DB is
    // destroyed: every other Open, in this process or another, fails with
    // kErrInUse meanwhile, and this handle pays nothing for sharing. By
    // default any number of handles and programs share the database, each
    // call seeing every change committed before it began.
    bool exclusive = false;
    // The file system to use (not owned; must outlive the DB); null: POSIX.
    Env* env = nullptr;
    // A text log of the engine's steps, appended to (created when missing);
    // "" for none. log_level: 1 main steps, 2 sub-steps, 4 details.
    std::string log_path;
    int log_level = 1;
    // Keeps records read in memory (their stored form) until the DB is
    // destroyed; off by default. The cache grows without bound.
    bool cache = false;
};

struct VELLORIX_EXPORT WriteOptions {
    // The write is on the device when the call returns (a flush of the file
    // after it), whatever the database's sync level.
    bool sync = false;
    // Room kept behind a new record, in percent of its size, so that a later
    // larger version fits in place (0..1000).
    uint32_t slack_percent = 10;
};

} // namespace vellorix

#endif
