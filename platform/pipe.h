#pragma once
// Anonymous pipes: a device slot's request pipe, written by any client
// thread and read by the slot's own thread. An end is a descriptor, -1 when
// closed.
#include <cstddef>

// Makes a pipe whose buffer holds at least buffer_bytes (the system rounds
// up to its page size). Both ends are blocking and close-on-exec. 0 on
// success; -1 with both ends -1 on failure.
int pipe_create(int* read_end, int* write_end, int buffer_bytes);
// Writes up to n bytes, blocking while the pipe is full. Returns the count
// written (> 0), 0 when nothing could be written: the read end is gone
// (no signal is raised for it) or the write failed.
int pipe_write(int fd, const void* buf, int n);
// Writes all n bytes at once or none, never waiting for room: n when
// written, 0 when the pipe had no room for them, -1 when the read end is
// gone or the write failed. The bytes go in while the pipe holds at most
// backlog - n unread bytes (n up to kPipeAtomicBytes then), or nothing
// unread at all (then any n up to the pipe's size). Only for pipes whose
// writers take turns (a concurrent writer could fill the room first).
constexpr int kPipeAtomicBytes = 4096;
int pipe_try_write(int fd, const void* buf, int n, int backlog);
// Bytes written and not yet read (0 also when the count cannot be had).
int pipe_unread(int fd);
// Reads up to n bytes, blocking until some arrive. Returns the count, 0 when
// every write end is closed and nothing is left, -1 on failure.
int pipe_read(int fd, void* buf, int n);
// Closes *fd and sets it to -1; a -1 is left alone.
void pipe_close(int* fd);

// A write to a pipe or socket whose reader is gone fails with an error
// instead of ending the process (SIGPIPE is ignored process-wide).
void ignore_broken_pipe();
