#pragma once
// Processing instances run by the connector on threads of its own, asked for
// with "/prc=addr:port" (the glove through this connector) and
// "/ble=addr:port" (the glove over Bluetooth LE directly).
#include <cstddef>

constexpr int kProcessingArgs = 10;
constexpr int kProcessingArgText = 100;
constexpr int kInstanceOptionMax = 49;
constexpr size_t kInstanceStackBytes = 5000000;

struct PROCESSING_ARGS {
  int argc = 0;
  char* argv[kProcessingArgs] = {};
  char text[kProcessingArgs][kProcessingArgText] = {};

  PROCESSING_ARGS() {
    for (int i = 0; i < kProcessingArgs; ++i) argv[i] = text[i];
  }
  PROCESSING_ARGS(const PROCESSING_ARGS&) = delete;
  PROCESSING_ARGS& operator=(const PROCESSING_ARGS&) = delete;
};

// Reads an instance option ("/prc=" or "/ble=" in any letter case, then
// ADDRESS:PORT, read from its first kInstanceOptionMax characters): 1 with
// the address and the port (1 to 65535, in digits), 0 when the argument is
// no instance option, -1 when its value is not ADDRESS:PORT or the address
// is neither dotted IPv4 nor a host name with an IPv4 address (*why, when
// given, then says why).
int Read_Instance_Option(const char* option, char (&address)[kInstanceOptionMax + 1], int* client_port,
                         const char** why = nullptr);

// Builds the argument vector of one program argument: 1 when it asks for an
// instance (Read_Instance_Option gives 1), else 0. title_address and port
// are the connector's.
int Build_Processing_Args(const char* option, const char* title_address, int port, PROCESSING_ARGS* out);

// Starts an instance thread (stack kInstanceStackBytes) for every argument
// that asks for one; returns how many started.
int Start_Processing_Instances(int argc, char** argv, const char* title_address, int port);

// The instance thread: echoes its arguments, writes the processing banner
// and runs the processing program's loop on them. The records of each run
// are destroyed only once the engine's stop helper has ended every thread of
// that run.
void Thread_QX5_Instance(void* args);
