#pragma once
// IPv4 UDP and TCP sockets. A socket is a descriptor, -1 when there is none.
// Waits use poll; every send passes MSG_NOSIGNAL, so a peer that went away
// never raises SIGPIPE.
#include <cstddef>
#include <cstdint>

constexpr int kInvalidSocket = -1;
constexpr int kSockTcp = 1;
constexpr int kSockUdp = 2;

// A new socket of kSockTcp or kSockUdp (close-on-exec); -1 on failure.
int net_socket(int type);
// The error code of the last failed call of this thread (errno).
int net_last_error();
// Address reuse (SO_REUSEADDR); 0 on success. On Linux a second UDP socket
// with reuse may bind the same address and port when the first one set reuse
// too, whatever user owns it, and unicast datagrams then go to the socket
// bound last; a UDP socket bound without reuse shares its port with nobody.
// A TCP port that a socket listens on cannot be bound a second time, reuse
// or not.
int net_set_reuse(int s);
// Permits broadcast datagrams (SO_BROADCAST); 0 on success.
int net_set_broadcast(int s, int on);
// A request-and-answer stream: no delay for small sends (TCP_NODELAY), and
// the peer's data acknowledged at once (TCP_QUICKACK, which the system
// drops again after a while: net_set_quickack after every receive), so a
// peer that answers in two small sends is not held up by its own Nagle wait
// for our delayed acknowledgement. 0 on success.
int net_set_request_stream(int s);
int net_set_quickack(int s);
// Bind to ip (network order, 0 = any) and port (host order); 0 on success.
int net_bind(int s, uint32_t ip, int port);
// The port (host order) a socket is bound to, or -1.
int net_local_port(int s);
int net_listen(int s, int backlog);
// Accepts one connection (close-on-exec); returns its socket or -1.
// ip (network order) and port (host order) may be null.
int net_accept(int s, uint32_t* ip, uint16_t* port);
// Connects a TCP socket, waiting at most timeout_ms; 0 on success.
int net_connect(int s, uint32_t ip, int port, int timeout_ms);
// The same in two steps, for a caller that must not wait: start returns 0
// connected, 1 under way (finish it with net_connect_done), -1 failed; done
// waits at most timeout_ms (0: a look) and returns 0 connected (the socket
// blocks again, as made), 1 still under way, -1 failed. A failed socket is
// the caller's to close.
int net_connect_start(int s, uint32_t ip, int port);
int net_connect_done(int s, int timeout_ms);

// Waits at most timeout_ms for s to become readable (or for a connection on
// a listening socket): 1 ready, 0 timed out, -1 on an error, an invalid
// socket, or a socket that net_shutdown shut down (a listening socket, or a
// connection or datagram socket shut in both directions). A connection whose
// peer only closed its side reports 1, and the receive then returns 0.
int net_wait_readable(int s, int timeout_ms);

// Waits at most timeout_ms until one of the n sockets in s is readable (or
// failed: the read then tells). Negative entries are left out; ready (when
// given, n entries) gets 1 for each readable socket. Returns how many are,
// 0 at time-out or when no entry is a socket, -1 when the wait failed.
int net_wait_readable_any(const int* s, int n, int timeout_ms, uint8_t* ready);
// One datagram without blocking (the caller waits with net_wait_readable);
// returns its length (0 for an empty datagram), or -1 when none is there
// (also once the socket is shut down) or on error. ip (network order) and port (host order)
// may be null. A datagram longer than len is cut to len.
int net_recvfrom(int s, void* buf, int len, uint32_t* ip, uint16_t* port);
// As net_recvfrom, but returns the datagram's whole length even when it was
// longer than len (only len bytes are stored), so a caller can refuse
// datagrams that did not fit.
int net_recvfrom_whole(int s, void* buf, int len, uint32_t* ip, uint16_t* port);
// Receives up to len bytes of a stream; blocks until some arrive. Returns the
// count, 0 when the peer closed the connection, -1 on error.
int net_recv(int s, void* buf, int len);
// As net_recv without waiting: kNetNothingYet when no byte is there.
constexpr int kNetNothingYet = -2;
int net_recv_now(int s, void* buf, int len);
// One datagram to ip (network order):port (host order) without blocking;
// returns bytes sent or -1.
int net_sendto(int s, const void* buf, int len, uint32_t ip, int port);
// Sends all len bytes on a stream socket, waiting at most timeout_ms in all
// for room in the send buffer. Returns len, or -1 on error or time-out.
int net_send_all(int s, const void* buf, int len, int timeout_ms);

// Shuts both directions down, so threads blocked on s wake up; the socket
// stays open until net_close.
void net_shutdown(int s);
// Closes *s once: the handle is taken atomically and set to -1, so two
// threads racing to close the same socket close it only once.
void net_close(int* s);
// A socket handle that another thread may close (net_close takes it
// atomically), read atomically.
inline int net_load_socket(const int* s) { return __atomic_load_n(s, __ATOMIC_ACQUIRE); }

// Dotted text of an address in network order ("127.0.0.1").
void net_ipv4_text(uint32_t ip, char* buf, size_t cap);
// Network-order address of 127.0.0.1.
uint32_t net_loopback();
// Whether ip (network order) is a loopback address (127.0.0.0/8).
bool net_is_loopback(uint32_t ip);
