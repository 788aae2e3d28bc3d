#pragma once
// The GUI as a raw-data client of one processing instance: the messages it
// reads into GLOVE_DATA, the commands it sends, and the texts it shows.
#include <string>

#include "gui_records.h"

constexpr int kMessagePosition = 1;
constexpr int kMessageRaw = 2;
constexpr int kMessageState = 3;

// Parses one message of the instance into glove: kMessagePosition,
// kMessageRaw, kMessageState, or 0 for anything else (also a position
// message without its type or palm).
int Process_JSON(GLOVE_DATA* glove, const char* str);

// The commands, each one datagram from sock_client to json_ip:json_port;
// nothing is sent while either is 0.
void Ping_Client(CONF_DATA* conf);
void Send_Vibro(CONF_DATA* conf, int finger, int effect);
void Send_Exit(CONF_DATA* conf);
void Send_Recalibrate(CONF_DATA* conf);

// The finger number a button sends: a left hand's five fingers are
// mirrored (4 - f) so the buttons follow a palm-down hand.
int Vibro_Finger(int hand, int finger);

// Info lines 1 and 2 of the glove panel.
std::string Info_Line_1(const GLOVE_DATA& g);
std::string Info_Line_2(const GLOVE_DATA& g);
// Row r (0..6) of the sensor table.
std::string Sensor_Row(const GLOVE_DATA& g, int r);
