#include "device_session.h"

#include <cstring>
#include <memory>

#include "answers.h"
#include "clock.h"
#include "device_io.h"
#include "device_slots.h"
#include "device_slots_share.h"
#include "dongle_protocol.h"
#include "net.h"
#include "numtext.h"
#include "service.h"
#include "text.h"

namespace {

constexpr int kIdentLineMax = 50;
constexpr int kLatencyExchanges = 10;
// The largest answer datagram: what the service would take in as one.
constexpr int kDatagramMax = kDatagramLimit - 1;

// The answer to a request, sent once the requester has been released, so a
// client that sends its next request as soon as the answer arrives finds
// itself no longer waiting. A binary answer goes to a UDP requester as one
// datagram; a text answer with Send_Server_Reply.
struct REPLY {
  const char* data = nullptr;
  int length = 0;
  bool binary = false;
};

// The requester of the request being executed.
struct REQUESTER_OF {
  int32_t address;
  uint16_t port;
};

// A binary answer: header and bytes, one datagram to the requester.
REPLY binary_reply(uint8_t* req, int length) { return REPLY{reinterpret_cast<char*>(req), length, true}; }

// The dump of the bytes a device answered, at log level above 4; with the
// line of where the answer goes (length: header and bytes).
void log_answer_bytes(const uint8_t* bytes, int n, const REQUESTER_OF* to) {
  if (debug_level <= 4) return;
  printfc_bytes(bytes, n);
  if (to) {
    printfc("send to (%d,%d) %08x:%d\n", net_load_socket(&server_udp_socket), kBinHeaderBytes + n,
            static_cast<uint32_t>(to->address), to->port);
  }
}

struct SessionBuffers {
  char answer[kSessionBuffer];
  char out[kSessionBuffer];
};

// The answer room behind a binary request's header: the buffer's, and a
// datagram's, whichever is smaller.
constexpr int kBinaryRoom = (kSessionBuffer < kDatagramMax ? kSessionBuffer : kDatagramMax) - kBinHeaderBytes;

// A "BRX a n" line whose count fits room: 1 with a and n set; 0 when the
// line is no "BRX" answer; -1 when it is one that cannot be taken (a count
// missing, 0 or below, or beyond the room).
int brx_line(const char* line, int room, int* a, int* n) {
  const int r = dongle_parse_brx_any_case(line, a, n);
  if (r <= 0) return r;
  return *n > 0 && *n <= room ? 1 : -1;
}

void rb_exchange(int slot, uint8_t* req, int m, int32_t seq, const REQUESTER_OF& to, REPLY* reply) {
  char line[32];
  format_text(line, sizeof line, "RB %d", m);
  Write_Device_Command(slot, line, req + kBinHeaderBytes, m);
  if (debug_level > 3) printfc("send %s\n", line);
  const uint64_t start = microtime();
  const int n = Read_Device_Frame(slot, req + kBinHeaderBytes, 0, kBinaryRoom);
  if (n <= 0) return;
  if (debug_level > 4) printfc("res_binary (%6lld) = %d\n", static_cast<long long>(microtime() - start), n);
  log_answer_bytes(req + kBinHeaderBytes, n, &to);
  if (to.port != 0) {
    *reply = binary_reply(req, kBinHeaderBytes + n);
    return;
  }
  static thread_local char text[kSessionBuffer];
  int pos = format_text(text, sizeof text, "{\"type\":\"send_data\",\"dev\":%d,\"seq\":%d,\"binary\":\"", slot, seq);
  // Room is kept for the closing "} and the zero byte.
  pos += static_cast<int>(format_hex_pairs(text + pos, sizeof text - static_cast<size_t>(pos) - 3,
                                           req + kBinHeaderBytes, static_cast<size_t>(n)));
  format_text(text + pos, sizeof text - static_cast<size_t>(pos), "\"}");
  *reply = REPLY{text, -1};
}

int btx_exchange(int slot, uint8_t* req, int m, const REQUESTER_OF& to, REPLY* reply) {
  char line[kDeviceLineMax + 1];
  format_text(line, sizeof line, "BTX %d %d", req[3], m);
  Write_Device_Command(slot, line, req + kBinHeaderBytes, m);
  if (debug_level > 3) printfc("send %s\n", line);
  const int r = Read_Device_Line(slot, line, kBrxWaitMs);
  if (debug_level > 4) printfc("get %d : %s\n", r, line);
  int a = 0, n = 0;
  const int brx = r > 0 ? brx_line(line, kBinaryRoom, &a, &n) : 0;
  if (brx == 1) {
    const int got = Read_Device_Frame(slot, req + kBinHeaderBytes, n, kBinaryRoom);
    if (got < 0) return kSessionBtxReadFailed;
    if (got == 0) return 1;
    if (debug_level > 4) printfc("res_binary = %d\n", got);
    log_answer_bytes(req + kBinHeaderBytes, got, &to);
    req[3] = static_cast<uint8_t>(a);
    if (to.port != 0) *reply = binary_reply(req, kBinHeaderBytes + got);
    return 1;
  }
  if (brx < 0) return 1;  // a block that cannot be taken is dropped
  if (to.port != 0) *reply = binary_reply(req, kBinHeaderBytes);
  return r < 0 ? kSessionBtxReadFailed : 1;
}

void btx_items(int slot, uint8_t* req, int m, const REQUESTER_OF& to, REPLY* reply) {
  int expected = req[3];
  const uint8_t* data = req + kBinHeaderBytes;
  int p = 0;
  char line[kDeviceLineMax + 1];
  while (p + 2 <= m) {
    const int t = data[p];
    const int n = data[p + 1] + 1;
    // An item that claims more than the request holds ends the walk: its
    // bytes would come from whatever the buffer held before.
    if (p + 2 + n > m) break;
    format_text(line, sizeof line, "BTX %d %d", t, n);
    Write_Device_Command(slot, line, data + p + 2, n);
    if (debug_level > 3) printfc("send m %s (%d)\n", line, data[p + 2]);
    p += n + 2;
  }
  const uint64_t end = microtime() + static_cast<uint64_t>(kBrxWaitMs) * 1000;
  int stored = 0;
  int pos = 0;  // answers are written over the request items
  uint8_t* answers = req + kBinHeaderBytes;
  while (microtime() < end) {
    const int r = Read_Device_Line(slot, line, kBrxWaitMs);
    if (r < 0) break;
    if (r == 0) continue;
    if (debug_level > 3) printfc("get %d : %s\n", r, line);
    int a = 0, n = 0;
    // Each answer carries its count less one in a byte, and all of them
    // must fit the buffer and one datagram.
    const int brx = brx_line(line, kBinaryRoom - pos - 2, &a, &n);
    if (brx == 0) continue;
    if (brx < 0 || n > 256) break;
    const int got = Read_Device_Frame(slot, answers + pos + 2, n, kBinaryRoom - pos - 2);
    if (got <= 0) break;
    if (debug_level > 4) printfc("res_binary = %d\n", got);
    log_answer_bytes(answers + pos + 2, got, nullptr);
    answers[pos] = static_cast<uint8_t>(a);
    answers[pos + 1] = static_cast<uint8_t>(n - 1);
    pos += n + 2;
    ++stored;
    if (--expected == 0) break;
  }
  if (stored == 0) return;
  req[3] = static_cast<uint8_t>(stored);
  if (to.port != 0) *reply = binary_reply(req, kBinHeaderBytes + pos);
}

void text_request(int slot, uint8_t* req, int length, int32_t seq, REPLY* reply) {
  static thread_local std::unique_ptr<SessionBuffers> buf;
  if (!buf) buf = std::make_unique<SessionBuffers>();
  const char* p = reinterpret_cast<const char*>(req);
  const char* end = p + length;
  int mode = 0;
  if (length >= 2 && p[0] == '{' && p[1] == 'M') {
    mode = 2;
    p += 2;
  } else if (p[0] == '{') {
    mode = 1;
    p += 1;
  }
  const int kind = Slot_Kind(slot);
  const int window_ms = kind == kKindRadio ? kRadioCommandMs : kUsbCommandMs;
  // Every other request on the device waits meanwhile: however many lines
  // one request carries, it holds the device for a few lines' windows at
  // most and is then answered with what came.
  const uint64_t request_end = microtime() + static_cast<uint64_t>(kRequestWindows) * window_ms * 1000;
  int collected = 0;
  char answer_line[kDeviceLineMax + 1];
  while (p < end && collected >= 0 && collected < kAnswerBytesMax && microtime() < request_end) {
    char* q = const_cast<char*>(p);
    while (q < end && static_cast<signed char>(*q) >= 0x20) ++q;
    // An empty line (a line end after another, the zero byte after the last
    // line) is no command: nothing is sent and nothing awaited.
    if (q == p) {
      p = q + 1;
      continue;
    }
    // The request buffer has a zero byte after the payload, so every line
    // can be ended in place for the write.
    const char saved = *q;
    *q = 0;
    Write_Device_Line(slot, p);
    if (debug_level > 3) printfc("send %s %d\n", p, slot);
    *q = saved;
    p = q + 1;
    uint64_t deadline = microtime() + static_cast<uint64_t>(window_ms) * 1000;
    if (deadline > request_end) deadline = request_end;
    const int first = collected;
    while (microtime() < deadline && collected < kAnswerBytesMax) {
      const int r = Read_Device_Line(slot, answer_line, kAnswerLineMs);
      if (r < 0) {
        collected = -1;
        break;
      }
      if (r == 0) continue;
      if (collected + r + 1 > kSessionBuffer) break;
      memcpy(buf->answer + collected, answer_line, static_cast<size_t>(r) + 1);
      collected += r + 1;
      if (debug_level > 2) printfc("%s\n", answer_line);
      if (dongle_end_line(answer_line) != kDongleNotEnd) break;
    }
    // A whole window without a byte of what the device owed of earlier
    // answers: it has lost them, and what it sends next is read as it comes.
    if (collected == first) Forget_Owed_Answers(slot);
    if (debug_level > 4 && collected > first) printfc("got res %d %s\n", slot, buf->answer + first);
  }
  int n = collected;
  const char* answer = buf->answer;
  if (mode == 1) {
    n = Build_Scan_Answer(buf->answer, collected, seq, buf->out, kSessionBuffer);
    answer = buf->out;
  } else if (mode == 2) {
    n = Build_MML_Resp(buf->answer, collected, seq, buf->out, kSessionBuffer);
    answer = buf->out;
  }
  if (debug_level > 4) printfc("res_str = %d %s\n", n, answer);
  if (n > 0) *reply = REPLY{answer, n};
}

}  // namespace

int Identify_Device(int slot) {
  if (debug_level != 0) printfc("Device %d ready, start procesing\n", slot);
  char ident[kDeviceLineMax + 1];
  if (!Device_AT_Command(slot, "AT", "OK", nullptr) || !Device_AT_Command(slot, "ATE0", "OK", nullptr) ||
      !Device_AT_Command(slot, "ATI", "VORTA%", ident)) {
    return 0;
  }
  const uint64_t start = microtime();
  int counted = 0;
  char line[kDeviceLineMax + 1];
  while (counted < kLatencyExchanges) {
    if (!Write_Device_Line(slot, "AT")) break;
    if (Read_Device_Line(slot, line, kAnswerLineMs) <= 0 || strcmp(line, "OK") != 0) break;
    ++counted;
  }
  if (counted == kLatencyExchanges && debug_level != 0) {
    printfc("test latency %lld\n", static_cast<long long>((microtime() - start) / kLatencyExchanges));
  }
  ident[kIdentLineMax] = 0;
  // "%s %08x": a word, blanks, up to eight hexadecimal digits.
  const char* p = ident;
  while (*p && *p != ' ') ++p;
  while (*p == ' ') ++p;
  uint32_t number = 0;
  for (int i = 0; i < 8 && hex_digit(static_cast<unsigned char>(*p)) >= 0; ++i, ++p) {
    number = number * 16 + static_cast<uint32_t>(hex_digit(static_cast<unsigned char>(*p)));
  }
  const int kind = static_cast<int>(number >> 16);
  const int firmware = static_cast<int>(number & 0xFFFF);
  if (kind != kKindRadio && !Is_Usb_Kind(kind)) return 0;
  char description[kDescriptionSize];
  if (kind == kKindRadio) {
    format_text(description, sizeof description, "%s RF v.%04x (%d)", "Vorta", firmware,
                device_slots[slot].ftdi_index);
  } else {
    format_text(description, sizeof description, "%s v.%04x (%s)", "Vorta", firmware,
                device_slots[slot].port_name);
  }
  Set_Slot_Kind(slot, kind);
  if (debug_level > 0) printfc("Attached %s\n", description);
  lock();
  copy_text(device_descriptions[slot].text, description);
  unlock();
  Add_Balloon_Line(description);
  return 1;
}

int Execute_Slot_Request(int slot, uint8_t* request, int length, int32_t seq, int32_t address,
                         uint16_t port) {
  if (debug_level > 2) {
    printfc(" (get command %d %08x %d %d %d) ", length, static_cast<uint32_t>(address), port,
            static_cast<signed char>(request[0]), slot);
  }
  Purge_Device(slot);
  int result = 1;
  REPLY reply;
  const REQUESTER_OF to{address, port};
  if (length > 0 && request[0] == 0) {
    // Without a whole header there is nothing to execute.
    if (length >= kBinHeaderBytes) {
      const int m = length - kBinHeaderBytes;
      switch (request[1]) {
        case 0: rb_exchange(slot, request, m, seq, to, &reply); break;
        case 1: result = btx_exchange(slot, request, m, to, &reply); break;
        case 2: btx_items(slot, request, m, to, &reply); break;
        default: break;
      }
    }
  } else if (length > 0) {
    text_request(slot, request, length, seq, &reply);
  }
  Release_Slot_Requester(slot, address, port);
  if (reply.binary) {
    // Binary answers only ever go to a UDP requester (address 0: nobody).
    if (address != 0) {
      net_sendto(net_load_socket(&server_udp_socket), reply.data, reply.length, static_cast<uint32_t>(address), port);
    }
  } else if (reply.data) {
    Send_Server_Reply(reply.data, reply.length, address, port);
  }
  Slot_Request_Done(slot, address, port);
  if (result == 1 && Device_Gone(slot)) return kSessionDeviceGone;
  return result;
}

int Device_Session(int slot) {
  if (!Valid_Slot(slot) || !Identify_Device(slot)) return kSessionNotIdentified;
  auto request = std::make_unique<uint8_t[]>(kSessionBuffer);
  int code = kSessionPipeEnded;
  for (;;) {
    int32_t seq = -1, address = 0;
    uint32_t port = 0;
    const int n = Next_Slot_Request(slot, &seq, &address, &port, request.get());
    if (n <= 0) break;
    request[n] = 0;
    const int r = Execute_Slot_Request(slot, request.get(), n, seq, address, static_cast<uint16_t>(port));
    if (r != 1) {
      code = r;
      break;
    }
  }
  if (debug_level != 0) printfc("Device %d failure - %d\n", slot, code);
  lock();
  device_descriptions[slot].text[0] = 0;
  unlock();
  return code;
}
