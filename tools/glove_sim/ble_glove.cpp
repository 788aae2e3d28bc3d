/*
 * Connects a simulated glove to the simulated Bluetooth adapter through two callbacks that get the
 * glove as their context. on_write feeds incoming records to the device model and queues its
 * framed answers; take hands out those answers first and then sensor frames as they fall due. Both
 * hold the glove's mutex and measure time from start_us. ble_glove_init must run before
 * ble_glove_attach, which registers a pointer to the glove, so the glove has to outlive its
 * registration.
 */
#include "ble_glove.h"

#include <cstring>

#include "clock.h"

namespace glove_sim {

namespace {

constexpr int kAnswerRecords = 16;
constexpr int kFrameMax = 255;

// 0000ff01-0000-1000-8000-00805f9b34fb and 0000ff02-...
BLE_GUID characteristic(uint32_t short_id) {
  BLE_GUID g;
  g.data1 = short_id;
  g.data2 = 0x0000;
  g.data3 = 0x1000;
  const uint8_t tail[8] = {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
  memcpy(g.data4, tail, sizeof tail);
  return g;
}

double glove_time(const BLE_GLOVE* g) {
  const uint64_t now = microtime();
  // The difference is unsigned: without this test a clock behind start_us would wrap to an
  // enormous time.
  return now > g->start_us ? static_cast<double>(now - g->start_us) / 1e6 : 0.0;
}

int on_write(void* ctx, int index, const uint8_t* data, int n, bool with_response) {
  auto* g = static_cast<BLE_GLOVE*>(ctx);
  std::lock_guard<std::mutex> l(g->m);
  g->writes.emplace_back(data, data + n);
  (with_response ? g->writes_with_response : g->writes_without_response)++;
  if (index != 0) return 0;
  const double t = glove_time(g);
  GLOVE_RECORD answers[kAnswerRecords];
  int count = 0;
  // A record is a length byte, a header byte whose top two bits are passed on separately, and the
  // payload. For 02 40 AA BB, plen is 2, the top bits give 1, three bytes from 40 on are passed,
  // and p moves to 4. A record cut short ends the parse, but those before it still count.
  for (int p = 0; p + 2 <= n;) {
    const int plen = data[p];
    if (p + 2 + plen > n) break;
    count += glove_device_receive(&g->device, t, data[p + 1] >> 6, &data[p + 1], plen + 1,
                                  answers + count, kAnswerRecords - count);
    p += 2 + plen;
  }
  // Over Bluetooth LE the glove streams while its host writes to it, without
  // being asked for data.
  g->device.streaming = 1;
  for (int i = 0; i < count; ++i) {
    uint8_t buf[kFrameMax + 2];
    const int len = frame_radio_record(answers[i], buf, sizeof buf);
    if (len > 0) g->answers.emplace_back(buf, buf + len);
  }
  return 0;
}

int take(void* ctx, int* index, uint8_t* buf, int cap) {
  auto* g = static_cast<BLE_GLOVE*>(ctx);
  std::lock_guard<std::mutex> l(g->m);
  if (!g->answers.empty()) {
    const std::vector<uint8_t>& a = g->answers.front();
    // The copy must come before the pop, because a refers to the queued element. What exceeds cap
    // is dropped with it.
    const int n = static_cast<int>(a.size()) < cap ? static_cast<int>(a.size()) : cap;
    memcpy(buf, a.data(), static_cast<size_t>(n));
    g->answers.pop_front();
    *index = 0;
    return n;
  }
  const double t = glove_time(g);
  if (!glove_device_streaming(&g->device, t) || t < g->next_frame_t) return 0;
  const double step = 1.0 / g->sim.cfg.central_rate;
  // Small delays keep the frame grid, so late frames are caught up; beyond ten steps the schedule
  // restarts from now instead of sending a burst. At a rate of 100, a frame due at 1.00 and taken
  // at 1.005 sets 1.01, but taken at 1.50 it sets 1.51.
  g->next_frame_t = t - g->next_frame_t > 10 * step ? t + step : g->next_frame_t + step;
  GLOVE_RECORD records[12];
  const int count = glove_device_frame(&g->device, t, records, 12);
  int len = 0;
  for (int i = 0; i < count; ++i) len += frame_radio_record(records[i], buf + len, cap - len);
  *index = 1;
  return len;
}

}  // namespace

void ble_glove_init(BLE_GLOVE* g, const GLOVE_CONFIG& cfg, const HAND_SCENARIO* scenario,
                    const char* name, int16_t rssi) {
  glove_sim_init(&g->sim, cfg, scenario);
  glove_device_init(&g->device, &g->sim);
  g->name = name;
  g->rssi = rssi;
  g->start_us = microtime();
}

BLE_ADVERT ble_glove_advert(BLE_GLOVE* g) {
  BLE_ADVERT a;
  const uint8_t* mac = g->sim.cfg.mac;
  // The first byte ends up most significant: C0:FF:EE:00:00:21 becomes 0xC0FFEE000021.
  for (int i = 0; i < 6; ++i) a.address = (a.address << 8) | mac[i];
  a.rssi = g->rssi;
  uint16_t vb = 0, vp = 0;
  const uint8_t battery = glove_battery(&g->sim, glove_time(g), &vb, &vp);
  const uint32_t fw = g->sim.cfg.firmware;
  const uint8_t uuid[16] = {0x64, 0xE1, 0xDB, 0x57, 0xBB, 0x25, 0x01,
                            static_cast<uint8_t>(g->sim.cfg.hand_kind),
                            static_cast<uint8_t>(fw >> 8), static_cast<uint8_t>(fw), battery, 0x42,
                            0, 0, 0, 0};
  a.sections[0].type = 0x07;
  a.sections[0].len = 16;
  memcpy(a.sections[0].data, uuid, 16);
  const size_t n = g->name.size() < 31 ? g->name.size() : 31;
  a.sections[1].type = 0x09;
  a.sections[1].len = static_cast<uint8_t>(n);
  memcpy(a.sections[1].data, g->name.data(), n);
  a.section_count = 2;
  return a;
}

int ble_glove_attach(BLE_GLOVE* g) {
  BLE_SIM_PERIPHERAL p;
  p.ctx = g;
  p.advert = ble_glove_advert(g);
  p.char_count = 2;
  // The order is fixed by the callbacks: on_write parses only index 0, and take reports answers on
  // 0 and frames on 1.
  p.chars[0] = characteristic(0xff01);
  p.chars[1] = characteristic(0xff02);
  p.on_write = on_write;
  p.take = take;
  g->slot = ble_sim_add(p);
  return g->slot;
}

}  // namespace glove_sim
