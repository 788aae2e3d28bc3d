#pragma once
// Stream sockets on a path of the file system (Unix domain), for programs of
// one user on one machine: the stand-in VR runtime and its clients. The
// descriptors work with net_recv, net_send_all, net_wait_readable,
// net_shutdown and net_close of net.h.

// Listens on path (an old socket file there is removed first); the socket or
// -1 when the path is too long or cannot be bound.
int local_listen(const char* path, int backlog);
// Accepts one connection; its socket or -1.
int local_accept(int s);
// Connects to the socket at path; the socket or -1.
int local_connect(const char* path);
