/*
 * Turns the selected glove and the window's choices into files on disk, and supplies the channel
 * list and channel pick. Save_Config drives the work: it copies the shared settings under
 * conf_mutex, checks both addresses, builds the keyword text, writes it, and then removes the old
 * calibration. After that come the start script and the VR plug-in file, whose failure leaves the
 * save a success. The text builders touch no files, so their output depends on their arguments
 * alone.
 */
#include "config_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file_times.h"
#include "ipv4.h"
#include "random.h"
#include "text.h"

namespace {

// An empty path counts as absent, which lets Get_Steam_VR_Path pass on an empty value it has read.
bool exists(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0;
}

// Writes text as the file path through a new file beside it, so a failed
// write leaves the old file whole and a link planted in a shared folder is
// never written through. Its mode is what the user's umask leaves of mode,
// as for any file a program makes. 1 on success.
int write_file(const std::string& path, const std::string& text, unsigned mode = 0666) {
  return replace_file(path.c_str(), text.data(), text.size(), mode);
}

// Declared apart from its definition to carry the format attribute, which has the compiler check
// arguments against the format. Strings must be passed as c_str().
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, f);
  vformat_text(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// A band other than 902 or 2400 gets the 863 MHz range. Frequencies are in kHz and the end is
// excluded: 863 gives 5000 / 125 = 40 entries, the last 867.875 MHz; 902 gives 208.
std::vector<std::string> Channel_List(int band) {
  int start = 863000, end = 868000;
  if (band == 902) {
    start = 902000;
    end = 928000;
  } else if (band == 2400) {
    start = 2400000;
    end = 2500000;
  }
  // The 2400 MHz band has 1 MHz steps, hence 100 entries; the lower bands have 125 kHz steps.
  const int step = start <= 2000000 ? 125 : 1000;
  std::vector<std::string> list;
  for (int k = 0; start + k * step < end; ++k)
    list.push_back(fmt("%d (%0.3f MHz)", k, static_cast<double>(static_cast<float>((start + k * step) / 1000.0f))));
  return list;
}

int Pick_Channel(int count, int* last_channel, int64_t seconds) {
  // Keeps the modulo below from dividing by zero.
  if (count <= 0) return -1;
  int pick = 0;
  for (int i = 0; i < 50; ++i) {
    pick = static_cast<int>((qx5_rand() + seconds) % count);
    // With 12 or fewer channels and a last channel inside the list, no pick can be 12 away, so all
    // 50 tries run and the last pick is returned.
    if (std::abs(pick - *last_channel) >= 12) {
      *last_channel = pick;
      break;
    }
  }
  return pick;
}

std::string Config_File_Text(const CONF_DATA::DEVICE& d, const SAVE_CHOICES& c, int band, int channel_1,
                             int channel_2, const std::string& calibration_file, int* hand) {
  std::string t = "name VortaQX5\n";
  t += fmt("%sMAC %s\n", c.connect_by_mac ? "" : "#", d.src);
  // An rssi of 0 selects the USB link: the usb line stands without its "#", and the radio lines
  // further down are left out.
  t += fmt("%susb\n", d.rssi == 0 ? "" : "#");
  for (int slot = 0; slot < 2; ++slot)
    t += fmt("server %s ", c.connector_ip.c_str()) + fmt("%s %d\n", c.connector_port.c_str(), slot);
  t += fmt("client %s ", c.json_ip.c_str()) + fmt("%s\n", c.json_port.c_str());
  *hand = 0;
  if (d.type == 1) {
    t += "hand left\n";
    *hand = -1;
  } else if (d.type == 2) {
    t += "hand right\n";
    *hand = 1;
  } else if (d.type == 3) {
    t += "hand manga\n";
  }
  t += "imu_flag 8\n";
  if (d.rssi != 0 && band > 2000) t += "BLE\n";
  // Bands up to 2000 get the FSK settings, while 2400 gets the single BLE line above. The two
  // channels are written twice over, so 3 and 20 give "SET_CH 3 20 3 20".
  if (d.rssi != 0 && band <= 2000) {
    t += fmt("SET_RF %d FSK 10000 100 200\n", band);
    t += fmt("SET_CH %d %d %d %d\n", channel_1, channel_2, channel_1, channel_2);
    t += "SET_TM 8 -70 -99 0\n";
  }
  t += "save_calibration 1\n";
  t += fmt("calibration_file \"%s\"\n", calibration_file.c_str());
  t += "debug 1\n";
  return t;
}

std::string Shell_Quote(const std::string& s) {
  std::string q = "'";
  // Inside single quotes the shell treats every character literally except the quote itself, so
  // each one closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

std::string Start_Script_Text(const std::string& folder, const std::string& config_file) {
  std::string t = "#!/bin/sh\n";
  // The cd comes first because both programs are started by a path relative to that folder.
  t += "cd " + Shell_Quote(folder) + "\n";
  // The connector runs in the background so the script can go on; the pause gives it time to start
  // before the processing program.
  t += "./Vorta_QX5_connector &\nsleep 2\n";
  t += "./Vorta_QX5_processing " + Shell_Quote("/ini=" + config_file) + " /caddr=0.0.0.0\n";
  return t;
}

std::string Address_Refusal(const char* what, const std::string& typed, uint32_t* ip, int lookup_ms,
                            const std::function<bool()>& stopped) {
  const char* why = nullptr;
  // An empty string means accepted, so callers test the text and not a flag.
  if (resolve_ipv4_bounded(typed.c_str(), ip, &why, lookup_ms, stopped)) return {};
  return std::string(what) + " " + typed + " refused: " + why;
}

SAVE_RESULT Save_Config(CONF_DATA* conf, const SAVE_CHOICES& c, const GUI_PATHS& paths, bool rewrite) {
  SAVE_RESULT r;
  CONF_DATA::DEVICE d;
  int band, ch1, ch2;
  {
    // The lock covers just the copying. Name lookups and file writes below can be slow and work on
    // the copies, so other users of conf are not held up.
    Conf_Guard g(conf->conf_mutex);
    if (conf->selected_device < 0 || conf->selected_device >= conf->device_count ||
        !conf->devices[conf->selected_device].src[0]) {
      r.error = "No device selected";
      return r;
    }
    d = conf->devices[conf->selected_device];
    band = conf->band;
    ch1 = conf->channel_1;
    ch2 = conf->channel_2;
  }
  // The processing program resolves a host name itself; text that is no
  // address would only make it refuse the line, so nothing is written.
  for (const auto& [what, text] : {std::pair{"Connector address", &c.connector_ip}, {"Instance address", &c.json_ip}}) {
    uint32_t ip = 0;
    // The looked-up number is dropped; the keyword file gets the text as typed.
    r.error = Address_Refusal(what, *text, &ip);
    if (!r.error.empty()) return r;
  }
  const std::string dir = paths.folder + "config_data";
  // The result is not checked: the folder usually exists already, and if it could not be made,
  // writing the configuration file fails and reports it.
  mkdir(dir.c_str(), 0777);
  std::string mac = d.src;
  // Colons become underscores for the file names, so AA:01 gives configuration_AA_01.ini.
  for (char& ch : mac)
    if (ch == ':') ch = '_';
  std::string name;
  if (c.connect_by_type && d.type == 1)
    name = dir + "/configuration_left.ini";
  else if (c.connect_by_type && d.type == 2)
    name = dir + "/configuration_right.ini";
  else
    name = dir + "/configuration_" + mac + ".ini";
  {
    Conf_Guard g(conf->conf_mutex);
    // Set before the early return below, so a kept file becomes the current configuration too.
    copy_text(conf->config_path, name.c_str());
  }
  if (!rewrite && exists(name)) {
    r.status = 1;
    return r;
  }
  // Named by address even when the configuration is named by type, so two left gloves share a
  // configuration file but not a calibration.
  const std::string calibration = dir + "/calibration_" + mac + ".dat";
  int hand = 0;
  const std::string text = Config_File_Text(d, c, band, ch1, ch2, calibration, &hand);
  // A double quote in the folder would end the quoted calibration file name
  // early and send the calibration elsewhere.
  if (name.find('"') != std::string::npos || !write_file(name, text)) {
    r.error = "Can't open config file " + name + " for writing";
    return r;
  }
  {
    Conf_Guard g(conf->conf_mutex);
    conf->glove.hand = hand;
  }
  // The old calibration goes only once the new configuration stands, so a
  // failed save leaves the glove as it was.
  unlink(calibration.c_str());
  r.status = 1;
  r.log.push_back("Config file " + name + " saved\r\n");

  // Any other type has no script and ends here, with status already 1.
  const char* script = d.type == 1 ? "start_left.sh" : d.type == 2 ? "start_right.sh" : d.type == 3 ? "start_manga.sh" : nullptr;
  if (!script) return r;
  const std::string script_path = paths.script_dir + script;
  // Mode 0777 makes the script executable, subject to the umask. If it cannot be written, the VR
  // step is skipped but the save still counts.
  if (!write_file(script_path, Start_Script_Text(paths.folder, name), 0777)) return r;
  if (Configure_Steam_VR(paths.folder, d.type, name) == 1) r.log.push_back("SteamVR driver configured\r\n");
  return r;
}

std::string Get_Steam_VR_Path() {
  std::string config;
  if (const char* x = getenv("XDG_CONFIG_HOME"); x && *x)
    config = x;
  else if (const char* h = getenv("HOME"); h && *h)
    config = std::string(h) + "/.config";
  std::string text;
  if (FILE* f = config.empty() ? nullptr : fopen((config + "/openvr/openvrpaths.vrpath").c_str(), "r")) {
    char buf[10000];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    text.assign(buf, n);
  }
  // A plain text search, not a JSON parse: it takes the first quoted string after the colon that
  // follows "runtime". From "runtime" : ["/a/b", "/c"] it takes /a/b. Each search runs only if the
  // one before it succeeded.
  size_t at = text.find("\"runtime\"");
  if (at != std::string::npos) at = text.find(':', at);
  if (at != std::string::npos) at = text.find('"', at);
  if (at != std::string::npos) {
    const size_t end = text.find('"', at + 1);
    const std::string value = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    // A path file can outlive the installation it names, so a missing folder falls through to the
    // default one.
    if (exists(value)) return value;
  }
  if (const char* h = getenv("HOME"); h && *h) {
    const std::string def = std::string(h) + "/.local/share/Steam/steamapps/common/SteamVR";
    if (exists(def)) return def;
  }
  return {};
}

int Configure_Steam_VR(const std::string& running_path, int eq_type, const std::string& config_fname) {
  const std::string vr = Get_Steam_VR_Path();
  if (vr.empty()) return 0;
  // Only types 1 and 2 have a template; a manga glove, type 3, returns 0 with nothing written.
  const char* tmpl = eq_type == 1 ? "steamvr_template_left.ini" : eq_type == 2 ? "steamvr_template_right.ini" : nullptr;
  if (!tmpl) return 0;
  // The template is the one installed beside this program, never one that
  // happens to lie in the folder the program was started from.
  FILE* in = fopen((running_path + tmpl).c_str(), "r");
  if (!in) return 0;
  std::string text = "qx5_config \"" + config_fname + "\"\n";
  // A line longer than the buffer arrives in pieces that are joined again in text, so its length
  // does not matter.
  char line[999];
  while (fgets(line, sizeof line, in)) text += line;
  fclose(in);
  return write_file(vr + "/drivers/vorta/conf/connector_" + std::to_string(eq_type) + ".conf", text);
}
