#pragma once
// What the VR plug-in and its script host say to each other over their
// channel. Every message is a frame: its body's length (4 bytes, least
// significant first) and the body, whose first byte is the message's kind.
// Numbers in a body are little-endian: integers of 1, 4 or 8 bytes, doubles
// as their 8 bytes; a text is its length (4 bytes) and its bytes.
//
// Plug-in to host:
//   'L' load:   script id (4), the script's text: loaded and run in the
//               shared state
//   'R' renew:  the shared state is closed and a fresh one made
//   'F' frame:  sequence (4), tables (count 1; each a kind 1, then its
//               numbers in the order of its schema, count 2), calls (count
//               2; each script id 4, function text, slot name text, hand 1
//               (1 left), microseconds since the slot's last call 8)
// Host to plug-in:
//   'l' loaded:  script id (4), ok (1), Lua's message text
//   'f' results: sequence (4), the tables' failure text (empty when they
//               were set), results (count 2; each status 4, apply 8, bool 8,
//               scalar 8, effect 8, message text, stack heights before and
//               after 4 + 4)
//
// The host also keeps, in a page both share, which script it is running
// (SCRIPT_PROGRESS): a host that stopped answering is ended without being
// asked, so that page says whose work it was.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// The longest body either side accepts: every call of a frame with a whole
// message, with room to spare.
constexpr uint32_t kScriptMessageMax = 4u << 20;
constexpr int kScriptCallsMax = 1024;
// The longest message text of a call's result.
constexpr int kScriptResultMessageMax = 999;

enum SCRIPT_TABLE_KIND : uint8_t { kTableLeftHand = 0, kTableRightHand = 1, kTableHmd = 2 };

// A global table the plug-in hands its scripts: named parts (a part with an
// empty name is the table itself), each with its keys, all numbers.
struct TABLE_PART {
  const char* name;
  std::vector<const char*> keys;
};
const std::vector<TABLE_PART>& Table_Schema(uint8_t kind);
// How many numbers a table of the kind carries (0 for an unknown kind).
int Table_Size(uint8_t kind);
const char* Table_Global(uint8_t kind);

struct SCRIPT_TABLE {
  uint8_t kind = kTableRightHand;
  std::vector<double> values;  // Table_Size(kind) of them
};

struct SCRIPT_CALL {
  uint32_t script = 0;
  std::string function, slot;
  bool left = false;
  int64_t since_us = 0;
};

struct SCRIPT_CALL_RESULT {
  int32_t status = 0;
  int64_t apply = 0, value = 0, effect = 0;
  double scalar = 0;
  std::string message;
  int32_t before = 0, after = 0;
};

enum SCRIPT_MESSAGE_KIND : uint8_t {
  kMsgLoad = 'L',
  kMsgRenew = 'R',
  kMsgFrame = 'F',
  kMsgLoaded = 'l',
  kMsgResults = 'f',
};

// Any message, as read.
struct SCRIPT_MESSAGE {
  uint8_t kind = 0;
  uint32_t id = 0;        // load and loaded: script; frame and results: sequence
  std::string text;       // load: the script; loaded: Lua's message; results: the tables' failure
  bool ok = false;        // loaded
  std::vector<SCRIPT_TABLE> tables;
  std::vector<SCRIPT_CALL> calls;
  std::vector<SCRIPT_CALL_RESULT> results;
};

// Appends one message's frame to out.
void Put_Load(std::string* out, uint32_t script, const std::string& text);
void Put_Renew(std::string* out);
void Put_Frame(std::string* out, uint32_t sequence, const std::vector<SCRIPT_TABLE>& tables,
               const std::vector<SCRIPT_CALL>& calls);
void Put_Loaded(std::string* out, uint32_t script, bool ok, const std::string& message);
void Put_Results(std::string* out, uint32_t sequence, const std::string& table_failure,
                 const std::vector<SCRIPT_CALL_RESULT>& results);

// Takes the first whole message off the front of in: 1 taken into *m, 0
// when in holds no whole message yet, -1 when in does not hold a message at
// all (a length beyond the limit, a body that does not read as its kind):
// the channel carries nothing sound after that.
int Take_Script_Message(std::string* in, SCRIPT_MESSAGE* m);

// The page the host shares: whether it has started (its state made, it
// reads the channel), the script whose load or call runs now (0 when none),
// and the last one that ran.
struct SCRIPT_PROGRESS {
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> running{0};
  std::atomic<uint32_t> last{0};
};
constexpr size_t kScriptProgressBytes = 4096;
static_assert(sizeof(SCRIPT_PROGRESS) <= kScriptProgressBytes);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
