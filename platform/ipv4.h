#pragma once
// Dotted IPv4 text as the sockets library reads it, so the engine needs no
// socket header of its own.
#include <cstdint>

// The address in network byte order. Text the library cannot read (and a
// null pointer) gives the all-ones address 255.255.255.255, as inet_addr does.
uint32_t parse_ipv4(const char* text);
