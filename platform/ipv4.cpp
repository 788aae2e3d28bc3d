#include "ipv4.h"

#include <arpa/inet.h>

uint32_t parse_ipv4(const char* text) {
  if (!text) return INADDR_NONE;
  return inet_addr(text);
}
