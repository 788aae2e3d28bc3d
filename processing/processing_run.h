#pragma once
// The processing program's steps as functions, so that the program's main and
// the connector's in-process instance threads run the same banner, usage
// check and run loop. The process set-up (Init_Sys_Functions) is the host's:
// it runs once per process, before the first instance.

// Writes the program banner and a line end to standard output.
void Processing_Banner();

// The usage check: with no argument after the program name, or with any
// argument that is exactly "/help", writes the usage to standard error and
// returns 1 (the host then ends with status 0 and makes no instance).
// Returns 0 when the arguments go on to the run loop.
int Processing_Usage_Check(int argc, char** argv);

// Runs instances one after the other on the calling thread, each with fresh
// records configured from the whole argument vector and with the run number
// added to its daemon value. Returns 0 (the exit status) after a run whose
// daemon value is 0, or when the configuration cannot be loaded.
int Run_Processing_Loop(int argc, char** argv);
