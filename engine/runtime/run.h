#pragma once
// The run of one processing instance on the calling thread, and the one way
// every host stops an instance before it destroys its records.
struct INSTANCE_DATA;

// How long a host waits for an instance's threads to end: the client threads
// see the stop flag within a few hundred milliseconds, but a client thread
// may be waiting for a connector answer (without proc_mutex, up to its
// time-out plus five seconds).
constexpr int kStopTimeoutMs = 15000;

// What Run_Processing did.
constexpr int kRunEnded = 0;     // its link loop ran and ended
constexpr int kRunNotBound = 1;  // the client sockets could not be bound

// Ends an older instance on the client address, binds the client UDP and TCP
// sockets, starts the client threads and runs the link loop of link_mode.
// A client socket that cannot be bound is said on standard error (and in a
// log file of the instance's own) with its address, port and reason; with
// daemon value 0 it then returns kRunNotBound at once, otherwise it tries
// again every second, saying so once a minute, until the sockets bind or the
// stop flag is set (kRunNotBound). After the link loop it returns kRunEnded.
// With daemon value 0, or once the stop flag is set, the instance is stopped
// (threads ended, sockets closed) before it returns; otherwise the client
// service keeps running until the host stops it.
int Run_Processing(INSTANCE_DATA* inst);

// Stops an instance: sets its stop flag, shuts its client sockets down so
// that blocked threads wake, waits at most timeout_ms for its thread count to
// reach 0 and then closes every socket it still holds. Returns 1 when every
// thread ended (the records may be destroyed), 0 on time-out: a thread may
// still use the records and the sockets, so both must be kept. Calling it
// again (after a time-out, or on a stopped instance) is safe. A host
// destroys the records only once Run_Processing has returned and this has
// returned 1.
int Stop_Instance(INSTANCE_DATA* inst, int timeout_ms);

// The stop flag, read by every loop of the instance.
bool Instance_Stop_Requested(const INSTANCE_DATA* inst);
