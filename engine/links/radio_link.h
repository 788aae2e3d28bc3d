#pragma once
// Link mode 0: the glove's radio through the connector's dongle. Not built
// yet: its loop serves the clients and ends on the stop flag only.
struct INSTANCE_DATA;

void Run_RF_Link(INSTANCE_DATA* inst);
