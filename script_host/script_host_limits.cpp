#include "script_host_limits.h"

#include <lua.hpp>

#include <cstdint>

#include "process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QX5_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QX5_SANITIZED 1
#endif
#endif

#ifdef QX5_SANITIZED

namespace {

struct BOUNDED_ALLOC {
  lua_Alloc standard = nullptr;
  void* ud = nullptr;
  int64_t bytes = 0;
};
BOUNDED_ALLOC g_alloc;

// The standard allocator, with the state's bytes counted (blocks made
// before it took over are counted from their first change).
void* bounded(void*, void* ptr, size_t old_size, size_t new_size) {
  const int64_t old_bytes = ptr ? static_cast<int64_t>(old_size) : 0;
  if (new_size > 0 && g_alloc.bytes - old_bytes + static_cast<int64_t>(new_size) >
                          static_cast<int64_t>(kScriptHostMemoryBytes)) {
    if (static_cast<int64_t>(new_size) > old_bytes) return nullptr;
  }
  void* p = g_alloc.standard(g_alloc.ud, ptr, old_size, new_size);
  if (p || new_size == 0) g_alloc.bytes += static_cast<int64_t>(new_size) - old_bytes;
  return p;
}

}  // namespace

void Limit_Script_Memory() {}

void Use_Script_Memory_Limit(lua_State* L) {
  if (!L) return;
  g_alloc.standard = lua_getallocf(L, &g_alloc.ud);
  g_alloc.bytes = 0;
  lua_setallocf(L, bounded, nullptr);
}

#else

void Limit_Script_Memory() { limit_process_memory(kScriptHostMemoryBytes); }
void Use_Script_Memory_Limit(lua_State*) {}

#endif
