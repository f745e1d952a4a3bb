#!/usr/bin/python3
'''The tray host's side of the session bus: finds the icons registered with
the StatusNotifierWatcher, reads an icon's menu through com.canonical.dbusmenu
and clicks its entries, as a panel does.

  tray_host.py items                 one registered item a line
  tray_host.py menu [<item>]         the menu, one entry a line:
                                     <depth> <label> enabled=<0|1> [submenu]
  tray_host.py click <label> [<item>]  an Event "clicked" on the entry so labelled

<item> defaults to the only registered one. Exit code 1 on failure, with a
reason on stderr.
'''

import sys
import time

import dbus

WATCHER = 'org.kde.StatusNotifierWatcher'
ITEM_IFACE = 'org.kde.StatusNotifierItem'
MENU_IFACE = 'com.canonical.dbusmenu'


def die(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def items(bus):
    watcher = bus.get_object(WATCHER, '/StatusNotifierWatcher')
    return [str(i) for i in watcher.Get(WATCHER, 'RegisteredStatusNotifierItems',
                                        dbus_interface=dbus.PROPERTIES_IFACE)]


def menu_of(bus, item):
    if item is None:
        found = items(bus)
        if len(found) != 1:
            die(f'expected one registered item, found {found}')
        item = found[0]
    service, path = item.split('/', 1)
    obj = bus.get_object(service, '/' + path)
    menu_path = obj.Get(ITEM_IFACE, 'Menu', dbus_interface=dbus.PROPERTIES_IFACE)
    return dbus.Interface(bus.get_object(service, menu_path), MENU_IFACE)


def entries(menu):
    # Properties left out of a layout have dbusmenu's defaults: enabled, visible.
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature='s'))
    out = []

    def walk(node, depth):
        for child in node[2]:
            ident, props, _ = child
            if props.get('type', 'standard') == 'separator' or not props.get('visible', True):
                continue
            out.append((depth, int(ident), str(props.get('label', '')), bool(props.get('enabled', True)),
                        props.get('children-display', '') == 'submenu'))
            walk(child, depth + 1)

    walk(root, 0)
    return out


def main(argv):
    if len(argv) < 2:
        die(__doc__)
    bus = dbus.SessionBus()
    if argv[1] == 'items':
        for i in items(bus):
            print(i)
        return
    if argv[1] == 'menu':
        menu = menu_of(bus, argv[2] if len(argv) > 2 else None)
        for depth, _, label, enabled, sub in entries(menu):
            print(f'{depth} {label} enabled={int(enabled)}' + (' submenu' if sub else ''))
        return
    if argv[1] == 'click' and len(argv) > 2:
        menu = menu_of(bus, argv[3] if len(argv) > 3 else None)
        ids = [e[1] for e in entries(menu) if e[2] == argv[2]]
        if len(ids) != 1:
            die(f'no single entry labelled {argv[2]!r}')
        menu.Event(ids[0], 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
        return
    die(__doc__)


if __name__ == '__main__':
    main(sys.argv)
