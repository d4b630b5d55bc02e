#pragma once

namespace hushwarden::StartStageTable {

// Where a start's time goes: with HUSHWARDEN_START_STAGES in the environment, the marks of
// startStages are kept, each with the marking thread's processor time and page faults so
// far, and printed as one table to the standard error once the first window is on the
// screen. It names points and times only.

// Watches startStages when the environment asks for it; at the top of main, before the
// first mark.
void watchIfAsked();

// Prints the table once: each point with the milliseconds since the one before it, of them
// those the thread spent on the processor (the rest it waited or was not scheduled), its
// page faults meanwhile, and the milliseconds since the first point. Later marks are not
// kept. Nothing when the table is not watching.
void report();

}  // namespace hushwarden::StartStageTable
