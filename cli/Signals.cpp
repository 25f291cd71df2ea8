// How a stop signal ends a command.
#include <csignal>
#include <unistd.h>

#include "CliCommon.h"
#include "TempRegistry.h"

namespace vlx {
namespace {

// SIGINT and SIGTERM end a command cleanly: the temporary files of the run
// are removed, so is the meeting file of a shared database when no other
// program holds it (as the Close that the exit skips would have done), and
// the process ends at once. Every database change up to then
// is committed or is rolled back by the next open (journal, repair), and the
// locks go with the process. Exit status 128 + the signal (130, 143).
extern "C" void OnStopSignal(int sig)
{
    RemoveRegisteredTempFiles();
    ::_exit(128 + sig);
}

} // namespace

void InstallStopHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace vlx
