#pragma once
// A plug-in's folder tree in a temporary folder (<root>/bin/linux64 for the
// library, the watcher and the script host, <root>/conf for the
// configuration files) and the stand-in runtime that drives the plug-in.
// A program built with SCRIPT_HOST_PROGRAM gets the script host that was
// built in every tree's bin/linux64.
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"

struct Driver_Tree {
  TempDir dir{"qx5_vr_root"};
  std::string root;   // with its trailing slash

  explicit Driver_Tree(const std::string& inner = "vorta") {
    root = dir.path.string() + "/" + inner + "/";
    std::filesystem::create_directories(root + "bin/linux64");
    std::filesystem::create_directories(root + "conf");
#ifdef SCRIPT_HOST_PROGRAM
    std::filesystem::create_symlink(SCRIPT_HOST_PROGRAM, Bin() + std::filesystem::path(SCRIPT_HOST_PROGRAM).filename().string());
#endif
  }
  std::string Bin() const { return root + "bin/linux64/"; }
  std::string Conf(const std::string& name) const { return root + "conf/" + name; }
  std::string Library() const { return Bin() + "driver_vorta.so"; }
  void Put(const std::string& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary) << text;
  }
  void Put_Conf(int m, const std::string& text) const { Put(Conf("connector_" + std::to_string(m) + ".conf"), text); }
};

// Threads of this process now.
inline int Thread_Count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
