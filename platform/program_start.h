#pragma once
// Starting another program of the system, and finding the folder this
// program runs from. A program is started by its absolute path with an
// argument vector, never through a shell, so no text of a user or a peer can
// become a command.
#include <string>
#include <vector>

// The folder of this process's executable with its trailing "/" (read from
// /proc/self/exe), or "" when it cannot be read.
std::string program_folder();

// Starts program (an absolute path) with args after its name, as a process
// of its own that outlives this one; its end is collected in the background.
// Returns 1 when it started, 0 when it could not be started (no such file,
// not executable, not an absolute path).
int program_start(const std::string& program, const std::vector<std::string>& args);
