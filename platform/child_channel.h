#pragma once
// A channel between this process and a child program of ours: a pair of
// connected local stream sockets, and a small page of memory both share.
// The parent's end never blocks; waits are bounded in nanoseconds.
#include <cstddef>
#include <cstdint>

// Makes the pair: *parent_end is non-blocking, *child_end blocking (for the
// child); both close-on-exec. 0 on success, -1 with both ends -1.
int channel_pair(int* parent_end, int* child_end);
// Sends up to n bytes without waiting: the count sent (0 when the channel
// has no room now), -1 when the peer is gone or the send failed.
int channel_send(int fd, const void* buf, int n);
// Sends all n bytes, waiting for room as long as it takes (for the child):
// n, or -1 when the peer is gone.
int channel_send_all(int fd, const void* buf, int n);
// Receives up to n bytes without waiting: the count (0 when nothing waits),
// -1 when the peer is gone (end of stream) or the receive failed.
int channel_recv(int fd, void* buf, int n);
// Waits at most timeout_ns (negative: without end) until fd can be read or,
// when also_write is set, written: kChannelReadable and kChannelWritable as
// they are, 0 when the time ran out, -1 on an error or when the peer hung
// up (bytes it left can still be read then).
constexpr int kChannelReadable = 1;
constexpr int kChannelWritable = 2;
int channel_wait(int fd, bool also_write, int64_t timeout_ns);
// Closes *fd and sets it to -1; a -1 is left alone.
void channel_close(int* fd);

// A page of bytes shared with a child: made here (zero-filled), reached by
// the child through the descriptor it inherits. *fd is close-on-exec.
// Returns the mapping, or null with *fd -1.
void* shared_page_create(size_t bytes, int* fd);
// The page behind an inherited descriptor, or null.
void* shared_page_map(int fd, size_t bytes);
void shared_page_release(void* page, size_t bytes, int* fd);
