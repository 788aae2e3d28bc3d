#pragma once
// The Bluetooth LE adapter's slot: its thread answers scan requests with the
// gloves heard during the scan.

constexpr int BLE_ADAPTER_SLOT = 16;

// The slot thread (argument: the slot number); returns when its pipe fails
// or delivers the close signal, the slot free again.
void Thread_QX5_BLE_Scan(void* slot);
