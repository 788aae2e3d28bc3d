#pragma once
// Requests to the connector over UDP: its adapter list, scans of each
// adapter and the merge of their answers into the list of found gloves.
#include <cstdint>

#include "gui_records.h"

// One request over sock_connector and its answer. Datagrams left from
// earlier requests are dropped first; the answer is the first non-empty
// datagram from the connector's own address and port within tmo ms
// (datagrams of any other sender are dropped and the wait goes on for what
// is left of tmo). Returns the length (two zero bytes follow it in result),
// 0 on time-out, -1 on a receive error.
int Exec_JSON(CONF_DATA* conf, const char* cmd, char* result, int maxlen, int tmo);
// The same to another address and port than the configured connector's.
int Exec_JSON_At(CONF_DATA* conf, uint32_t ip, int port, const char* cmd, char* result, int maxlen, int tmo);

// Reads an "adapters_list" answer into the adapter table: 1 when it was one,
// 0 otherwise (the table is then left without adapters counted).
int Read_Adapter_List(CONF_DATA* conf, const char* answer);
// Asks for the adapter list; 1 = a valid list was read.
int Check_List(CONF_DATA* conf);
// Whether a connector answers the adapter request at ip:port (the adapter
// table is left as it is).
bool Connector_Answers(CONF_DATA* conf, uint32_t ip, int port);

// A glove address as a scan gives it: hexadecimal pairs joined by ":"
// ("C0:FF:EE:00:00:10"). Only such an address may name a file or a
// deletion.
bool Is_Glove_Address(const char* src);

// Merges one scan answer of adapter slot conn into the device table: 1 when
// it was an answer (even one that adds nothing), 0 otherwise. now_us stamps
// new entries.
int Merge_Scan_Answer(CONF_DATA* conf, int conn, const char* answer, uint64_t now_us);
// One scan of one adapter on one channel (tmo ms) and its merge.
int Scan(CONF_DATA* conf, int conn, int channel, int tmo);

// Reads a connector window title ("Vorta_QX5_connector 0100007f 53452"):
// the address as dotted text (a zero number gives 127.0.0.1) and the port
// text. 1 when the title held a word, the number and a port (1 to 65535);
// otherwise 0, and both texts are left empty.
int Parse_Connector_Title(const char* title, char* ip_text, int ip_cap, char* port_text, int port_cap);
