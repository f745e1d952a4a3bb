#!/usr/bin/python3
'''What a desktop session would start at login, without starting it: the
XDG autostart entries in effect ($XDG_CONFIG_HOME/autostart, then each
$XDG_CONFIG_DIRS/autostart; the first file of a name wins), minus hidden
ones, ones whose TryExec is missing and ones shown only in other desktops.
One line per program: its name, then each argument, tab-separated, with
Exec unquoted as the Desktop Entry rules say. The same reading as
`dex --autostart --dry-run`, for machines without dex.

  autostart_runner.py [<desktop name for OnlyShowIn/NotShowIn>]

Exit code 1, with a reason on stderr, for an entry in effect that cannot be
read or whose Exec cannot be parsed.
'''

import os
import shutil
import sys


def die(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def folders():
    home = os.environ.get('XDG_CONFIG_HOME') or os.path.expanduser('~/.config')
    dirs = os.environ.get('XDG_CONFIG_DIRS') or '/etc/xdg'
    return [os.path.join(d, 'autostart') for d in [home] + [d for d in dirs.split(':') if d]]


def unescape_string(value):
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == '\\' and i + 1 < len(value):
            out.append({'s': ' ', 'n': '\n', 't': '\t', 'r': '\r', '\\': '\\'}.get(value[i + 1], '\\' + value[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def split_exec(value):
    args, cur, quoted, have, i = [], [], False, False, 0
    while i < len(value):
        c = value[i]
        if quoted:
            if c == '\\' and i + 1 < len(value) and value[i + 1] in '"`$\\':
                cur.append(value[i + 1])
                i += 1
            elif c == '"':
                quoted = False
            else:
                cur.append(c)
        elif c == '"':
            quoted, have = True, True
        elif c == ' ':
            if cur or have:
                args.append(''.join(cur))
            cur, have = [], False
        else:
            cur.append(c)
        i += 1
    if quoted:
        raise ValueError('an unclosed quote')
    if cur or have:
        args.append(''.join(cur))
    # Field codes stand for files and links given at launch: none at login.
    kept = []
    for a in args:
        if len(a) == 2 and a[0] == '%' and a[1] != '%':
            continue
        kept.append(a.replace('%%', '%'))
    return kept


def read_entry(path):
    try:
        with open(path, encoding='utf-8') as f:
            lines = f.read().splitlines()
    except OSError as e:
        die(f'{path}: {e.strerror}')
    keys, group = {}, None
    for line in lines:
        if line.startswith('['):
            group = line.strip()
            continue
        if group != '[Desktop Entry]' or '=' not in line or line.startswith('#'):
            continue
        k, v = line.split('=', 1)
        keys.setdefault(k.strip(), unescape_string(v.strip()))
    return keys


def main(argv):
    desktop = argv[1] if len(argv) > 1 else os.environ.get('XDG_CURRENT_DESKTOP', '')
    seen = set()
    for folder in folders():
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            if not name.endswith('.desktop') or name in seen:
                continue
            seen.add(name)
            keys = read_entry(os.path.join(folder, name))
            if keys.get('Hidden') == 'true' or keys.get('Type', 'Application') != 'Application':
                continue
            only = [d for d in keys.get('OnlyShowIn', '').split(';') if d]
            never = [d for d in keys.get('NotShowIn', '').split(';') if d]
            if (only and desktop not in only) or desktop in never:
                continue
            if 'TryExec' in keys and not shutil.which(keys['TryExec']):
                continue
            try:
                command = split_exec(keys.get('Exec', ''))
            except ValueError as e:
                die(f'{name}: Exec: {e}')
            if not command:
                die(f'{name}: no Exec')
            print('\t'.join(command))


if __name__ == '__main__':
    main(sys.argv)
