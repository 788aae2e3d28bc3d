#pragma once
// The plug-in's log: every line goes through the runtime's driver log.
#include "vr_driver.h"

// Formats printf-style (C locale) into 1,024 bytes (longer text is cut) and
// hands the text, unchanged, to the runtime's log when one is set. Returns
// the formatted length.
int Driver_Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The runtime's log from now on; null makes Driver_Log only format.
void Set_Driver_Log(vr::IVRDriverLog* log);
