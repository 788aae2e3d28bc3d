// Pseudo-terminal pairs for test rigs: the simulated glove sits on the
// master side, the code under test opens the slave path like any serial
// device (serial_open). Both sides are in raw mode, so no byte is translated,
// echoed or held back for line editing.
#pragma once

#include <cstddef>

// Makes a pseudo-terminal pair. On success *master_fd is the master side
// (read/write, close-on-exec, blocking) and slave_path holds the slave's
// device path (e.g. "/dev/pts/7"), bounded by cap. The slave is not kept
// open here: the code under test opens it itself.
// Returns 0 on success, -1 when no pair can be made, -2 when slave_path is
// too small (or null) for the name; on failure *master_fd is -1.
int pty_open(int* master_fd, char* slave_path, size_t cap);

// Closes a master fd from pty_open and sets it to -1; a -1 is left alone.
void pty_close(int* master_fd);

// Waits up to timeout_ms for the master side to become readable.
// timeout_ms below 0 waits without end.
// Returns 1 readable, 0 time-out, -1 failure (bad fd, or the kernel reports
// the slave side hung up and nothing is left to read; some kernels do so
// after the last slave descriptor was closed).
int pty_wait_readable(int master_fd, int timeout_ms);

// Makes the master side non-blocking (for a pump that polls). 0, or -1.
int pty_set_nonblocking(int master_fd);

// Points the symbolic link at link_path to the slave, as a stand-in device
// name: a stale symbolic link (left by a glove that was killed: one to a
// pseudo-terminal, "/dev/pts/N") is replaced. Returns 0; -1 when link_path
// exists and is no symbolic link; -3 when it is a link to anything else (a
// user's own, never replaced); -2 when the link cannot be made (errno says
// why).
int pty_link(const char* slave_path, const char* link_path);
// Removes link_path when it still points at the slave (a later glove may
// have taken the name over).
void pty_unlink(const char* slave_path, const char* link_path);

// Holds link_path for this process while it runs, so that a second
// simulated device refuses the name rather than taking it over: a name in
// the abstract socket namespace made from the path's absolute form, which
// the system drops when the process ends, however it ends (so a link left by
// a killed device is free again). Returns 0 with *hold_fd set; -3 when a
// running program holds the path (*holder_pid its process id, 0 when not
// known); -2 when it cannot be held (errno says why).
int pty_link_hold(const char* link_path, int* hold_fd, int* holder_pid);
// Lets the name go; *hold_fd becomes -1.
void pty_link_release(int* hold_fd);

// Drops what the host left unread when it closed the slave, so the next
// program that opens it starts with a clean line.
void pty_drop_unread(const char* slave_path);
