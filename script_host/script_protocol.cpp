#include "script_protocol.h"

#include <cstring>

namespace {

const std::vector<TABLE_PART>& hand_schema() {
  static const std::vector<const char*> finger = {"bend",  "pitch", "yaw",   "speed", "grv_x", "grv_y",
                                                  "grv_z", "lia_x", "lia_y", "lia_z", "q_w",   "q_x",
                                                  "q_y",   "q_z",   "acceleration"};
  static const std::vector<TABLE_PART> parts = {
      {"thumb", finger},
      {"index", finger},
      {"middle", finger},
      {"ring", finger},
      {"pinky", finger},
      {"thumb2", finger},
      {"palm",
       {"timestamp", "time_delta", "q_w", "q_x", "q_y", "q_z", "position_x", "position_y", "position_z", "speed_x",
        "speed_y", "speed_z", "azimuth", "azimuth_spd", "grv_x", "grv_y", "grv_z", "lia_x", "lia_y", "lia_z", "pitch",
        "roll"}},
      {"wrist", {"time_delta", "q_w", "q_x", "q_y", "q_z", "grv_x", "grv_y", "grv_z", "lia_x", "lia_y", "lia_z"}},
  };
  return parts;
}

const std::vector<TABLE_PART>& hmd_schema() {
  static const std::vector<TABLE_PART> parts = {
      {"",
       {"q_w", "q_x", "q_y", "q_z", "speed_x", "speed_y", "speed_z", "angular_speed_x", "angular_speed_y",
        "angular_speed_z"}}};
  return parts;
}

int count_of(const std::vector<TABLE_PART>& parts) {
  int n = 0;
  for (const TABLE_PART& p : parts) n += static_cast<int>(p.keys.size());
  return n;
}

template <class T>
void put_le(std::string* out, T v) {
  char b[sizeof(T)];
  memcpy(b, &v, sizeof v);  // the machines we build for are little-endian
  out->append(b, sizeof b);
}

void put_text(std::string* out, const std::string& s) {
  put_le<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

// Starts a frame: room for the length, then the kind; end_frame fills the
// length in.
size_t begin_frame(std::string* out, uint8_t kind) {
  const size_t at = out->size();
  put_le<uint32_t>(out, 0);
  out->push_back(static_cast<char>(kind));
  return at;
}

void end_frame(std::string* out, size_t at) {
  const uint32_t n = static_cast<uint32_t>(out->size() - at - 4);
  memcpy(out->data() + at, &n, 4);
}

// A body read front to back; any read past its end fails it for good.
struct READER {
  const char* p;
  size_t left;
  bool ok = true;

  template <class T>
  T get() {
    T v{};
    if (!ok || left < sizeof v) {
      ok = false;
      return v;
    }
    memcpy(&v, p, sizeof v);
    p += sizeof v;
    left -= sizeof v;
    return v;
  }
  std::string text() {
    const uint32_t n = get<uint32_t>();
    if (!ok || n > left) {
      ok = false;
      return {};
    }
    std::string s(p, n);
    p += n;
    left -= n;
    return s;
  }
};

bool read_body(READER& r, uint8_t kind, SCRIPT_MESSAGE* m) {
  m->kind = kind;
  switch (kind) {
    case kMsgLoad:
      m->id = r.get<uint32_t>();
      m->text = r.text();
      break;
    case kMsgRenew:
      break;
    case kMsgLoaded:
      m->id = r.get<uint32_t>();
      m->ok = r.get<uint8_t>() != 0;
      m->text = r.text();
      break;
    case kMsgFrame: {
      m->id = r.get<uint32_t>();
      const uint8_t tables = r.get<uint8_t>();
      for (int t = 0; r.ok && t < tables; ++t) {
        SCRIPT_TABLE table;
        table.kind = r.get<uint8_t>();
        const uint16_t n = r.get<uint16_t>();
        if (!r.ok || Table_Size(table.kind) == 0 || n != Table_Size(table.kind)) return false;
        table.values.resize(n);
        for (double& v : table.values) v = r.get<double>();
        m->tables.push_back(std::move(table));
      }
      const uint16_t calls = r.get<uint16_t>();
      if (calls > kScriptCallsMax) return false;
      for (int c = 0; r.ok && c < calls; ++c) {
        SCRIPT_CALL call;
        call.script = r.get<uint32_t>();
        call.function = r.text();
        call.slot = r.text();
        call.left = r.get<uint8_t>() != 0;
        call.since_us = r.get<int64_t>();
        m->calls.push_back(std::move(call));
      }
      break;
    }
    case kMsgResults: {
      m->id = r.get<uint32_t>();
      m->text = r.text();
      const uint16_t n = r.get<uint16_t>();
      if (n > kScriptCallsMax) return false;
      for (int i = 0; r.ok && i < n; ++i) {
        SCRIPT_CALL_RESULT x;
        x.status = r.get<int32_t>();
        x.apply = r.get<int64_t>();
        x.value = r.get<int64_t>();
        x.scalar = r.get<double>();
        x.effect = r.get<int64_t>();
        x.message = r.text();
        x.before = r.get<int32_t>();
        x.after = r.get<int32_t>();
        m->results.push_back(std::move(x));
      }
      break;
    }
    default:
      return false;
  }
  return r.ok && r.left == 0;
}

}  // namespace

const std::vector<TABLE_PART>& Table_Schema(uint8_t kind) {
  static const std::vector<TABLE_PART> none;
  if (kind == kTableLeftHand || kind == kTableRightHand) return hand_schema();
  return kind == kTableHmd ? hmd_schema() : none;
}

int Table_Size(uint8_t kind) {
  static const int hand = count_of(hand_schema());
  static const int hmd = count_of(hmd_schema());
  if (kind == kTableLeftHand || kind == kTableRightHand) return hand;
  return kind == kTableHmd ? hmd : 0;
}

const char* Table_Global(uint8_t kind) {
  switch (kind) {
    case kTableLeftHand:
      return "left_hand";
    case kTableRightHand:
      return "right_hand";
    default:
      return "hmd";
  }
}

void Put_Load(std::string* out, uint32_t script, const std::string& text) {
  const size_t at = begin_frame(out, kMsgLoad);
  put_le(out, script);
  put_text(out, text);
  end_frame(out, at);
}

void Put_Renew(std::string* out) { end_frame(out, begin_frame(out, kMsgRenew)); }

void Put_Frame(std::string* out, uint32_t sequence, const std::vector<SCRIPT_TABLE>& tables,
               const std::vector<SCRIPT_CALL>& calls) {
  const size_t at = begin_frame(out, kMsgFrame);
  put_le(out, sequence);
  put_le<uint8_t>(out, static_cast<uint8_t>(tables.size()));
  for (const SCRIPT_TABLE& t : tables) {
    put_le(out, t.kind);
    put_le<uint16_t>(out, static_cast<uint16_t>(t.values.size()));
    for (double v : t.values) put_le(out, v);
  }
  put_le<uint16_t>(out, static_cast<uint16_t>(calls.size()));
  for (const SCRIPT_CALL& c : calls) {
    put_le(out, c.script);
    put_text(out, c.function);
    put_text(out, c.slot);
    put_le<uint8_t>(out, c.left ? 1 : 0);
    put_le(out, c.since_us);
  }
  end_frame(out, at);
}

void Put_Loaded(std::string* out, uint32_t script, bool ok, const std::string& message) {
  const size_t at = begin_frame(out, kMsgLoaded);
  put_le(out, script);
  put_le<uint8_t>(out, ok ? 1 : 0);
  put_text(out, message);
  end_frame(out, at);
}

void Put_Results(std::string* out, uint32_t sequence, const std::string& table_failure,
                 const std::vector<SCRIPT_CALL_RESULT>& results) {
  const size_t at = begin_frame(out, kMsgResults);
  put_le(out, sequence);
  put_text(out, table_failure);
  put_le<uint16_t>(out, static_cast<uint16_t>(results.size()));
  for (const SCRIPT_CALL_RESULT& x : results) {
    put_le(out, x.status);
    put_le(out, x.apply);
    put_le(out, x.value);
    put_le(out, x.scalar);
    put_le(out, x.effect);
    put_text(out, x.message);
    put_le(out, x.before);
    put_le(out, x.after);
  }
  end_frame(out, at);
}

int Take_Script_Message(std::string* in, SCRIPT_MESSAGE* m) {
  if (in->size() < 4) return 0;
  uint32_t n = 0;
  memcpy(&n, in->data(), 4);
  if (n == 0 || n > kScriptMessageMax) return -1;
  if (in->size() - 4 < n) return 0;
  READER r{in->data() + 5, n - 1};
  *m = SCRIPT_MESSAGE{};
  const bool ok = read_body(r, static_cast<uint8_t>((*in)[4]), m);
  in->erase(0, 4 + static_cast<size_t>(n));
  return ok ? 1 : -1;
}
