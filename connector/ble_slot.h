#pragma once
// The Bluetooth LE adapter's slot: its thread answers scan requests with the
// gloves heard during the scan.

constexpr int BLE_ADAPTER_SLOT = 16;

// The slot thread (argument: the slot number); returns when its pipe fails
// or delivers the close signal, the slot free again.
void Thread_QX5_BLE_Scan(void* slot);

struct BLE_ADVERT;
// The scan's advertisement handler (runs on the backend's threads): enters
// the advertisement into the connector's table of heard devices.
void On_Connector_BLE_Advert(void* ctx, const BLE_ADVERT& adv);
