#pragma once
// The JSON commands and pose messages that clients send to an instance.
// Process_Client_JSON runs under proc_mutex, held by the client thread that
// received the line; vibration slots are written with udp_mutex taken on top
// of it. What must wait runs afterwards, without proc_mutex
// (Run_Deferred_Request).
#include <cstdint>

#include "client_service.h"

struct INSTANCE_DATA;
struct VIBRO_CMD;
struct CLIENT_LOG;

// Longest client value accepted as a scan time; the connector gets this plus
// kScanAnswerGraceMs to answer.
constexpr int64_t kScanTimeoutMaxMs = 60000;
constexpr int64_t kScanAnswerGraceMs = 5000;
// Time-out of an "adapters" request to the connector.
constexpr int64_t kAdaptersTimeoutMs = 1000;
// Room for a connector's answer to "scan" or "adapters".
constexpr int kLinkAnswerSize = 50000;

// A command that must wait ("scan" and "adapters" for the connector's answer
// or a Bluetooth LE scan) or that ends the process ("exit"): under
// proc_mutex, Process_Client_JSON only fills this in; the client thread runs
// it with Run_Deferred_Request after it has released proc_mutex, so no wait
// holds up the frame path or another instance.
enum DeferredKind { kDeferNone = 0, kDeferScan, kDeferAdapters, kDeferExit };
struct DEFERRED_REQUEST {
  int kind = kDeferNone;
  // The client's line: it stays valid until the thread reads its next one.
  const char* line = nullptr;
  int64_t scan_ms = 0;    // the scan time the client asked for
  int32_t link_mode = 0;  // the instance's link mode when the command came
  // The client that asked: a "busy" answer goes to it alone.
  CLIENT_ID requester;
};

// Dispatches one line from the client in entry `index` by its "type". An index
// outside the client table is ignored. Called under proc_mutex. With a
// deferred record, a command that must wait is left in it for the caller to
// run; without one it runs at once, under the caller's locks.
void Process_Client_JSON(INSTANCE_DATA* inst, int index, const char* line,
                         DEFERRED_REQUEST* deferred = nullptr);

// Runs a request Process_Client_JSON left (nothing for kDeferNone) and empties
// it. Called without proc_mutex: it takes the lock itself to answer.
void Run_Deferred_Request(INSTANCE_DATA* inst, DEFERRED_REQUEST* req);

// Each returns 1 when the line was of its type (handled, also when its numbers
// were refused and nothing changed), 0 otherwise.
int Process_Orientation(const char* line, INSTANCE_DATA* inst);
int Process_Wrist_Quat(const char* line, INSTANCE_DATA* inst);
int Process_Native_Hex(const char* line, INSTANCE_DATA* inst);
int Process_Hand_Pose(const char* line, INSTANCE_DATA* inst);

// Lets go of what a client's own bounds (CLIENT_LOG) hold once it is due,
// so that a quiet second starts a new run; their counts are all clients'
// and written from the instance's record. Under proc_mutex.
void Log_Due_Client_Lines(CLIENT_LOG* log);

// Fills cmd from a vibration command; 1 when it is valid, 0 otherwise.
int Parse_Vibration(const char* line, VIBRO_CMD* cmd);

// The scan time the client asked for (at least 1 ms), capped at
// kScanTimeoutMaxMs, in milliseconds.
int64_t Scan_Time_Ms(int64_t requested_ms);
// How long the connector may take to answer a scan of requested_ms.
int64_t Scan_Answer_Timeout_Ms(int64_t requested_ms);
