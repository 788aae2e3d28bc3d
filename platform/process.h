#pragma once
// Settings of the running process.

// Asks for a slightly higher scheduling priority than normal, so frame
// decoding keeps up while the desktop is busy. Without the privilege to
// raise it the process keeps its priority; returns 1 when raised, 0 if not.
// On Linux the value belongs to the calling thread and the threads it starts
// later, so call it at start-up, before any thread of the engine runs.
int raise_process_priority();

// Ends the process now with the given status: every output stream is
// flushed first, then the process ends without running static destructors
// or exit handlers, so threads still running meet no destroyed objects.
[[noreturn]] void process_exit_now(int status);
