/*
 * Reduces a snapshot by copying selected fields into a default one, so a field added later stays
 * out unless copied here.
 */
#include "core/authorization/ProcessSnapshot.h"

namespace hushwarden {

ProcessSnapshot ProcessSnapshot::restricted() const {
    ProcessSnapshot out;
    out.pid = pid;
    out.parentPID = parentPID;
    out.userID = userID;
    out.terminalDevice = terminalDevice;
    out.startTimeSeconds = startTimeSeconds;
    out.startTimeMicroseconds = startTimeMicroseconds;
    out.processName = processName;
    out.isRestricted = true;
    return out;
}

}  // namespace hushwarden
