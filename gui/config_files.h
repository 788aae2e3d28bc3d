#pragma once
// The files the GUI writes for a glove: the processing program's keyword
// file, the start script and the VR driver plug-in's configuration file;
// the radio channel list and the channel choice.
#include <functional>
#include <string>
#include <vector>

#include "gui_records.h"

// The channel list for a band (863, 902 or 2400 MHz): its entries
// "%d (%0.3f MHz)".
std::vector<std::string> Channel_List(int band);
// The random channel choice for a glove of unknown kind: up to 50 picks
// (random + seconds) modulo count, until one lies at least 12 from
// *last_channel, which then becomes it. Returns the pick (the last one after
// 50 failures, *last_channel unchanged).
int Pick_Channel(int count, int* last_channel, int64_t seconds);

// What the user chose in the window when the files are written.
struct SAVE_CHOICES {
  bool connect_by_type = false;  // else by address
  bool connect_by_mac = true;
  std::string connector_ip = "127.0.0.1";
  std::string connector_port = "53452";
  std::string json_ip = "127.0.0.1";
  std::string json_port = "53450";
};

// The keyword file's text for one glove. *hand gets the glove's hand value
// (-1 left, 1 right, 0 other).
std::string Config_File_Text(const CONF_DATA::DEVICE& d, const SAVE_CHOICES& c, int band, int channel_1,
                             int channel_2, const std::string& calibration_file, int* hand);

// What a save did: texts for the log box and the message box.
struct SAVE_RESULT {
  int status = 0;           // 1 written (or kept), 0 failed
  std::string error;        // the message box text, empty when none
  std::vector<std::string> log;
};

// Where the files go and come from.
struct GUI_PATHS {
  std::string folder;       // the GUI's own folder with its trailing "/"
  std::string script_dir;   // where the start script is written (the working folder)
};

// Writes the configuration for the selected glove: the keyword file in
// folder/config_data (kept as it is when rewrite is false and it exists),
// then, once it is written, the glove's old calibration file is removed, the
// start script written and the plug-in configured.
SAVE_RESULT Save_Config(CONF_DATA* conf, const SAVE_CHOICES& c, const GUI_PATHS& paths, bool rewrite);

// How long the GUI waits for the system's resolver: on the window's thread
// (a save) the window does not answer meanwhile.
constexpr int kWindowLookupMs = 1000;
// On the connector worker, which the window's close waits for (it is
// stopped sooner).
constexpr int kWorkerLookupMs = 5000;

// An address typed into a box: dotted IPv4 or a host name, looked up here
// within lookup_ms (less once stopped() says so). Empty with *ip set when it
// is one; otherwise the line that refuses it, "<what> <typed> refused:
// <why>", and *ip as it was.
std::string Address_Refusal(const char* what, const std::string& typed, uint32_t* ip,
                            int lookup_ms = kWindowLookupMs, const std::function<bool()>& stopped = nullptr);

// The start script's text for one configuration file.
std::string Start_Script_Text(const std::string& folder, const std::string& config_file);

// The VR runtime's folder from its path file, else its default folder; "" when
// neither names an existing folder.
std::string Get_Steam_VR_Path();
// Writes the plug-in's connector_<eq_type>.conf from the template in
// running_path; 1 when written.
int Configure_Steam_VR(const std::string& running_path, int eq_type, const std::string& config_fname);

// A path as one word for the POSIX shell.
std::string Shell_Quote(const std::string& s);
