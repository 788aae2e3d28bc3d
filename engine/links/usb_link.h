#pragma once
// Link mode 1: the glove's USB device through the connector. Not built yet:
// its loop serves the clients and ends when end_request is set or on the
// stop flag.
struct INSTANCE_DATA;

void Run_USB_Link(INSTANCE_DATA* inst);
