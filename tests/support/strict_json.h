#pragma once
// Checks received messages with a strict JSON reader that is not ours:
// python3's json module, fed each message's exact bytes. A message passes
// when its bytes are valid UTF-8 and its text is one JSON object (NaN and
// Infinity refused). The messages go to the reader as hexadecimal lines, so
// no byte is changed on the way.
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"

// The python3 program on PATH, by absolute path; empty when there is none.
inline std::string Python3_Path() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/python3";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Empty when every message passes; otherwise the reader's report (one line
// per refused message: its index and the reason), or why it could not run.
inline std::string Strict_Json_Faults(const std::vector<std::string>& messages) {
  static const char kScript[] =
      "import json, sys\n"
      "def no_constant(name):\n"
      "    raise ValueError('not JSON: ' + name)\n"
      "bad = 0\n"
      "for i, line in enumerate(open(sys.argv[1])):\n"
      "    raw = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        v = json.loads(raw.decode('utf-8', 'strict'), parse_constant=no_constant)\n"
      "        if not isinstance(v, dict):\n"
      "            raise ValueError('not an object')\n"
      "    except Exception as e:\n"
      "        bad += 1\n"
      "        print(i, type(e).__name__, e, raw[:160])\n"
      "sys.exit(1 if bad else 0)\n";
  const std::string python = Python3_Path();
  if (python.empty()) return "no python3 on PATH";
  TempDir dir("qx5_strict_json");
  const std::string list = dir.Slash() + "messages.hex";
  const std::string script = dir.Slash() + "check.py";
  const std::string report = dir.Slash() + "report.txt";
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (const std::string& m : messages) {
    for (unsigned char c : m) {
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    hex += '\n';
  }
  if (!Write_Bytes(list, std::vector<uint8_t>(hex.begin(), hex.end())) ||
      !Write_Bytes(script, std::vector<uint8_t>(kScript, kScript + sizeof kScript - 1))) {
    return "cannot write the message list";
  }
  Child_Output io;
  io.log_path = report.c_str();
  const pid_t pid = Spawn_Child(python.c_str(), {script, list}, io);
  int status = 0;
  if (pid <= 0 || !Wait_Child(pid, 60000, &status)) return "python3 did not run";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string text = Read_Text(report);
  return text.empty() ? "python3 failed" : text;
}
