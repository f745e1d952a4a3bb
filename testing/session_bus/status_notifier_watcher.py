'''A StatusNotifierWatcher on the session bus, as a desktop's panel runs one:
tray icons register with it and a tray host reads them from it.

  /usr/bin/python3 -m dbusmock --session --template status_notifier_watcher.py

Registrations are kept by the caller's unique name, as a real watcher does
(an item that registers only its object path is found by who sent it), and
dropped again when their owner leaves the bus.
'''

import dbus
import dbus.service

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def _items(mock):
    return mock.props[MAIN_IFACE]['RegisteredStatusNotifierItems']


def _set_items(mock, items):
    mock.props[MAIN_IFACE]['RegisteredStatusNotifierItems'] = dbus.Array(items, signature='s')


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
    })

    # dbusmock's own methods do not see the sender; these two need it.
    def register_item(self, service, sender=None):
        item = sender + service if service.startswith('/') else service + '/StatusNotifierItem'
        self.log(f'RegisterStatusNotifierItem {service} from {sender} as {item}')
        if item not in _items(self):
            _set_items(self, list(_items(self)) + [item])
        self.EmitSignal(MAIN_IFACE, 'StatusNotifierItemRegistered', 's', [item])

    def register_host(self, service, sender=None):
        self.log(f'RegisterStatusNotifierHost {service} from {sender}')
        self.EmitSignal(MAIN_IFACE, 'StatusNotifierHostRegistered', '', [])

    for name, fn in (('RegisterStatusNotifierItem', register_item), ('RegisterStatusNotifierHost', register_host)):
        method = dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='', sender_keyword='sender')(fn)
        method.__name__ = name
        mock.methods.setdefault(MAIN_IFACE, {})[name] = ('s', '', '', method)

    def owner_changed(name, old, new):
        if not old or new:
            return
        kept = [i for i in _items(mock) if not i.startswith(old + '/') and i.split('/', 1)[0] != name]
        for gone in set(_items(mock)) - set(kept):
            mock.log(f'unregistered {gone}')
            mock.EmitSignal(MAIN_IFACE, 'StatusNotifierItemUnregistered', 's', [gone])
        _set_items(mock, kept)

    mock.connection.add_signal_receiver(owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                        'org.freedesktop.DBus', '/org/freedesktop/DBus')
