#pragma once
// A controller's configuration files: the top-level file and everything it
// includes, the engine's configuration named by "qx5_config", and the
// watcher thread that reloads them when a file or the VR application in
// front changes.
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_conf.h"

struct MOTION_DATA;

// The VR application watcher program the plug-in starts from its own folder.
inline constexpr const char kOverlayProgram[] = QX5_OVERLAY_PROGRAM;

// One file read by the last load, with its last-write time then.
struct WATCHED_FILE {
  uint64_t time = 0;
  std::string path;
};

// What a controller keeps for its configuration.
struct CONF_CONTEXT {
  std::unique_ptr<DRIVER_CONF> conf = std::make_unique<DRIVER_CONF>();
  // Every file of the last load, newest first; only the watcher empties it.
  std::vector<WATCHED_FILE> watched;
  std::string conf_path;     // the top-level file
  std::string app_id_path;   // written by the VR application watcher
  int64_t last_watch_time = 0;           // seconds
  char app_id_line[998] = {};            // first line of the id file last seen
  MOTION_DATA* engine = nullptr;         // configured by "qx5_config"
  bool engine_configured = false;        // "qx5_config" is applied once
  std::atomic<int> reloads{0};           // reloads done by the watcher
  // True from Start_Conf_Watcher until the watcher's last touch of this
  // record: while it is set the record must not be freed.
  std::atomic<bool> watcher_running{false};
  uint64_t watcher_round = 0;            // the stop round it runs in
};

// Reads one file and, through its includes, every file below it (down to
// depth 10; the top file has depth 0).
void Load_Conf_File(CONF_CONTEXT* ctx, const char* path, bool reload, int depth);

// The lines of one open file: folder is the file's folder (with its
// separator), for includes and scripts; depth as for Load_Conf_File.
void Read_Conf_Lines(CONF_CONTEXT* ctx, FILE* f, const char* folder, bool reload, int depth);

// One look of the watcher: reloads the configuration when a watched file's
// time changed, the id file's first line changed, or no file was read at
// the last load. Returns 1 when it reloaded.
int Conf_Watch_Check(CONF_CONTEXT* ctx);

// A test's view into a reload: called by Conf_Watch_Check with update_mutex
// held, before the files are read again (null: none).
void Set_Conf_Reload_Hook(void (*hook)(CONF_CONTEXT* ctx));

// The watcher thread of one controller: a look every second until
// Stop_Conf_Watchers.
void Thread_Conf_Watcher(void* ctx);
// Starts the thread, counted before it runs; 1 when it started.
int Start_Conf_Watcher(CONF_CONTEXT* ctx);
// Asks every running watcher to end and waits until they have (at most
// wait_ms of real time); watchers started later run on. Returns the number
// still running (0 when all ended): a watcher held up in a reload ends when
// the reload is done, and its record is in use until then.
int Stop_Conf_Watchers(int wait_ms);
