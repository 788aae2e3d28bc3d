#include "conf_files.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "config.h"
#include "driver_locks.h"
#include "driver_log.h"
#include "file_times.h"
#include "locks.h"
#include "lua_scripts.h"
#include "motion_records.h"
#include "text.h"

namespace {

constexpr int kMaxIncludeDepth = 10;
constexpr int kWatchPeriodMs = 1000;
constexpr int kStopCheckMs = 50;

// Raised by each stop: a watcher runs while the round it started in lasts.
std::atomic<uint64_t> g_watcher_round{0};
int g_watcher_count = 0;  // under nt_mutex
std::atomic<void (*)(CONF_CONTEXT*)> g_reload_hook{nullptr};

// The folder of a file: its path up to and including the last separator;
// a bare file name lies in the current folder.
std::string folder_of(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* back = strrchr(path, '\\');
  const char* last = !slash ? back : !back ? slash : slash > back ? slash : back;
  return last ? std::string(path, static_cast<size_t>(last - path + 1)) : std::string();
}

void report_line(bool reload, bool taken, int number, const char* line) {
  if (reload) return;
  if (taken) {
    Driver_Log("%s", line);
  } else {
    Driver_Log("Error at line %d: %.1000s", number, line);
  }
}

// "qx5_config FILE": the engine reads FILE as its "/ini=" argument. Only the
// first such line of a first load is applied: the engine is configured once.
bool configure_engine(CONF_CONTEXT* ctx, char* args) {
  char file[kConfTextSize];
  Read_Conf_Token(ctx->conf.get(), args, file);
  if (ctx->engine_configured) return false;
  char arg[kConfTextSize + 8];
  format_text(arg, sizeof arg, "/ini=%s", file);
  Driver_Log("%s", arg);
  ctx->engine_configured = true;
  if (ctx->engine) {
    char* argv[] = {arg, arg, nullptr};
    CONFIG_REPORT report;
    // The engine's own lines went to standard error, which the VR server
    // may not keep; the one that loses its whole log is said here too, and
    // the engine runs on with the log it has.
    if (!Load_Config(2, argv, ctx->engine->instance, &report) && report.debug_file_error) {
      Driver_Log("qx5_config %s: can't open its debug file: %s\n", file, strerror(report.debug_file_error));
    }
  }
  return true;
}

int watcher_count() {
  std::lock_guard<RecursiveLock> lock(nt_mutex);
  return g_watcher_count;
}

}  // namespace

void Load_Conf_File(CONF_CONTEXT* ctx, const char* path, bool reload, int depth) {
  if (depth > kMaxIncludeDepth || !path) return;
  DRIVER_CONF* conf = ctx->conf.get();
  if (depth == 0) {
    std::lock_guard<RecursiveLock> lock(nt_mutex);
    copy_text(conf->app_name, "default");
  }
  const uint64_t time = file_write_time(path);
  if (time == 0) return;
  FILE* f = fopen(path, "r");
  if (!f) return;
  ctx->watched.insert(ctx->watched.begin(), WATCHED_FILE{time, path});
  if (depth == 0) conf->define_count = 0;
  Driver_Log("Open/reload conf file %s\n", path);
  const std::string folder = folder_of(path);
  Read_Conf_Lines(ctx, f, folder.c_str(), reload, depth);
  fclose(f);
}

void Read_Conf_Lines(CONF_CONTEXT* ctx, FILE* f, const char* folder, bool reload, int depth) {
  DRIVER_CONF* conf = ctx->conf.get();

  std::vector<char> line(kConfLineMax + 1);
  int number = 0;
  while (fgets(line.data(), static_cast<int>(line.size()), f)) {
    ++number;
    char keyword[kConfTextSize];
    char* args = line.data() + Read_Conf_Token(conf, line.data(), keyword);
    if (!keyword[0] || keyword[0] == '#') continue;

    if (!reload && text_equal_nocase(keyword, "qx5_config")) {
      if (!configure_engine(ctx, args)) report_line(reload, false, number, line.data());
      continue;
    }
    const bool app = text_equal_nocase(keyword, "include_app");
    if (app || text_equal_nocase(keyword, "include")) {
      char name[kConfTextSize];
      Read_Conf_Token(conf, args, name);
      char sub[kConfPathMax];
      // An include whose path does not fit is refused, never cut into the
      // name of another file.
      if (Build_Conf_Path(conf, folder, name, app, sub)) {
        Load_Conf_File(ctx, sub, reload, depth + 1);
      } else {
        report_line(reload, false, number, line.data());
      }
      continue;
    }
    const int taken = Parse_Conf_Keyword(conf, keyword, args, reload, folder);
    report_line(reload, taken != 0, number, line.data());
  }
}

int Conf_Watch_Check(CONF_CONTEXT* ctx) {
  bool changed = false;
  for (const WATCHED_FILE& w : ctx->watched) {
    if (file_write_time(w.path.c_str()) != w.time) {
      changed = true;
      break;
    }
  }
  bool new_app = false;
  if (FILE* f = fopen(ctx->app_id_path.c_str(), "r")) {
    char first[sizeof ctx->app_id_line];
    if (fgets(first, sizeof first, f) && strcmp(first, ctx->app_id_line) != 0) {
      copy_text(ctx->app_id_line, first);
      new_app = true;
    }
    fclose(f);
  }
  if (!new_app && !changed && !ctx->watched.empty()) {
    ctx->last_watch_time = wall_seconds();
    return 0;
  }
  {
    std::lock_guard<RecursiveLock> lock(update_mutex);
    if (void (*hook)(CONF_CONTEXT*) = g_reload_hook.load()) hook(ctx);
    // Whatever a script did to the shared state goes with it: the reload
    // loads the controller's scripts into a fresh one.
    Renew_Lua_State(ctx->conf->connector);
    ctx->watched.clear();
    Load_Conf_File(ctx, ctx->conf_path.c_str(), true, 0);
  }
  ctx->reloads.fetch_add(1);
  ctx->last_watch_time = wall_seconds();
  return 1;
}

void Set_Conf_Reload_Hook(void (*hook)(CONF_CONTEXT* ctx)) { g_reload_hook.store(hook); }

void Thread_Conf_Watcher(void* arg) {
  CONF_CONTEXT* ctx = static_cast<CONF_CONTEXT*>(arg);
  const uint64_t round = ctx->watcher_round;
  auto stopped = [round] { return g_watcher_round.load() != round; };
  ctx->last_watch_time = wall_seconds();
  while (!stopped()) {
    // The period in short steps, so that the VR server's end does not wait
    // a whole period for every watcher.
    for (int waited = 0; waited < kWatchPeriodMs && !stopped(); waited += kStopCheckMs) {
      sleep_ms(kStopCheckMs);
    }
    if (stopped()) break;
    if (wall_seconds() == ctx->last_watch_time) continue;
    Conf_Watch_Check(ctx);
  }
  // The last touch of the record: from here on its owner may free it.
  ctx->watcher_running.store(false);
  std::lock_guard<RecursiveLock> lock(nt_mutex);
  --g_watcher_count;
}

int Start_Conf_Watcher(CONF_CONTEXT* ctx) {
  {
    std::lock_guard<RecursiveLock> lock(nt_mutex);
    ++g_watcher_count;
  }
  ctx->watcher_round = g_watcher_round.load();
  ctx->watcher_running.store(true);
  if (start_thread(Thread_Conf_Watcher, ctx, 0)) return 1;
  ctx->watcher_running.store(false);
  std::lock_guard<RecursiveLock> lock(nt_mutex);
  --g_watcher_count;
  return 0;
}

int Stop_Conf_Watchers(int wait_ms) {
  g_watcher_round.fetch_add(1);
  // Real time: a test may run the settable clock, which would not move here.
  const uint64_t deadline = monotonic_us() + static_cast<uint64_t>(wait_ms) * 1000;
  int left;
  while ((left = watcher_count()) > 0 && monotonic_us() < deadline) real_sleep_ms(5);
  return left;
}
