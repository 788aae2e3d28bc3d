#pragma once
#include <cstddef>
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

// Starts the program at path (absolute) with argv (argv[0] first, null
// ended), without a shell, its standard streams on /dev/null. The child is
// ended with SIGTERM when the process that started it ends, so it never
// outlives it. Returns the child's process id, or -1.
int start_child_program(const char* path, char* const argv[]);
// The same, with the descriptors fds[0..n-1] handed to the child as its
// descriptors 3, 4, ... (n at most 4), started without copying this
// process's memory map (other threads of a large process are not held up
// while it starts). The child must end itself with this process: it calls
// end_with_parent with the process id it was given.
int start_child_program_fds(const char* path, char* const argv[], const int* fds, int n);
// For a child program: ends this process (SIGKILL) when the thread that
// started it ends; if the parent is already gone (it is not parent_pid),
// ends it at once.
void end_with_parent(int parent_pid);
// This process's id.
int own_process_id();
// Ends the child now (SIGKILL to its process id) and collects its end,
// waiting at most wait_ms of real time: 1 when collected, 0 when it had not
// ended in time (collected later by reap_child_program), -1 when no child.
int end_child_program(int pid, int wait_ms);

// Limits the memory this process can take for its data (heap and private
// mappings) to bytes: an allocation beyond fails. 1 when set.
int limit_process_memory(size_t bytes);
// Reaps the child if it has ended (never waits): 1 when it had ended, 0
// while it runs, -1 when it is no child of ours.
int reap_child_program(int pid);

// The full path of the loaded file (program or shared library) that holds
// the code at addr, into out (cap bytes). Returns 1, -1 when no loaded file
// holds addr, or 0 when the file's path cannot be given (it does not fit).
int module_path_of(const void* addr, char* out, size_t cap);

// Keeps the loaded file that holds the code at addr mapped for the rest of
// the process, whatever dlclose is called later: for a shared library that
// leaves a thread of its own running in its code. Returns 1 when pinned (or
// the file is the program itself), -1 when no loaded file holds addr.
int pin_module_of(const void* addr);
