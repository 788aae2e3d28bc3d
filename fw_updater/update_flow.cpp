/*
 * Runs an update from the command line to the exit status. Updater_Main reads the options, opens
 * the port and checks that the device answers; then it either runs the link test or identifies the
 * device, scans the chain and takes the modules in chain order. For each one upgrade_module finds
 * newer images and hands them to Upload_Firmware, which probes, sends the records, activates,
 * resets where needed and waits for the module to return. They share the UPDATER: port, options,
 * limits and the module table, which must be filled before an upload because its types decide
 * image fit and addresses. A device that cannot be reopened travels up as kUploadPortLost, apart
 * from an upload that failed.
 */
#include "update_flow.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "device_line.h"
#include "firmware.h"
#include "like_mask.h"
#include "numtext.h"
#include "random.h"
#include "text.h"

namespace {

// Room for one answer word typed on the console.
constexpr int kConsoleWordMax = 64;
// Enough for the short commands; a PROG line needs kRecordCommandSize.
constexpr int kCommandSize = 64;
// Attempts after which retries are reported: wrong acknowledgements, silence.
constexpr int kReportWrongFrom = 21;
constexpr int kReportSilentFrom = 5001;
constexpr int kRetryWaitMinMs = 50;
// Upper bound of the varying part, itself excluded: a wait after silence is at most 149 ms.
constexpr int kRetryWaitSpreadMs = 100;

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first word of the next console line: Enter alone, and the end of
// input, read as empty (No).
void read_console_answer(UPDATER* u, char* word, size_t cap) {
  FILE* f = u->in ? u->in : stdin;
  word[0] = 0;
  // Leading blanks are skipped up to the newline but not past it, so a bare Enter does not wait
  // for another line. From "  y now" the word is "y" and "now" is dropped.
  int c = fgetc(f);
  while (c != EOF && c != '\n' && is_space(c)) c = fgetc(f);
  size_t n = 0;
  // A longer word is read to its end and kept cut, so it can never be "y".
  for (; c != EOF && !is_space(c); c = fgetc(f)) {
    // One byte is kept for the NUL: a cap of 64 stores 63 characters.
    if (n + 1 < cap) word[n++] = static_cast<char>(c);
  }
  word[n] = 0;
  // The rest of the line belongs to this answer, not to the next question.
  while (c != EOF && c != '\n') c = fgetc(f);
}

int port_lost(UPDATER* u) {
  // The helpers below return kUploadPortLost without a word, and the functions that call them
  // print through here, so the loss is told once.
  Print_Cant_Open(u);
  return kUploadPortLost;
}

// Widened before the multiplication, so the microseconds are computed in 64 bits.
uint64_t notice_us(const UPDATER* u) { return static_cast<uint64_t>(u->limits.wait_notice_ms) * 1000; }

// After an exchange: a port that failed (the device went away) is opened
// again. False when it cannot be.
bool keep_port(UPDATER* u) { return !u->line_failed || Reopen_Dongle_Port(u); }

// A wait for an answer from a device that is there but silent; subject
// names what was sent, tail ends the first line.
struct ANSWER_WAIT {
  // Holds when the silence began, so each wait needs its own object; a reused one would count the
  // time of the wait before.
  WAIT_NOTES notes;
  char first[kCommandSize + 64];
  char what[kCommandSize + 32];
  ANSWER_WAIT(const char* subject, const char* tail) {
    format_text(first, sizeof first, "no answer to %s%s", subject, tail);
    format_text(what, sizeof what, "an answer to %s", subject);
  }
  // A command's answer.
  explicit ANSWER_WAIT(const char* command) : ANSWER_WAIT(quoted(command).c_str(), " yet, waiting for it...") {}
  // Prints nothing until notice_us has passed since the first call, so a short silence goes
  // unmentioned.
  void Silent(UPDATER* u) { Note_Wait(u, &notes, notice_us(u), first, what); }

 private:
  // The temporary string lives until the delegated constructor has returned, and that one copies
  // the text into first and what, so no pointer to it is kept.
  static std::string quoted(const char* command) { return std::string("\"") + command + "\""; }
};

// A command sent up to tries times until it is answered, waiting delay_ms
// between tries; a module silent for long is said to be waited for (the
// wait after a reset may last hours). 1 when answered, 0 when not,
// kUploadPortLost.
int send_until_answered(UPDATER* u, const char* command, int tries, int delay_ms) {
  ANSWER_WAIT wait(command);
  for (int i = 0; i < tries; ++i) {
    // Only "OK" or the command's _RESP word ends the loop; "ERROR" is tried again just like
    // silence.
    if (Send_Dongle_Command(u, command, nullptr, u->limits.answer_silent_reads)) return 1;
    // A port that was opened again costs one try; the command is then repeated after the usual
    // delay.
    if (!keep_port(u)) return kUploadPortLost;
    wait.Silent(u);
    sleep_ms(delay_ms);
  }
  // Said only when the user was told of the wait before; a short failure stays quiet and is left
  // to the caller.
  if (wait.notes.said) updater_print(u, "no answer to \"%s\" after %d tries\n", command, tries);
  return 0;
}

// Sends every record of the image; 1, 0 or kUploadPortLost.
int send_records(UPDATER* u, int p, const uint8_t* image, int size, uint32_t base) {
  char command[kRecordCommandSize];
  char hex[kRecordHex + 1];
  char answer[kAnswerSize];
  // A 100-byte image with base 0x10000 goes out as two records, at 00010000 and 00010040, the
  // second one zero-padded.
  for (int offset = 0; offset < size; offset += kRecordData) {
    const PROG_RECORD r = fw_make_record(image, size, offset, base);
    // The digits are kept apart from the command because the acknowledgement has to echo exactly
    // these.
    fw_record_hex(r, hex);
    format_text(command, sizeof command, "PROG %d %s", p, hex);
    char subject[32];
    format_text(subject, sizeof subject, "the record at %08x", r.address);
    ANSWER_WAIT wait(subject, ", waiting for the device...");
    bool done = false;
    // Wrong acknowledgements, silences and reopened ports all draw on the same count of attempts.
    for (int k = 1; k <= u->limits.record_attempts && !done; ++k) {
      if (Send_Dongle_Command(u, command, answer, u->limits.record_silent_reads)) {
        // A plain "OK" gets this far but is not enough: without the position and the echoed digits
        // the record is sent again.
        if (fw_record_acknowledged(answer, p, hex)) {
          // The last record is counted up to the end of the image, not of its padding: 64/100,
          // then 100/100.
          const int bytes = offset + kRecordData < size ? offset + kRecordData : size;
          updater_print(u, "write/verify at %08x ok (%d/%d)  \r", r.address, bytes, size);
          done = true;
          continue;
        }
        if (k >= kReportWrongFrom) updater_print(u, "attempt %d\n", k);
        sleep_ms(u->limits.record_retry_ms);
        continue;
      }
      // After a reopen the current record is sent again from its start; records already
      // acknowledged are not repeated.
      if (!keep_port(u)) return kUploadPortLost;
      wait.Silent(u);
      if (k >= kReportSilentFrom) updater_print(u, "error at %08x, retry %d\n", r.address, k);
      sleep_ms(kRetryWaitMinMs + qx5_rand() % kRetryWaitSpreadMs);
    }
    if (!done) {
      updater_print(u, "prog failed at offset %08x\n", r.address);
      // Giving up here stops Upload_Firmware before APPLY, so an image with a missing record is
      // not activated.
      return 0;
    }
  }
  return 1;
}

// "APPLY p" until the device names the module: 1 activated (or no answer
// that names it after every attempt), 0 refused, kUploadPortLost.
int activate(UPDATER* u, int p) {
  char command[kCommandSize];
  char answer[kAnswerSize];
  format_text(command, sizeof command, "APPLY %d", p);
  for (int a = 1; a <= u->limits.apply_attempts; ++a) {
    updater_print(u, "try apply, attempt=%d\n", a);
    int sent = Send_Dongle_Command(u, command, answer, u->limits.answer_silent_reads);
    ANSWER_WAIT wait(command);
    // Every unanswered APPLY reopens the port, whereas the other exchanges do so only when the
    // line itself failed.
    for (int fails = 0; !sent && fails < u->limits.apply_send_fails; ++fails) {
      wait.Silent(u);
      if (!Reopen_Dongle_Port(u)) return kUploadPortLost;
      sent = Send_Dongle_Command(u, command, answer, u->limits.answer_silent_reads);
    }
    int position = -1, status = -1;
    // An answer without numbers, or one naming another position, decides nothing and leads to the
    // next attempt. So does a negative status; 0 is a refusal and a positive one is success.
    if (sent && fw_parse_apply(answer, &position, &status) && position == p) {
      if (status == 0) {
        updater_print(u, "can'd apply fw\n");
        return 0;
      }
      if (status > 0) return 1;
    }
    sleep_ms(u->limits.apply_retry_ms);
  }
  // Without a clear answer the upload goes on, and the final SCAN in Upload_Firmware decides
  // whether the module is there.
  return 1;
}

// One glove module's glove-type writes, in the order of the options.
void write_glove_types(UPDATER* u, int j) {
  const FW_MODULE& m = u->modules[j];
  if (m.type != kTypeCentral && m.type != kTypeCentralRaw && m.type != kTypeCentralB) return;
  // The options do not exclude each other: with -r and -off both given, type 2 is written first
  // and type 0 after it.
  const int wanted[4][2] = {{u->glove_type_left, 1},
                            {u->glove_type_right, 2},
                            {u->glove_type_manga, 3},
                            {u->glove_type_off, 0}};
  for (const auto& w : wanted) {
    if (!w[0]) continue;
    char command[kRecordCommandSize];
    int g = 0;
    fw_glove_type_command(j, m.type, w[1], command, sizeof command, &g);
    // The result is only printed; a write that fails does not hold up the upgrade of the module.
    const int res = Send_Dongle_Command(u, command, nullptr, u->limits.record_silent_reads);
    updater_print(u, "update glove type eq=%d - res=%d (t=%d) type=%04x\n", w[1], res, g, m.type);
  }
}

// A part or a main image: found, announced and uploaded. 1 uploaded or
// nothing to do, else an UploadStatus of the failure.
int upload_found(UPDATER* u, int j, int p, uint32_t type, const char* announce) {
  char name[kNameSize];
  // Module j supplies the version to beat, while p is where the image is sent. For a part this is
  // the module's own scanned version, as no version of the part is read.
  const uint32_t v = Find_Firmware(u, type, u->modules[j].version, name);
  if (!v) return kUploadOk;
  // announce is used as a format string and must hold exactly one conversion, for the unsigned
  // version.
  updater_print(u, announce, v);
  return Upload_Firmware(u, p, name);
}

// Upgrades module j when there is a newer image and the user agrees. False
// when the program is to end.
bool upgrade_module(UPDATER* u, int j) {
  const FW_MODULE m = u->modules[j];
  updater_print(u, "module type=%04x ver=%04x sn=%016llx\n", m.type, m.version,
                static_cast<unsigned long long>(m.serial));
  // Done before any image is looked for, so the glove type is written even when the upgrade is
  // then skipped.
  write_glove_types(u, j);
  char name[kNameSize];
  const uint32_t v = Find_Firmware(u, m.type, m.version, name);
  if (!v) {
    updater_print(u, "Skip\n");
    return true;
  }
  updater_print(u, "found new version %s (ver %04x)\nUpgrade ? [y/N] : ", name, v);
  // Starting from "y" lets -f skip the question and still pass the test below. Only a lone
  // lower-case "y" agrees; "Y" and "yes" count as no.
  char answer[kConsoleWordMax] = "y";
  if (!u->force) read_console_answer(u, answer, sizeof answer);
  if (strcmp(answer, "y") != 0) {
    updater_print(u, "Skip\n");
    return true;
  }
  updater_print(u, "Perform upgrade...\n");

  // Parts go in before the main image, in the order listed. A part without a newer file counts as
  // kUploadOk and does not stop the rest.
  std::vector<uint32_t> parts;
  if (m.type == kTypeCentral) parts = {kTypeCpld6b, kTypeCpld6};
  if (m.type == kTypeCentralRaw) parts = {kTypeCpldRaw};
  if (m.type == kTypeWrist) parts = {kTypeCpld3};
  for (const uint32_t part : parts) {
    const int st = upload_found(u, j, j, part, "Update CPLD ver %04x\n");
    // No message here, as Upload_Firmware has already printed why the port is lost.
    if (st == kUploadPortLost) return false;
    if (st != kUploadOk) {
      updater_print(u, "Upgrade failed\n");
      return false;
    }
  }

  // The glove firmware goes through the module before it.
  const bool behind = (m.type == kTypeGlove || m.type == kTypeGloveB) && j > 0;
  // A glove at position 2 is written through position 1, whose type then decides image fit and
  // address base. At position 0 there is no module before it, so j > 0 keeps the index from
  // becoming -1; fw_image_fits then refuses the image.
  const int st = Upload_Firmware(u, behind ? j - 1 : j, name);
  if (st == kUploadPortLost) return false;
  if (st != kUploadOk) {
    updater_print(u, "Upgrade failed\n");
    return false;
  }
  updater_print(u, "Successful\n");

  if (m.type == kTypeCentralB) {
    // The module table is not refreshed by the upload above, so the stack file is compared with
    // the version the module had at the scan.
    const int ble = upload_found(u, j, j, kTypeBleStack, "Update TI BLE stack ver %04x\n");
    if (ble == kUploadPortLost) return false;
    if (ble != kUploadOk) {
      updater_print(u, "Upgrade failed\n");
      return false;
    }
  }
  return true;
}

}  // namespace

const char* Parse_Updater_Options(UPDATER* u, int argc, const char* const* argv) {
  // argv[1] is the port, so the options begin at 2.
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    if (strcmp(a, "-f") == 0) {
      u->force = 1;
    } else if (strcmp(a, "-l") == 0) {
      u->glove_type_left = 1;
    } else if (strcmp(a, "-r") == 0) {
      u->glove_type_right = 1;
    } else if (strcmp(a, "-m") == 0) {
      u->glove_type_manga = 1;
    } else if (strcmp(a, "-off") == 0) {
      u->glove_type_off = 1;
    } else if (strncmp(a, "-t", 2) == 0) {
      // Only digits may follow: "-test" must not start the endless test.
      int32_t n = 0;
      const size_t digits = strspn(a + 2, "0123456789");
      // "-t" alone gives 0 and "-t25" gives 25; "-t2x" is handed back as refused, as is a number
      // read_leading_int does not take.
      if (a[2 + digits] != 0 || (digits > 0 && read_leading_int(a + 2, &n) != kNumOk)) return a;
      u->link_test = 1;
      u->link_test_n = n;
    } else {
      return a;
    }
  }
  return nullptr;
}

bool Run_Link_Test(UPDATER* u) {
  char command[kCommandSize];
  char line[kAnswerSize];
  format_text(command, sizeof command, "UPTIME %d", u->link_test_n);
  int64_t second = wall_seconds();
  int answers = 0, extras = 0, misses = 0, reports = 0;
  long long total_us = 0;
  write_dongle_line(u, command);
  uint64_t sent = microtime();
  for (;;) {
    // A line of more than 10 characters counts as the answer; a shorter one or silence is a miss.
    // The loop further down then reads on until such a short or silent read, so late lines are
    // counted as extras and not as the answer to the next command.
    if (read_dongle_line(u, line) > 10) {
      ++answers;
      total_us += static_cast<long long>(microtime() - sent);
    } else {
      ++misses;
    }
    while (read_dongle_line(u, line) > 10) ++extras;
    // Reads and writes only set line_failed; a successful reopen clears it, so one check per round
    // covers both.
    if (u->line_failed && !Reopen_Dongle_Port(u)) {
      port_lost(u);
      return false;
    }
    const int64_t now = wall_seconds();
    // Requiring an answer avoids dividing by zero. In seconds without one nothing is printed and
    // the misses add up until the next report. 40 answers in 80,000 us are shown as 2000.
    if (now != second && answers > 0) {
      updater_print(u, "%3d/%3d/%3d : %6lld\n", answers, extras, misses, total_us / answers);
      answers = extras = misses = 0;
      total_us = 0;
      second = now;
      // With link_test_reports at 0 the test has no end of its own and stops only when the port is
      // lost.
      if (u->limits.link_test_reports > 0 && ++reports >= u->limits.link_test_reports) return true;
    }
    write_dongle_line(u, command);
    sent = microtime();
  }
}

int Identify_Device(UPDATER* u, uint32_t* identity) {
  char line[kAnswerSize];
  // Takes up to five leftover lines off the port so that they are not read as the answer to ATI.
  for (int i = 0; i < 5; ++i) read_dongle_line(u, line);
  write_dongle_line(u, "ATI");
  int found = 0;
  for (int i = 0; i < u->limits.ident_reads; ++i) {
    if (read_dongle_line(u, line) == 0) continue;
    updater_print(u, "%s\n", line);
    // Reading goes on after a match, up to the closing "OK" or "ERROR", so that line is not left
    // over for the next command. If several identity lines arrive, the last one counts.
    if (fw_parse_ati(line, identity)) found = 1;
    if (Check_Like_Mask("OK", line) || Check_Like_Mask("ERROR", line)) break;
  }
  return found;
}

void Scan_Chain(UPDATER* u) {
  updater_print(u, "Check chain\n");
  u->module_count = 0;
  char command[kCommandSize];
  char mask[kCommandSize];
  char line[kAnswerSize];
  for (int p = 0; p < kChainPositions; ++p) {
    format_text(command, sizeof command, "SCAN %d", p);
    // The doubled percent sign leaves one in the mask: for p = 1 it is "SCAN_RESP 1%", which
    // "SCAN_RESP 12 ..." matches as well. The position read from the line is therefore compared
    // with p further down.
    format_text(mask, sizeof mask, "SCAN_RESP %d%%", p);
    bool found = false;
    for (int t = 0; t < u->limits.chain_tries && !found; ++t) {
      sleep_ms(u->limits.chain_delay_ms);
      write_dongle_line(u, command);
      // Up to five lines are read per try, so an unrelated line ahead of the answer does not cost
      // the try; silence or "ERROR" ends it early.
      for (int k = 0; k < 5; ++k) {
        if (read_dongle_line(u, line) == 0 || strcmp(line, "ERROR") == 0) break;
        if (Check_Like_Mask(mask, line)) {
          found = true;
          break;
        }
      }
    }
    // The first position without an answer ends the scan, so the table has no gaps and index and
    // chain position are the same number.
    if (!found) return;
    updater_print(u, "%s\n", line);
    int position = -1;
    uint32_t header = 0;
    FW_MODULE m;
    if (!fw_parse_scan(line, &position, &header, &m) || header == 0 || position != p) return;
    u->modules[p] = m;
    u->module_count = p + 1;
  }
}

int Upload_Firmware(UPDATER* u, int p, const char* file) {
  // p indexes the module table below, so it is checked before anything is sent.
  if (p < 0 || p >= kModuleSlots) return kUploadFailed;
  updater_print(u, "probe module %d...\n", p);
  char command[kCommandSize];
  format_text(command, sizeof command, "SCAN %d", p);
  // Only a lost port stops here. A module silent to SCAN or POWER is still sent the records, which
  // have their own attempts.
  if (send_until_answered(u, command, u->limits.probe_tries, u->limits.probe_delay_ms) ==
      kUploadPortLost) {
    return port_lost(u);
  }
  format_text(command, sizeof command, "POWER %d 1F", p);
  if (send_until_answered(u, command, u->limits.probe_tries, u->limits.probe_delay_ms) ==
      kUploadPortLost) {
    return port_lost(u);
  }

  char path[kNameSize * 2];
  fw_file_path(u, file, path, sizeof path);
  // fw_load_image zeroes kImageMax bytes whatever the file's size, so the buffer must have the
  // full length.
  std::vector<uint8_t> image(kImageMax);
  FW_HEADER h;
  int size = 0;
  const char* why = nullptr;
  // The file is checked before the first PROG goes out, so a refused image leaves the module's
  // flash untouched.
  if (!fw_load_image(path, u->modules[p].type, image.data(), &h, &size, &why)) {
    updater_print(u, "can't upload %s to module type %04x: %s\n", file, u->modules[p].type, why ? why : "unreadable");
    return kUploadFailed;
  }
  updater_print(u, "Start uploading fw module %04x ver %04x len %d\n", h.type, h.version, size);

  const int sent = send_records(u, p, image.data(), size, fw_address_base(u->modules[p].type));
  if (sent == kUploadPortLost) return port_lost(u);
  if (sent != 1) return kUploadFailed;

  updater_print(u, "\n");
  const int applied = activate(u, p);
  if (applied == kUploadPortLost) return port_lost(u);
  if (applied != 1) return kUploadFailed;

  // The type in the file decides, not that of the module: a glove image sent through a central
  // module causes no reset.
  if (fw_needs_reset(h.type)) {
    updater_print(u, "perform reset\n");
    format_text(command, sizeof command, "RESET %d", p);
    // Sent a second time when unanswered. The outcome of both is ignored, as the port is closed
    // and opened again in any case.
    if (!Send_Dongle_Command(u, command, nullptr, u->limits.reset_silent_reads)) {
      Send_Dongle_Command(u, command, nullptr, u->limits.reset_silent_reads);
    }
    if (!Reopen_Dongle_Port(u)) return port_lost(u);
  }

  updater_print(u, "wait for result...\n");
  format_text(command, sizeof command, "SCAN %d", p);
  // Success rests on this answer, including after an APPLY that was never clearly answered.
  const int back =
      send_until_answered(u, command, u->limits.final_probes, u->limits.final_probe_delay_ms);
  if (back == kUploadPortLost) return port_lost(u);
  // A module that never answered again is not reported as a success.
  if (back != 1) return kUploadFailed;
  updater_print(u, "completed\n");
  return kUploadOk;
}

void Print_Updater_Usage(UPDATER* u) {
  updater_print(u, "format : updater.exe <comport> | auto\n");
  updater_print(u,
                "usage: Vorta_QX5_updater PORT|auto [-f] [-l] [-r] [-m] [-off] [-tN]\n"
                "  PORT    the device's serial port: /dev/ttyACM0, ttyACM0 or a /dev/serial/by-id/ link\n"
                "  auto    the first USB device with the glove system's hardware id (%s)\n"
                "  -f      upgrade every module that has a newer image without asking\n"
                "  -l      write glove type 1 (left) to the glove modules\n"
                "  -r      write glove type 2 (right)\n"
                "  -m      write glove type 3 (manga)\n"
                "  -off    write glove type 0 (none)\n"
                "  -tN     instead of updating, run the link test with \"UPTIME N\" (N a number, 0 when\n"
                "          left out) until the program is ended\n"
                "  -h, --help  this text\n"
                "The images are the \"*.bin\" files of the current folder. Exit status: 0 when every\n"
                "module was brought up to date or skipped, 1 when the device or an upgrade failed,\n"
                "2 for a command line it does not take.\n",
                kUpdaterHardwareId);
}

int Updater_Main(UPDATER* u, int argc, const char* const* argv) {
  updater_print(u, "%s", kUpdaterBanner);
  // Help is looked for in every argument before the rest is judged, so it also works without a
  // port or beside an unknown option.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)) {
      Print_Updater_Usage(u);
      return kUpdaterOk;
    }
  }
  if (argc < 2 || !argv[1] || !argv[1][0]) {
    Print_Updater_Usage(u);
    return kUpdaterUsage;
  }
  // A port name never begins with "-": the port was left out.
  const char* refused = argv[1][0] == '-' ? argv[1] : Parse_Updater_Options(u, argc, argv);
  if (refused) {
    if (argv[1][0] == '-') {
      updater_print(u, "no port given: \"%s\" is not a port (the port comes first)\n", refused);
    } else {
      updater_print(u, "unknown option \"%s\"\n", refused);
    }
    Print_Updater_Usage(u);
    return kUpdaterUsage;
  }
  copy_text(u->port_path, argv[1]);
  // The search replaces "auto" in port_path with the name of the device found; the open below
  // relies on that.
  if (text_equal_nocase(u->port_path, "auto") && !Find_Updater_Port(u)) {
    Print_Cant_Open(u);
    return kUpdaterFailed;
  }

  if (!Open_Dongle_Port(u)) {
    Print_Cant_Open(u);
    return kUpdaterFailed;
  }
  // Has to happen while the device is present, since a later reopen compares against what is noted
  // here. The result is not needed: a port that is no USB device is still used.
  Note_Port_Device(u);
  // Lines still under way from before would otherwise be taken for the answer to ATE0.
  drain_dongle_lines(u);
  char answer[kAnswerSize];
  if (!Send_Dongle_Command(u, "ATE0", answer, u->limits.answer_silent_reads)) {
    const bool refused = text_starts_nocase(answer, "ERROR");
    const char* why = u->line_failed ? "the device went away"
                      : refused       ? "it answered \"ERROR\" to \"ATE0\""
                                      : "no answer to \"ATE0\"";
    updater_print(u, "can't check %s: %s\n", u->port_path, why);
    Close_Dongle_Port(u);
    return kUpdaterFailed;
  }
  if (u->link_test) {
    const bool kept = Run_Link_Test(u);
    Close_Dongle_Port(u);
    return kept ? kUpdaterOk : kUpdaterFailed;
  }

  uint32_t identity = 0;
  // The type is the high half: identity 0x01060203 is type 0x0106, which passes.
  if (!Identify_Device(u, &identity) || !fw_device_type_ok(identity >> 16)) {
    updater_print(u, "not a QX5 suit/glove module\n");
    Close_Dongle_Port(u);
    return kUpdaterFailed;
  }
  Scan_Chain(u);
  if (u->module_count == 0) {
    updater_print(u, "no modules found\n");
    Close_Dongle_Port(u);
    return kUpdaterFailed;
  }
  const uint32_t last = u->modules[u->module_count - 1].type;
  // A chain is expected to end in a glove. If it ends in a central module, a glove entry is added
  // so that its image is still offered: 0x0003, 0x0006 gets a 0x0005 at index 2, written through
  // position 1.
  if (last == kTypeCentral || last == kTypeCentralRaw || last == kTypeCentralB) {
    updater_print(u, "Glove fw failed, require flash\n");
    FW_MODULE placeholder;
    placeholder.type = last == kTypeCentralB ? kTypeGloveB : kTypeGlove;
    // The index can be kChainPositions after a full scan, so the table needs at least one entry
    // beyond those the scan fills.
    u->modules[u->module_count++] = placeholder;
  }

  updater_print(u, "\nList : \n");
  int status = kUpdaterOk;
  for (int j = 0; j < u->module_count; ++j) {
    // The first failure ends the run and leaves the modules after it untouched; a skipped module
    // counts as success.
    if (!upgrade_module(u, j)) {
      status = kUpdaterFailed;
      break;
    }
  }
  Close_Dongle_Port(u);
  return status;
}
