#!/usr/bin/python3
# Serves net.hadess.SwitcherooControl on the bus in DBUS_SYSTEM_BUS_ADDRESS
# with python-dbusmock, its GPUs property set from argv[1] (JSON: a list of
# {"Name","Environment","Default","Discrete"}); prints "ready", then runs
# until its standard input closes.
import json
import subprocess
import sys

import dbus
import dbusmock

gpus = json.loads(sys.argv[1])
server = dbusmock.DBusTestCase.spawn_server(
    'net.hadess.SwitcherooControl', '/net/hadess/SwitcherooControl', 'net.hadess.SwitcherooControl',
    system_bus=True, stdout=subprocess.DEVNULL)
bus = dbus.SystemBus()
mock = dbus.Interface(bus.get_object('net.hadess.SwitcherooControl', '/net/hadess/SwitcherooControl'),
                      dbusmock.MOCK_IFACE)
value = dbus.Array([dbus.Dictionary({
    'Name': dbus.String(g['Name'], variant_level=1),
    'Environment': dbus.Array(g['Environment'], signature='s', variant_level=1),
    'Default': dbus.Boolean(g['Default'], variant_level=1),
    'Discrete': dbus.Boolean(g['Discrete'], variant_level=1),
}, signature='sv') for g in gpus], signature='a{sv}')
mock.AddProperty('net.hadess.SwitcherooControl', 'GPUs', value)
print('ready', flush=True)
sys.stdin.read()
server.terminate()
server.wait()
