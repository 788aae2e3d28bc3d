#pragma once
// The records an instance keeps for its peers: clients, vibration commands,
// links to connector services, Bluetooth LE devices and native records.
#include <cstdint>
#include <mutex>

#include "engine_log.h"

struct TCP_OUTBOX;

constexpr int kMaxClients = 32;
constexpr int kClientChunk = 256;

// Client flags.
constexpr int kClientCommand = 1;  // has sent a command
constexpr int kClientMirror = 2;   // mirror peer
constexpr int kClientRaw = 4;      // wants raw_data
constexpr int kClientNative = 8;   // has sent native hand or headset data

// The log lines a client can make the instance repeat at will, each
// bounded on its own (LOG_BOUND) and, of all clients together, by the
// instance's (Client_Bound_Count): a flood of them fills neither the disk nor
// the log, from one client or from many.
// Clients' first lines of a kind written whole at once (as many as the
// table holds clients) before the rest are counted; one more each
// kClientsFirstLineUs.
constexpr int32_t kClientsFirstLines = kMaxClients;
struct CLIENT_LOG {
  LOG_BOUND refusals;    // "configure" of a keyword a client may not set
  LOG_BOUND configure;   // the echo of its other "configure" commands
  LOG_BOUND numbers;     // pose messages refused for a number that is not finite
  LOG_BOUND disconnect;  // its "disconnect" requests
  LOG_BOUND forward;     // requests that cannot be forwarded to the connector
};

// One client of an instance; socket -1 marks a free entry.
struct CLIENT_ENTRY {
  int socket = -1;
  uint32_t ip = 0;
  uint16_t port = 0;
  char chunk[kClientChunk] = {};
  int32_t chunk_pos = 0;
  int32_t chunk_len = 0;
  int64_t last_time = 0;
  int32_t flags = 0;
  // A TCP client's outbox (runtime/tcp_outbox.h), owned by its reading
  // thread; null for a UDP client.
  TCP_OUTBOX* outbox = nullptr;
  // The bounds of the lines the client's commands write.
  CLIENT_LOG log;
};

constexpr int kVibroPatternLen = 8;

// One parsed vibration command.
struct VIBRO_CMD {
  char dst[20] = {};
  int32_t actuator = 0;
  int32_t strength = 0;
  uint8_t pattern[kVibroPatternLen] = {};
};

// The pending pattern of one actuator; a first pattern byte of 0 means
// nothing is pending. Written, read and cleared only under udp_mutex
// (Udp_Guard, locks.h).
struct VIBRO_SLOT {
  uint8_t pattern[kVibroPatternLen] = {};
  int32_t hold = 0;
  int32_t sent = 0;
};

// Actuators, the index of INSTANCE_DATA::vibro.
constexpr int kVibroSlots = 7;  // thumb, index, middle, third, little, wrist, shoulder

constexpr int kMaxLinks = 4;
constexpr int kLinkBuffer = 70000;

// One link to a connector service.
struct SERVER_LINK {
  uint32_t ip = 0;
  int32_t port = 0;
  int socket = -1;
  int command_socket = -1;
  int32_t slot = 0;
  int32_t h_rssi = 0;
  int32_t g_rssi = 0;
  int32_t g_gain = 0;
  int32_t h_gain = 0;
  int32_t state = 0;
  uint8_t answer[kLinkBuffer] = {};
  int32_t answer_len = 0;
  uint8_t stream[kLinkBuffer] = {};
  int32_t stream_len = 0;
  int32_t stream_pos = 0;
  int64_t answer_time = 0;
  int64_t answer_deadline = 0;
  int64_t last_data_time = 0;
  int64_t last_try_time = 0;
  int32_t text_pending = 0;
  int32_t list_slot = -1;
  // One request and its answer at a time on a link: the host thread's radio
  // exchanges and a client thread's forwarded request share the connection
  // and its buffers. Taken with a deadline, after proc_mutex and before
  // udp_mutex (radio_link.h).
  std::mutex lock;
  // The start of a line whose end has not arrived yet, kept for the next read.
  char line[kLinkBuffer] = {};
  int32_t line_len = 0;
  // Mode 1: the datagram in answer was text (the connector's refusal, say),
  // not a frame answer.
  int32_t answer_text = 0;
  // Mode 0: a connect under way (its socket, -1 none) and its deadline, and
  // when the next attempt may start (microtime): an unreachable connector
  // costs the radio cycle a look, never a wait.
  int connecting = -1;
  int64_t connect_deadline = 0;
  int64_t next_connect_time = 0;
  // Mode 1: the log line of datagrams from other senders, bounded against a
  // flood (under udp_mutex).
  LOG_BOUND foreign_log;
  // Since when the connector of this link has not answered (microtime, 0
  // while it answers), and whether the log said so: once when it falls
  // silent, once when it answers again. Only the link loop's thread.
  int64_t silent_since = 0;
  uint8_t silent_said = 0;
};

constexpr int kMaxBleDevices = 256;

// One advertising Bluetooth LE device.
struct BLE_DEVICE {
  uint64_t address = 0;
  int64_t last_seen = 0;
  int32_t rssi = 0;
  int32_t battery = 0;
  uint8_t type = 0;
  uint8_t marker = 0;
  char name[32] = {};
  uint8_t fw[2] = {};
};

// The connected glove of a Bluetooth LE instance; it holds the platform's
// device and characteristic objects, so only its link code knows its layout.
struct BLE_LINK;

constexpr int kNativeDataLen = 8192;

// The last native headset or hand-tracking record a client sent.
struct NATIVE_RECORD {
  uint8_t data[kNativeDataLen] = {};
  int32_t len = 0;
  uint64_t time_us = 0;
};
