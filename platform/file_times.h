#pragma once
// File times and whole-file replacement for programs that watch each other's
// files: the VR driver polls its configuration files, the application
// watcher rewrites the file the driver polls.
#include <cstddef>
#include <cstdint>
#include <string>

// The file's last-write time in nanoseconds since 1970, or 0 when the file
// cannot be read (missing, not a regular file, no access).
uint64_t file_write_time(const char* path);

// Replaces the file's contents with len bytes of data: the bytes go to a new
// file with a name of its own in the same folder (made so that no file or
// link of that name can exist before), made with mode less the user's umask
// as any new file is, synced to disk and then renamed over the old one, so a
// reader sees either the old or the new text, never a part, and a crash
// leaves one of the two. Returns 1 on success, 0 when it could not be
// written (nothing is changed then; errno says why).
int replace_file(const char* path, const void* data, size_t len, unsigned mode = 0644);

// Makes every missing folder on the way to the file path names (not the file
// itself), each with mode 0777 less the umask. Returns 1 when they are all
// there afterwards, 0 when one could not be made (or a part is no folder);
// errno says why.
int make_folders_for(const char* path);

// The path as a user finds it from anywhere: a relative one is put after
// the working folder.
std::string absolute_path(const char* path);

// A write beyond the process's file size limit fails with an error (EFBIG)
// that the writer reports and tidies up after, instead of ending the
// process. A handler the host installed is left alone (the VR server's);
// every program that writes files calls this once at start.
void ignore_file_size_signal();
