#pragma once
// IPv4 addresses from text, so the engine and the programs need no socket
// header of their own.
#include <cstdint>
#include <functional>

// The address in network byte order. Text the library cannot read (and a
// null pointer) gives the all-ones address 255.255.255.255, as inet_addr does.
uint32_t parse_ipv4(const char* text);

// An address a user typed for a socket to bind or send to: dotted IPv4 text
// (four decimal parts of 0 to 255), or a host name, which is looked up and
// gives its first IPv4 address. Returns 1 with *ip set (network byte order);
// 0 when the text is neither, with *why set to a short reason to print
// beside the text (empty text, numbers that are no dotted address such as
// "999.1.1.1" or "1.2.3", a name without an IPv4 address) and *ip left as it
// was. A name lookup may wait for the system's resolver.
int resolve_ipv4(const char* text, uint32_t* ip, const char** why);
// The same for dotted IPv4 text alone, never a lookup.
int dotted_ipv4(const char* text, uint32_t* ip);
// Whether resolve_ipv4 looks host names up (the default); off, it refuses
// them. A fuzzer feeding it random names turns it off: no name reaches the
// system's resolver or the network.
void ipv4_name_lookups(bool on);

// A name lookup waits for the system's resolver, which may not answer for
// seconds. This one waits at most timeout_ms, and less once stopped()
// (when given) says so; the lookup itself goes on, on a thread of its own,
// and its answer is dropped. Otherwise as resolve_ipv4; on a time-out or a
// stop, 0 with *why saying so.
int resolve_ipv4_bounded(const char* text, uint32_t* ip, const char** why, int timeout_ms,
                         const std::function<bool()>& stopped = nullptr);
// Makes every resolve_ipv4 of the process wait at most ms for a name (0:
// no bound, the default). For programs whose lookups run where nothing
// may stall: the VR server's start-up, a window's thread.
void ipv4_lookup_bound(int ms);
// Tests only: called with the name on the lookup's thread before the
// system's resolver is asked (a resolver that stalls); null removes it.
void ipv4_lookup_hook(void (*hook)(const char* name));
