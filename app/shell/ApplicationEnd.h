#pragma once

#include <chrono>
#include <functional>
#include <memory>

class QCoreApplication;

namespace hushwarden {

// The life of a program's application object, from its making to the program's end, within
// the termination bound (TerminationSignals): the handlers are in place before the object is
// made and stay until it is gone, so that SIGTERM, SIGINT or SIGHUP at any moment, a log-out's
// included, ends the program within the bound. The first signal asks the object's event loop
// to quit; one that comes before the object exists, or after it has gone, asks nothing and
// leaves the end to the bound.
//
// `live` runs with the object made: it builds what the program shows, runs the event loop,
// ends in order what it started (the local servers, the lock, the stores) and gives the exit
// status. Then the program never waits for file work (leaveIfFileWorkWaits). Throws what
// TerminationSignals throws, and what `live` throws.
int runApplication(const std::function<std::unique_ptr<QCoreApplication>()>& make, const std::function<int()>& live);

// Once what must close has closed: while a task of the file pool (fileWorkPool()) still runs
// or waits, as one reading a folder on a mount that stopped answering does for good, the
// process ends here with `status`, after writing out what its streams hold. Such a task
// cannot be joined, and leaving this way destroys nothing it may still use. Work about to
// finish gets up to fileWorkGrace, a write into a person's folder (FinishingWrite) up to as
// much again, and no such write begins meanwhile. Returns, for the usual end with every
// destructor, when no file work is left.
void leaveIfFileWorkWaits(int status);
inline constexpr std::chrono::milliseconds fileWorkGrace{250};

}  // namespace hushwarden
