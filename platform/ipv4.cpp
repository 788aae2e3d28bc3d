#include "ipv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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
std::atomic<int> g_bound_ms{0};
std::atomic<void (*)(const char*)> g_hook{nullptr};
constexpr const char* kTooSlow = "the system's resolver did not answer in time";

// Digits and dots only: meant as a dotted address, never a name to look up.
bool only_numbers(const char* text) {
  return text[strspn(text, "0123456789.")] == 0;
}

}  // namespace

void ipv4_name_lookups(bool on) { g_lookups = on; }

namespace {

// The text is a name (not a number, lookups on): the system's resolver.
int look_up(const char* text, uint32_t* ip, const char** why) {
  if (void (*hook)(const char*) = g_hook.load()) hook(text);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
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

// One lookup on a thread of its own; the waiter may leave before it ends.
struct LOOKUP {
  std::mutex m;
  std::condition_variable cv;
  std::string name;
  bool done = false;
  int ok = 0;
  uint32_t ip = 0;
  const char* why = nullptr;
};

int look_up_bounded(const char* text, uint32_t* ip, const char** why, int timeout_ms,
                    const std::function<bool()>& stopped) {
  auto l = std::make_shared<LOOKUP>();
  l->name = text;
  try {
    std::thread([l] {
      uint32_t a = 0;
      const char* w = nullptr;
      const int ok = look_up(l->name.c_str(), &a, &w);
      {
        std::lock_guard<std::mutex> g(l->m);
        l->ok = ok;
        l->ip = a;
        l->why = w;
        l->done = true;
      }
      l->cv.notify_all();
    }).detach();
  } catch (...) {
    return look_up(text, ip, why);  // no thread to be had: the plain wait
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> g(l->m);
  while (!l->done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end || (stopped && stopped())) {
      *why = kTooSlow;
      return 0;
    }
    // Short steps, for stopped() to be asked.
    l->cv.wait_for(g, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
  if (l->ok) *ip = l->ip;
  *why = l->why;
  return l->ok;
}

// Empty, a number or a name (1, 0 with *why, or -1 for a name to look up).
int read_without_lookup(const char* text, uint32_t* ip, const char** why) {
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
  return -1;
}

}  // namespace

void ipv4_lookup_bound(int ms) { g_bound_ms = ms > 0 ? ms : 0; }
void ipv4_lookup_hook(void (*hook)(const char* name)) { g_hook = hook; }

int resolve_ipv4(const char* text, uint32_t* ip, const char** why) {
  static const char* unused = nullptr;
  if (!why) why = &unused;
  const int read = read_without_lookup(text, ip, why);
  if (read >= 0) return read;
  const int bound = g_bound_ms.load();
  return bound > 0 ? look_up_bounded(text, ip, why, bound, nullptr) : look_up(text, ip, why);
}

int resolve_ipv4_bounded(const char* text, uint32_t* ip, const char** why, int timeout_ms,
                         const std::function<bool()>& stopped) {
  static const char* unused = nullptr;
  if (!why) why = &unused;
  const int read = read_without_lookup(text, ip, why);
  if (read >= 0) return read;
  return look_up_bounded(text, ip, why, timeout_ms, stopped);
}
