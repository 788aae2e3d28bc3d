#pragma once
// A running program's window, found by other programs of the same user by
// its class and title. A window is a file named for the class (and the
// process) in a per-user folder, holding the title, locked while the
// program lives; a file whose lock nobody holds is a leftover of a program
// that ended, is not a window, and is removed when a search finds it.
//
// The folder: $QX5_WINDOW_DIR when set, else $XDG_RUNTIME_DIR/qx5-windows,
// else qx5-windows-<host name> in the user's cache folder ($XDG_CACHE_HOME,
// else ~/.cache). It must belong to this user and be closed to others; a
// folder that is not is refused rather than trusted.
#include <string>
#include <vector>

// Registers this process's window of cls with title. A handle (0 or more)
// kept until window_unregister or the end of the process, or -1.
int window_register(const char* cls, const char* title);
// Takes the window away.
void window_unregister(int handle);
// 1 when a live window of cls exists whose title equals title (null: any
// title), else 0. With out, the found window's title (cut to cap - 1 bytes).
int window_find(const char* cls, const char* title, char* out, int cap);
// The titles of every live window of cls, in the order the folder lists
// them (no order a caller may count on).
std::vector<std::string> window_titles(const char* cls);
