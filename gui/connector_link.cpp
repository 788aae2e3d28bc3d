/*
 * Sends JSON requests to the connector as UDP datagrams and turns the answers into rows of the
 * tables in CONF_DATA. Check_List fills the adapter slots; Scan then queries one slot and
 * Merge_Scan_Answer adds the gloves it reports, judging each by the slot's type and by has_rf and
 * has_ble, so the adapter list has to be read before a scan is merged. Requests share
 * sock_connector and begin by discarding whatever is queued there, so two of them must not
 * overlap.
 */
#include "connector_link.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "clock.h"
#include "json_reader.h"
#include "net.h"
#include "numtext.h"
#include "text.h"

namespace {

// Larger than the biggest UDP payload over IPv4 (65507 bytes), so an answer fits whole with its
// two closing zero bytes.
constexpr int kAnswerSize = 70000;
constexpr int kScratchSize = 65000;
constexpr int kMaxScanObjects = 1000;
constexpr int kObjectCut = 256;
constexpr int kFieldSize = 300;

// find_json_tag's first occurrence of a plain key, into a 300-byte field.
void read_field(const char* object, const char* key, char* out) {
  static thread_local char tag[kJsonTagSize];
  // Emptied first: the merge reuses its field buffers for each object, and a missing key would
  // otherwise show the previous glove's value.
  out[0] = 0;
  if (find_json_tag(object, key, tag, "1")) copy_text(out, kFieldSize, tag);
}

}  // namespace

int Exec_JSON(CONF_DATA* conf, const char* cmd, char* result, int maxlen, int tmo) {
  uint32_t ip;
  int port;
  {
    // Copies the address under the lock and releases it before the exchange, which can last for
    // all of tmo and would keep the other threads waiting.
    Conf_Guard g(conf->conf_mutex);
    ip = conf->connector_ip;
    port = conf->connector_port;
  }
  return Exec_JSON_At(conf, ip, port, cmd, result, maxlen, tmo);
}

int Exec_JSON_At(CONF_DATA* conf, uint32_t ip, int port, const char* cmd, char* result, int maxlen, int tmo) {
  const int s = net_load_socket(&conf->sock_connector);
  if (s < 0 || maxlen < 3) return -1;
  std::vector<char> scratch(kScratchSize);
  while (net_wait_readable(s, 0) == 1 && net_recvfrom(s, scratch.data(), kScratchSize, nullptr, nullptr) >= 0) {
  }
  const int sent = net_sendto(s, cmd, static_cast<int>(strlen(cmd)) + 1, ip, port);
  char ip_text[20];
  net_ipv4_text(ip, ip_text, sizeof ip_text);
  printf("send to %s:%d sock %d result %d\n", ip_text, port, s, sent);
  uint64_t end = monotonic_us() + static_cast<uint64_t>(tmo) * 1000;
  for (;;) {
    const uint64_t now = monotonic_us();
    if (now >= end) return 0;
    // Waited in slices, so a closing GUI never waits out a scan.
    if (conf->run_counter.load() <= 0) return 0;
    // Rounded up to whole milliseconds: with 1 us left this gives 1, where 0 would make the loop
    // spin until the deadline.
    const uint64_t left_ms = (end - now + 999) / 1000;
    const int w = net_wait_readable(s, left_ms > 100 ? 100 : static_cast<int>(left_ms));
    if (w < 0) return -1;
    if (w == 0) continue;
    uint32_t from_ip = 0;
    uint16_t from_port = 0;
    const int n = net_recvfrom(s, result, maxlen - 2, &from_ip, &from_port);
    printf("recv sock %d len %d wait %d\n", s, n, w);
    if (n < 0) return -1;
    // Only the connector answers: anything else on this socket is someone
    // else's datagram and must not pass for the adapter list or a scan.
    if (from_ip != ip || from_port != port) continue;
    // An empty datagram from the connector carries no answer but restarts the full tmo, so the
    // wait can last longer than tmo in total.
    if (n == 0) {
      end = monotonic_us() + static_cast<uint64_t>(tmo) * 1000;
      continue;
    }
    result[n] = 0;
    result[n + 1] = 0;
    return n;
  }
}

int Read_Adapter_List(CONF_DATA* conf, const char* answer) {
  static thread_local char type[kJsonTagSize];
  static thread_local char data[kJsonTagSize];
  static thread_local char value[kJsonTagSize];
  Conf_Guard g(conf->conf_mutex);
  // Cleared before the checks, so an answer of another kind leaves a count of 0 while the slot
  // types and flags of the last list stay.
  conf->adapter_count = 0;
  if (!find_json_tag(answer, "type", type, "1") || strcmp(type, "adapters_list") != 0) return 0;
  if (!find_json_tag(answer, "data", data, "1")) return 0;
  conf->has_rf = false;
  conf->has_ble = false;
  int count = 0;
  for (int n = 0; n < kAdapterSlots; ++n) {
    // Cleared before the lookup so a slot missing from the new list loses its old type. With data
    // {"0":"RF","3":"BLE"}, slots 0 and 3 get types 4 and 11, the others 0, and the count is 2.
    conf->adapter_slots[n].type = 0;
    char key[8];
    format_text(key, sizeof key, "%d", n);
    if (!find_json_tag(data, key, value, "1")) continue;
    if (strcmp(value, "RF") == 0) {
      conf->adapter_slots[n].type = kAdapterRadio;
      conf->has_rf = true;
      ++count;
    } else if (strcmp(value, "BLE") == 0) {
      conf->adapter_slots[n].type = kAdapterBle;
      conf->has_ble = true;
      ++count;
    }
  }
  conf->adapter_count = count;
  return 1;
}

int Check_List(CONF_DATA* conf) {
  std::vector<char> answer(kAnswerSize);
  if (Exec_JSON(conf, "{\"type\":\"adapters\"}", answer.data(), kAnswerSize, 100) <= 0) return 0;
  return Read_Adapter_List(conf, answer.data());
}

bool Connector_Answers(CONF_DATA* conf, uint32_t ip, int port) {
  static thread_local char type[kJsonTagSize];
  std::vector<char> answer(kAnswerSize);
  if (Exec_JSON_At(conf, ip, port, "{\"type\":\"adapters\"}", answer.data(), kAnswerSize, 100) <= 0) return false;
  return find_json_tag(answer.data(), "type", type, "1") && strcmp(type, "adapters_list") == 0;
}

bool Is_Glove_Address(const char* src) {
  const size_t n = strlen(src);
  // Pairs joined by a colon have length 3k + 2: "C0:FF" has 5 characters and passes, "C0:" has 3
  // and fails here.
  if (n < 2 || n % 3 != 2) return false;
  for (size_t i = 0; i < n; ++i) {
    const bool sep = i % 3 == 2;
    if (sep ? src[i] != ':' : hex_digit(static_cast<unsigned char>(src[i])) < 0) return false;
  }
  return true;
}

int Merge_Scan_Answer(CONF_DATA* conf, int conn, const char* answer, uint64_t now_us) {
  static thread_local char type[kJsonTagSize];
  std::vector<char> data(strlen(answer) + 1);
  if (!find_json_tag(answer, "type", type, "1") || strcmp(type, "answer") != 0) return 0;
  // The array of results without its brackets.
  if (!x_json(answer, "\"data\"", data.data(), static_cast<int>(data.size()) - 1)) return 0;
  // Room for the whole data text and for the cut at kObjectCut.
  std::vector<char> object(std::max(data.size(), static_cast<size_t>(kObjectCut)) + 1);
  char src[kFieldSize], name[kFieldSize], rssi_t[kFieldSize], kind[kFieldSize], flags[kFieldSize],
      battery[kFieldSize], fw[kFieldSize];

  Conf_Guard g(conf->conf_mutex);
  const int slot_type = conn >= 0 && conn < kAdapterSlots ? conf->adapter_slots[conn].type : 0;
  size_t at = 0;
  const size_t len = strlen(data.data());
  for (int k = 0; k < kMaxScanObjects && at < len; ++k) {
    const int end = x_json(data.data() + at, "", object.data(), static_cast<int>(object.size()) - 1);
    if (end <= 0) break;
    // Steps by the length of the uncut object, so the cut below does not shift the next one; end
    // is at least 1 here, so each round moves on.
    at += static_cast<size_t>(end) + 1;
    object[kObjectCut] = 0;
    read_field(object.data(), "src", src);
    read_field(object.data(), "name", name);
    read_field(object.data(), "rssi", rssi_t);
    read_field(object.data(), "type", kind);
    read_field(object.data(), "flags", flags);
    read_field(object.data(), "battery", battery);
    read_field(object.data(), "fw", fw);
    if (!src[0]) continue;
    upper_ascii(src);
    // The address later names the glove's files: anything but hexadecimal
    // pairs is not a glove's address and is not listed.
    if (!Is_Glove_Address(src) || strlen(src) >= kDeviceTextSize) continue;
    if (conf->device_count >= kMaxDevices) break;
    const int rssi = atoi_c(rssi_t);
    const bool ble = strcmp(flags, "42") == 0;
    int found = -1;
    for (int i = 0; i < conf->device_count && found < 0; ++i)
      if (text_equal_nocase(conf->devices[i].src, src)) found = i;
    // A known glove keeps its row and its first found_time; just a BLE slot that hears it as BLE
    // takes over adapter and rssi.
    if (found >= 0) {
      if (ble && slot_type == kAdapterBle) {
        conf->devices[found].adapter = conn;
        conf->devices[found].rssi = rssi;
      }
      continue;
    }
    // A glove is taken from a slot of its own kind, or from any slot while the adapter list has
    // none of that kind. With has_rf set, a glove without flags "42" heard by a BLE slot is left
    // for a radio slot's scan.
    const bool take = ble ? (slot_type == kAdapterBle || !conf->has_ble)
                          : (slot_type == kAdapterRadio || !conf->has_rf);
    if (!take) continue;
    CONF_DATA::DEVICE& d = conf->devices[conf->device_count];
    d = CONF_DATA::DEVICE();
    d.adapter = conn;
    d.ble = ble;
    d.type = text_equal_nocase(kind, "L") ? 1 : text_equal_nocase(kind, "R") ? 2 : text_equal_nocase(kind, "M") ? 3 : 0;
    unsigned fwv = 0;
    // Reads at most four hexadecimal digits: "01A3" gives 419. Text that does not parse leaves fw
    // at 0 from the reset above.
    if (sscanf(fw, "%04x", &fwv) == 1) d.fw = static_cast<int32_t>(fwv & 0xFFFF);
    copy_text(d.src, src);
    copy_text(d.name, name);
    d.rssi = rssi;
    d.found_time = now_us;
    d.battery = atoi_c(battery);
    ++conf->device_count;
  }
  return 1;
}

int Scan(CONF_DATA* conf, int conn, int channel, int tmo) {
  char cmd[500];
  format_text(cmd, sizeof cmd, "{\"type\":\"scan\",\"dev\":\"%d\",\"channel\":\"%d\",\"timeout\":\"%d\"}", conn,
              channel, tmo);
  std::vector<char> answer(kAnswerSize);
  // Waits a second longer than the scan itself, so a tmo of 3000 allows 4000 ms for the answer to
  // arrive.
  if (Exec_JSON(conf, cmd, answer.data(), kAnswerSize, tmo + 1000) <= 0) return 0;
  return Merge_Scan_Answer(conf, conn, answer.data(), microtime());
}

int Parse_Connector_Title(const char* title, char* ip_text, int ip_cap, char* port_text, int port_cap) {
  if (ip_cap > 0) ip_text[0] = 0;
  if (port_cap > 0) port_text[0] = 0;
  char word[201] = {};
  unsigned number = 0;
  char port[201] = {};
  // A window whose title is not written yet, or holds anything else, gives
  // neither address nor port: the boxes keep what they have.
  if (sscanf(title, "%200s %08x %200s", word, &number, port) != 3) return 0;
  // The connector writes its port in decimal; anything else names no port.
  long value = 0;
  // The limit is tested at each digit, so a long run of digits cannot overflow value: "65536" is
  // refused at its last digit.
  for (const char* c = port; *c; ++c) {
    if (*c < '0' || *c > '9' || (value = value * 10 + (*c - '0')) > 65535) return 0;
  }
  if (value == 0) return 0;
  if (number == 0) number = 0x0100007f;
  // The number is the address in network order as memory holds it: its low
  // byte is the first part of the dotted address.
  format_text(ip_text, static_cast<size_t>(ip_cap), "%u.%u.%u.%u", number & 0xFF, (number >> 8) & 0xFF,
              (number >> 16) & 0xFF, (number >> 24) & 0xFF);
  copy_text(port_text, static_cast<size_t>(port_cap), port);
  return 1;
}
