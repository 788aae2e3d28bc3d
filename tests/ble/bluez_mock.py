#!/usr/bin/python3
"""A Bluetooth daemon for the BlueZ backend's tests: python-dbusmock's
BlueZ template on a private bus, with an adapter, and gloves whose GATT
objects (a service with the command and data characteristics) this script
adds. Prints "bus ADDRESS", then reads one command a line from standard
input and answers each with one line ("ok ..." or "err ..."):

  glove ADDR NAME [ff01only]   a device with its service and characteristics
  advert ADDR RSSI UUID        the device is heard advertising UUID
  notify ADDR CHAR HEX         a notification of characteristic ff01 or ff02
  fail ADDR WHAT               connect | resolve | notify | write fail from now
  drop ADDR                    the device's connection drops
  adapter off|on               the adapter goes away or comes back
  discovery                    "ok DISCOVERING STARTS STOPS" of the adapter
  calls ADDR METHOD            how often the device's METHOD was called
  writes ADDR                  every write to ff01 as TYPE:HEX, in order
  quit
The bus and the mock end with the script (also when standard input ends).
"""
import os
import subprocess
import sys

import dbus
import dbusmock
from dbusmock import DBusTestCase

DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHAR = 'org.bluez.GattCharacteristic1'
MOCK = 'org.freedesktop.DBus.Mock'
BLUEZ_MOCK = 'org.bluez.Mock'
CHARS = {'ff01': 'char000b', 'ff02': 'char000d'}

CONNECT = ("self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True), "
           "'ServicesResolved': dbus.Boolean(True)})")
CONNECT_UNRESOLVED = "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True)})"
DISCONNECT = ("self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(False), "
              "'ServicesResolved': dbus.Boolean(False)})")
START_NOTIFY = "self.UpdateProperties('org.bluez.GattCharacteristic1', {'Notifying': dbus.Boolean(True)})"
FAIL = "raise dbus.exceptions.DBusException('refused', name='org.bluez.Error.Failed')"
ADAPTER = 'org.bluez.Adapter1'
ADAPTER_PATH = '/org/bluez/hci0'
# The daemon keeps one discovery for each client: a second start by the
# same client is refused, a stop without one fails, and any stop ends it.
START_DISCOVERY = (
    "if self.props['org.bluez.Adapter1'].get('Discovering'):\n"
    "    raise dbus.exceptions.DBusException('in progress', name='org.bluez.Error.InProgress')\n"
    "self.UpdateProperties('org.bluez.Adapter1', {'Discovering': dbus.Boolean(True)})")
STOP_DISCOVERY = (
    "if not self.props['org.bluez.Adapter1'].get('Discovering'):\n"
    "    raise dbus.exceptions.DBusException('not discovering', name='org.bluez.Error.Failed')\n"
    "self.UpdateProperties('org.bluez.Adapter1', {'Discovering': dbus.Boolean(False)})")


def uuid16(short):
    return f'0000{short}-0000-1000-8000-00805f9b34fb'


def dev_path(addr):
    return '/org/bluez/hci0/dev_' + addr.replace(':', '_').upper()


def main():
    DBusTestCase.start_system_bus()
    bus_pid = DBusTestCase.system_bus_pid
    server, _ = DBusTestCase.spawn_server_template('bluez5', {}, stdout=subprocess.DEVNULL)
    try:
        bus = DBusTestCase.get_dbus(system_bus=True)
        root = dbus.Interface(bus.get_object('org.bluez', '/'), BLUEZ_MOCK)

        def mock(path):
            return dbus.Interface(bus.get_object('org.bluez', path), MOCK)

        add_adapter(root, mock)
        print('bus ' + os.environ['DBUS_SYSTEM_BUS_ADDRESS'], flush=True)

        for line in sys.stdin:
            w = line.split()
            if not w:
                continue
            try:
                reply = command(w, root, mock)
            except dbus.exceptions.DBusException as e:
                reply = 'err ' + str(e).replace('\n', ' ')
            if reply is None:
                break
            print(reply, flush=True)
    finally:
        server.terminate()
        server.wait()
        DBusTestCase.stop_dbus(bus_pid)


def add_adapter(root, mock):
    root.AddAdapter('hci0', 'test-host')
    a = mock(ADAPTER_PATH)
    a.AddMethod(ADAPTER, 'StartDiscovery', '', '', START_DISCOVERY)
    a.AddMethod(ADAPTER, 'StopDiscovery', '', '', STOP_DISCOVERY)


def command(w, root, mock):
    if w[0] == 'quit':
        return None
    path = dev_path(w[1]) if len(w) > 1 and w[0] != 'adapter' else ''
    if w[0] == 'glove':
        # A name given as hex:<bytes> may hold spaces and any UTF-8.
        name = bytes.fromhex(w[2][4:]).decode() if w[2].startswith('hex:') else w[2]
        root.AddDevice('hci0', w[1], name)
        d = mock(path)
        d.AddMethod(DEVICE, 'Connect', '', '', CONNECT)
        d.AddMethod(DEVICE, 'Disconnect', '', '', DISCONNECT)
        service = path + '/service000a'
        d.AddObject(service, SERVICE, {
            'UUID': dbus.String(uuid16('ffe0')),
            'Device': dbus.ObjectPath(path),
            'Primary': dbus.Boolean(True),
        }, [])
        shorts = ['ff01'] if len(w) > 3 and w[3] == 'ff01only' else ['ff01', 'ff02']
        for short in shorts:
            d.AddObject(service + '/' + CHARS[short], CHAR, {
                'UUID': dbus.String(uuid16(short)),
                'Service': dbus.ObjectPath(service),
                'Value': dbus.Array([], signature='y'),
                'Notifying': dbus.Boolean(False),
                'Flags': dbus.Array(['write', 'write-without-response', 'notify'], signature='s'),
            }, [
                ('StartNotify', '', '', START_NOTIFY),
                ('StopNotify', '', '', ''),
                ('WriteValue', 'aya{sv}', '', ''),
                ('ReadValue', 'a{sv}', 'ay', 'ret = dbus.Array([], signature="y")'),
            ])
        return 'ok ' + path
    if w[0] == 'advert':
        mock(path).UpdateProperties(DEVICE, {
            'RSSI': dbus.Int16(int(w[2])),
            'UUIDs': dbus.Array([w[3]], signature='s'),
        })
        return 'ok'
    if w[0] == 'notify':
        value = dbus.Array([dbus.Byte(b) for b in bytes.fromhex(w[3])], signature='y')
        mock(path + '/service000a/' + CHARS[w[2]]).UpdateProperties(CHAR, {'Value': value})
        return 'ok'
    if w[0] == 'adapter':
        if w[1] == 'off':
            root.RemoveAdapter('hci0')
        else:
            add_adapter(root, mock)
        return 'ok'
    if w[0] == 'discovery':
        a = mock(ADAPTER_PATH)
        on = int(bool(dbus.Interface(a.proxy_object, dbus.PROPERTIES_IFACE).Get(ADAPTER, 'Discovering')))
        return 'ok %d %d %d' % (on, len(a.GetMethodCalls('StartDiscovery')),
                                len(a.GetMethodCalls('StopDiscovery')))
    if w[0] == 'drop':
        mock(path).UpdateProperties(DEVICE, {'Connected': dbus.Boolean(False),
                                             'ServicesResolved': dbus.Boolean(False)})
        return 'ok'
    if w[0] == 'fail':
        what = w[2]
        if what == 'connect':
            mock(path).AddMethod(DEVICE, 'Connect', '', '', FAIL)
        elif what == 'resolve':
            mock(path).AddMethod(DEVICE, 'Connect', '', '', CONNECT_UNRESOLVED)
        elif what in ('notify', 'write'):
            method, sig = ('StartNotify', '') if what == 'notify' else ('WriteValue', 'aya{sv}')
            for short in CHARS:
                try:
                    mock(path + '/service000a/' + CHARS[short]).AddMethod(CHAR, method, sig, '', FAIL)
                except dbus.exceptions.DBusException:
                    pass
        return 'ok'
    if w[0] == 'calls':
        return 'ok %d' % len(mock(path).GetMethodCalls(w[2]))
    if w[0] == 'writes':
        calls = mock(path + '/service000a/' + CHARS['ff01']).GetMethodCalls('WriteValue')
        out = []
        for _, args in calls:
            out.append('%s:%s' % (str(args[1].get('type', '')), bytes(args[0]).hex()))
        return 'ok ' + ' '.join(out)
    return 'err unknown command'


if __name__ == '__main__':
    main()
