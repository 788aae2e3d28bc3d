#pragma once
// A controller's debug file, written by two writers that live apart: the
// engine's log (from the engine's threads, for as long as the engine runs)
// and the values log of the hand state (from the runtime's thread, until the
// controller is deactivated). Each writer gets a stream of its own, a view,
// whose whole lines reach the file under the file's own lock. The file is
// closed once, by whoever closes it first; a view written after that writes
// nothing, so an engine thread in the middle of a line never touches a
// closed file.
#include <cstdio>
#include <memory>

struct DEBUG_FILE;

// Opens path for appending; null when path is empty or cannot be opened.
std::shared_ptr<DEBUG_FILE> Open_Debug_File(const char* path);
struct DEBUG_VIEW;
// A new view of the file (line buffered); the holder closes it with fclose.
// The view keeps the record alive, not the file open. Null without a file.
// With view, *view names the view for Retarget_Debug_View until fclose.
FILE* Debug_File_View(const std::shared_ptr<DEBUG_FILE>& file, DEBUG_VIEW** view = nullptr);
// Points a view at another file (or at none: it then writes nothing), for a
// writer that outlives the file it was given, such as the engine across
// the activations of its controller.
void Retarget_Debug_View(DEBUG_VIEW* view, const std::shared_ptr<DEBUG_FILE>& file);
// Closes the file (once; later calls do nothing).
void Close_Debug_File(DEBUG_FILE* file);
// True while the file is open.
bool Debug_File_Open(DEBUG_FILE* file);
