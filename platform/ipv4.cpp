#include "ipv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

uint32_t parse_ipv4(const char* text) {
  if (!text) return INADDR_NONE;
  return inet_addr(text);
}

int dotted_ipv4(const char* text, uint32_t* ip) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return 0;
  *ip = a.s_addr;
  return 1;
}

namespace {

std::atomic<bool> g_lookups{true};

// Digits and dots only: meant as a dotted address, never a name to look up.
bool only_numbers(const char* text) {
  return text[strspn(text, "0123456789.")] == 0;
}

}  // namespace

void ipv4_name_lookups(bool on) { g_lookups = on; }

int resolve_ipv4(const char* text, uint32_t* ip, const char** why) {
  static const char* unused = nullptr;
  if (!why) why = &unused;
  if (!text || !*text) {
    *why = "empty, no address";
    return 0;
  }
  if (dotted_ipv4(text, ip)) return 1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  // The resolver also reads short and hexadecimal number forms ("1.2.3" is
  // 1.2.0.3, "0x7f.1" is 127.0.0.1): a typo there must not become another
  // address, so numbers are taken in the dotted form only.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (only_numbers(text) || getaddrinfo(text, nullptr, &hints, &found) == 0) {
    if (found) freeaddrinfo(found);
    *why = "not a dotted IPv4 address (four numbers 0 to 255)";
    return 0;
  }
  if (!g_lookups) {
    *why = "host names are not looked up here";
    return 0;
  }
  hints.ai_flags = 0;
  const int r = getaddrinfo(text, nullptr, &hints, &found);
  if (r != 0 || !found) {
    *why = r == EAI_NONAME || r == EAI_NODATA || r == EAI_ADDRFAMILY || r == 0
               ? "no IPv4 address is known for this host name"
               : gai_strerror(r);
    return 0;
  }
  *ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return 1;
}
