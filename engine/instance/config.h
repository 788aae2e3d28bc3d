#pragma once
// Configuration keywords: a key with up to three values, from the host's
// argument vector, from keyword files named by "/ini=", from the client
// command "configure" and from the Bluetooth LE link.
#include <cstdio>

struct INSTANCE_DATA;
struct CLIENT_LOG;

// Longest keyword file line, without its line end; longer lines are refused.
constexpr int kKeywordLineMax = 498;
// Longest part of an argument that is read.
constexpr int kArgumentMax = 254;

// What went wrong in a Load_Config, for the host's message and status.
struct CONFIG_REPORT {
  const char* failed_file = nullptr;  // the "/ini=" file that could not be opened
  int file_error = 0;                 // why (errno)
  int refused = 0;                    // values and lines refused
  int unknown = 0;                    // keys that are no keyword, arguments without "/"
  int no_name = 0;                    // neither an address nor a name
  int debug_file_error = 0;           // the debug file could not be opened: why (errno)
};

// Applies the defaults and then every argument after argv[0], in order.
// Returns 1 when the instance is configured, 0 when a keyword file cannot
// be opened (later arguments are not applied), a value on the command line
// or in a keyword file was refused (every argument is still applied, so
// each refusal is named), neither an address nor a name is configured, or
// the debug file cannot be opened (said on standard error with the reason;
// the instance keeps the log stream it had).
// A key that is no keyword, and an argument that does not begin with "/",
// are named in one line each on standard error and change nothing. report,
// when given, says which of these happened.
int Load_Config(int argc, char** argv, INSTANCE_DATA* inst, CONFIG_REPORT* report = nullptr);

// Applies every keyword line of a file. Returns 1 after the whole file is
// read, 0 when it cannot be opened (errno says why). Refused values and
// lines, and keys that are no keyword, are named with the file and the line.
int Load_Ini_File(const char* path, INSTANCE_DATA* inst);
// The same for an open stream; name only labels the lines. Returns 1.
int Load_Ini_Stream(FILE* f, const char* name, INSTANCE_DATA* inst);

// Applies one keyword. line is the whole source line; absent values are
// empty. A number value must be a whole number, a port 0 to 65535 in
// digits, an address a dotted IPv4 address or a host name, a glove address
// six hexadecimal pairs, and "com" and "debug_file" need a value: any other
// value, and an empty one, is refused with one line on standard error
// naming the keyword and why, and the keyword changes nothing ("usb" and
// "capture" alone take their default value).
// Every call but a refused one is echoed "key <-> value1" on standard
// output, control bytes shown escaped.
// Returns 1 when key is a keyword (even when its value is refused), 0 when
// it is not, and then changes nothing.
int Set_Config_Keyword(INSTANCE_DATA* inst, const char* line, const char* key,
                       const char* value1, const char* value2, const char* value3);

// Applies one keyword sent by a client ("configure"), with empty value2 and
// value3. Refused with a log line: keywords that name a file or a folder;
// radio setting lines that hold "|", quotes, backslashes or control
// characters; "daemon", "caddr", "cport", "client", "maddr", "mport",
// "mirror", "saddr", "sport" and "server"; the link keywords "usb", "com"
// and "ble"; and a "debug" above the owner's level (owner_debug). A client
// must not make the instance write files, send the dongle extra commands,
// open another terminal, take the glove off its link, send its stream or its
// glove's requests elsewhere, change who it is or flood its log. With the
// client's log record, its lines are bounded by it and by all clients'
// (Client_Bound_Count): the refusals, and for the others the keyword echo on
// standard output and the refusal of a value on standard error; without one
// every line is written.
// Returns Set_Config_Keyword's result, or -1 when refused.
int Set_Client_Keyword(INSTANCE_DATA* inst, const char* line, const char* key, const char* value1,
                       CLIENT_LOG* log = nullptr);
// Writes the counts of the configure lines that wait in log (all clients'
// record) for their line, once they are due.
void Log_Due_Configure(INSTANCE_DATA* inst, CLIENT_LOG* log);

// Chooses the radio band and channels for a frequency in MHz and builds the
// dongle's three radio setting lines.
void Set_Radio_Band(INSTANCE_DATA* inst, int mhz);

// Reads an address typed as six hexadecimal pairs "11:22:33:44:55:66" into
// mac (last pair first), mac_text and mac_typed; pairs it cannot read count
// as 0 (the keywords refuse such text before it gets here).
void Parse_MAC(INSTANCE_DATA* inst, const char* text);
