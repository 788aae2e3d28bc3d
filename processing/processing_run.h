#pragma once
// The processing program's steps as functions, so that the program's main and
// the connector's in-process instance threads run the same banner, usage
// check and run loop. The process set-up (Init_Sys_Functions) is the host's:
// it runs once per process, before the first instance.

#include <cstdio>

struct CONFIG_REPORT;

// Exit statuses besides 0: a failure (a keyword file that cannot be read,
// no address and no name, client sockets that cannot be bound), and a
// command line with a refused value.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Writes the program banner and a line end to standard output.
void Processing_Banner();

// Writes the usage to stream.
void Processing_Usage(FILE* stream);

// The usage check: with any argument that is exactly "/help", "--help", "-h"
// or "/?", writes the usage to standard output, and with no argument after
// the program name to standard error, and returns 1 (the host then ends
// with status 0 and makes no instance). Returns 0 when the arguments go on
// to the run loop.
int Processing_Usage_Check(int argc, char** argv);

// Says why Load_Config failed, beyond what the loader said, and returns
// the exit status: "Can't load config file FILE: REASON" (kExitFailure);
// the usage after a refused value (kExitUsage); kExitFailure without an
// address and a name, or when the debug file cannot be opened.
int Config_Failure_Status(const CONFIG_REPORT& report);

// Runs instances one after the other on the calling thread, each with fresh
// records configured from the whole argument vector and with the run number
// added to its daemon value. Returns the exit status: 0 after a run whose
// daemon value is 0, kExitFailure when such a run could not bind its client
// sockets, or Config_Failure_Status when the configuration cannot be
// loaded (before any socket is made).
int Run_Processing_Loop(int argc, char** argv);
