// The maintenance tool's fixed texts, exactly as the tool shows and logs them.
#pragma once

#ifndef VLX_VERSION
#error "VLX_VERSION (the project's version) is given by the build"
#endif

namespace vlx::texts {

constexpr const char* kSource = "zutoolsDlg";
constexpr const char* kCompany = "Quintafy";
// With kCompany in front and .conf behind, this spells the store's path given in IniSettings.h.
// Both front ends share their settings only while they agree on it.
constexpr const char* kProfile = "Vellorix/3/ZUTools";
constexpr const char* kSection = "Settings";
constexpr const char* kInternalMode = "InternalMode";
constexpr const char* kLastFolder = "LastFolder";
constexpr const char* kLogName = "ZUTOOLS.LOG";
constexpr const char* kReportName = "zutoolsdiag.txt";
constexpr const char* kScratchName = "zutools.dat";
// VLX_VERSION is the project's version, given by the build.
constexpr const char* kVersionLine = "Vellorix Tools version " VLX_VERSION;

constexpr const char* kStarted = "Vellorix Tools started";
constexpr const char* kFinishedTool = "Vellorix Tools finished";
constexpr const char* kBusy = "Application is busy. Wait!";
constexpr const char* kTempStatus = "Temp: ";

// Description and patterns alternate between bars, and a double bar ends the list. The patterns in
// parentheses are only display text, so a new extension has to go into both places.
constexpr const char* kFilterAll =
    "Vellorix Databases (*.zuc;*.zud;*.zup;*.zut)|*.zuc;*.zud;*.zup;*.zut|All files (*.*)|*.*||";
constexpr const char* kFilterDefault = "Vellorix Databases (*.zud)|*.zud||";

constexpr const char* kPhase1 = "Optimize: Start of phase 1";
constexpr const char* kPhase2 = "Optimize: Start of phase 2";
constexpr const char* kCopyMove = "Optimize: Start of copy / move";
constexpr const char* kDiagPhase1 = "Diagnosis: Start of phase 1";
constexpr const char* kFinished = "Finished";
constexpr const char* kFinishedBox = "Finished!";
constexpr const char* kErrorFmt = "Error %lu";
// Has no full stop, because ErrorText appends ". " and kInUse when the code is kErrInUse.
constexpr const char* kErrorOccurred = "An error ocurred: %lu";
// Shown by the catch (...) branches of Create DB and Test DB, where there is no exception text to
// show; the command then returns kErrOther.
constexpr const char* kInternalError = "Internal Error!";
constexpr const char* kLostRecords = "%lu records could not be recovered";
constexpr const char* kOpening = "Opening database...";

// %I64u is the Microsoft C runtime's notation for an unsigned 64-bit number. glibc's printf reads
// it differently, so don't hand such a text to printf directly.
constexpr const char* kNoSpace = "Not enough disk space available on %s. %I64u Bytes needed, %I64u Bytes are free.";
// The rule behind the refusal above, in the failure's explanation.
constexpr const char* kSpaceRule =
    "Optimize needs room in the temp folder for the file's size plus a reserve of 52428800 bytes (50 MiB): "
    "%I64u bytes needed, %I64u bytes free.";
constexpr const char* kStartOptimize = "Starting optimize for %s";
constexpr const char* kStartDiagnosis = "Starting diagnosis for %s";
constexpr const char* kDiagDone = "Diagnosis completed.\r\nDo you want to see the log file?";

constexpr const char* kTesting = "Testing database %s";
constexpr const char* kReading = "Reading %lu records for selector %lu";
constexpr const char* kFinishedIn = "Finished in %lu s";
constexpr const char* kNoErrors = "Diagnosis completed without errors";

constexpr const char* kDbCreated = "Database created";
constexpr const char* kAddingInitial = "Adding initial records";
// Logged once the write loop is left, also when a cancel or a file over 5000000000 bytes ended it
// early at a multiple of 1000 records.
constexpr const char* kInitialAdded = "Initial records added";
constexpr const char* kDbClosed = "Database closed";
constexpr const char* kPhysicalRead = "Physical read for %lu records";
constexpr const char* kSequentialRead = "Optimized sequential read for %lu records";
// The number counts draws, not reads: OIDs are drawn from 1 to the number of listed records, and a
// draw that hits no record is skipped.
constexpr const char* kRandomRead = "Random read for %lu records";
// Logged when a record read back has size 0, does not start with 'F' or does not end with 'X'. The
// shortest valid test record, 2 bytes, is "FX".
constexpr const char* kBufferInvalid = "Buffer invalid";
constexpr const char* kAddingNew = "Adding new records";
// 0 for an empty class. New records are numbered upward from here, so after 120 the first one gets
// OID 121 and no existing record is overwritten.
constexpr const char* kHighestOid = "Highest OID is %lu";
// The count is 1000 to 4999. Sizes run from 2 to 4096 bytes (rand % 4095 + 2), which just fits the
// 4096-byte work buffer; a larger modulus needs a larger buffer.
constexpr const char* kAddingCount = "Adding %lu records";
constexpr const char* kUpdating = "Updating existing records";
// A target, not a result: missing OIDs use up draws, and for 1000 updates the loop gives up after
// 2001 of them.
constexpr const char* kUpdatingCount = "Updating %lu records";
constexpr const char* kAddingSmall = "Adding new SMALL records";
// Here the count is 2000 to 5999 and the sizes are 2 to 129 bytes.
constexpr const char* kAddingSmallCount = "Adding %lu SMALL records";
// One record in fifty, rounded down: 7340 listed records give 146 removals and at most 292 draws,
// while 49 give 0 and the loop is skipped.
constexpr const char* kRemoving = "Removing %lu records";

// Added: an entry at one of the tool's fixed names that is not a regular file
// of the user (a planted link, a foreign file) is refused with this text.
constexpr const char* kRefused = "Refused to write %s: %s";

// Texts the dialog adds to the ones above.
constexpr const char* kCancelled = "Cancelled";
constexpr const char* kDiagHealthy = "%s: healthy";
constexpr const char* kDiagRepaired = "%s: repaired";
constexpr const char* kDiagRepairedKept = "%s: repaired, original kept as %s";
constexpr const char* kDiagErrors = "%s: errors, see report %s";
constexpr const char* kDiagOpensReport = "Yes opens the diagnosis report %s";
constexpr const char* kDamagedSuffix = ".damaged";
constexpr const char* kInUse = "The database is in use by another program.";
// NoteKeptOriginal writes this to both the tool log and the pane, and remembers the path so that
// the same file is not announced twice in a row.
constexpr const char* kKeptOriginal = "The damaged original is kept as %s";

// What X Test adds when its counts cover only part of the file.
constexpr const char* kXTestHeader =
    "The header of %s is damaged, so the end of its data area is not known: the counts may be short.";
// Takes the path, the offset where the walk stopped and the header's DataNext. It is used only
// after the header's checksum matched, since DataNext means nothing otherwise.
constexpr const char* kXTestBroken =
    "The record chain of %s breaks at offset %I64u, before the end of its data area at %I64u: the counts cover "
    "only the records before that point.";
// Records are counted by distinct class and OID, so two headers with the same pair count once;
// free entries are counted singly. The time is in milliseconds.
constexpr const char* kXTestResult = "%lu records found. %lu free entries in file\nTime: %d";

// What the dialog adds around the system's texts: the read-only check, the
// end-of-run summary, the checks of a set before any file of it changes.
constexpr const char* kStartCheck = "Starting check for %s";
constexpr const char* kCheckLine = "%s: %s, %u records";
constexpr const char* kCheckDone = "Check completed. Nothing was changed.";
constexpr const char* kDiagSays =
    "Diagnosis repairs in place what it finds damaged; Check looks without changing anything.";
constexpr const char* kSummaryHead = "Summary:";
constexpr const char* kLostLine = "  lost in %s: %s";
constexpr const char* kRunSeparator = "----- %s, %s -----";
constexpr const char* kSingleFile = "%s is a single database file. Work on it alone?";
constexpr const char* kSingleFileDetail =
    "A Vellorix database is a set of four files with one name and the extensions .ZUC, .ZUD, .ZUT and .ZUP in "
    "one folder; only this one is there. Yes works on this file alone (as Expert Mode does); No leaves it "
    "untouched.";
constexpr const char* kNotWritable =
    "%s cannot be changed: %s is not writable. Nothing was changed; Check looks at it without writing, or copy "
    "the database to a folder you may write and work on the copy.";
// Both amounts are %s, so the caller must turn them into text with a unit first, unlike the raw
// byte counts of kNoSpace.
constexpr const char* kRoomLine = "Room for the rebuild in %s: %s needed, %s free";
constexpr const char* kNoSpaceRemedy =
    "Free space there, or choose another temp folder for rebuilds (right click: Temp Folder for Rebuilds...).";
constexpr const char* kWaited = "Waiting up to %lu s for %s...";

} // namespace vlx::texts
