#!/usr/bin/python3
"""morvex-cli's JSON lines against the schemas in docs/schema.

  json_lines.py check SCHEMA_DIR LOG_DIR   every line the CLI tests kept (tests/cli/clitest.cpp)
  json_lines.py cases SCHEMA_DIR           lines with a deliberate fault are refused

A line is checked against the schema of its command (history, inventory, or the event
stream) and for its key order: the schema's x-key-order first (for an event: after
"event", then "device" and "file"), the other keys in alphabetical order ("t_ms" last).
"""

import json
import os
import sys
import tempfile

from jsonschema import Draft202012Validator, FormatChecker


def load_validators(schema_dir):
    validators = {}
    for kind in ('events', 'history', 'inventory'):
        with open(os.path.join(schema_dir, 'morvex-cli-%s.schema.json' % kind)) as f:
            schema = json.load(f)
        Draft202012Validator.check_schema(schema)
        validators[kind] = Draft202012Validator(schema, format_checker=FormatChecker())
    return validators


def kind_of(args, obj):
    """The schema of a line: a row of history or inventory (the command, first), or an event."""
    if args and args[0] in ('history', 'inventory') and 'event' not in obj:
        return args[0]
    return 'events'


def expected_order(kind, obj, schema):
    if kind == 'events':
        event = obj.get('event')
        first = schema.get('$defs', {}).get(event, {}).get('x-key-order', [])
        head = ['event'] + first + ['device', 'file']
        tail = ['t_ms']
    else:
        head = schema['x-key-order']
        tail = []
    keys = [k for k in head if k in obj]
    keys += sorted(k for k in obj if k not in keys and k not in tail)
    return keys + [k for k in tail if k in obj]


def pairs_once(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise ValueError('the key %s twice' % key)
        seen.add(key)
    return dict(pairs)


def faults(line, args, validators):
    """What is wrong with one printed line (an empty list: nothing)."""
    try:
        obj = json.loads(line, object_pairs_hook=pairs_once)
    except ValueError as e:
        return ['not one JSON object: %s' % e]
    if not isinstance(obj, dict):
        return ['not a JSON object']
    kind = kind_of(args, obj)
    validator = validators[kind]
    found = ['%s: %s' % ('/'.join(str(p) for p in e.absolute_path) or '(line)', e.message)
             for e in sorted(validator.iter_errors(obj), key=str)]
    order = expected_order(kind, obj, validator.schema)
    if list(obj) != order:
        found.append('key order %s, documented %s' % (','.join(obj), ','.join(order)))
    return found


def check(schema_dir, log_dir):
    validators = load_validators(schema_dir)
    lines = 0
    bad = 0
    seen = {}
    for name in sorted(os.listdir(log_dir)) if os.path.isdir(log_dir) else []:
        if not name.endswith('.jsonl'):
            continue
        with open(os.path.join(log_dir, name), encoding='utf-8') as f:
            for record in f:
                r = json.loads(record)
                lines += 1
                problems = faults(r['line'], r['args'], validators)
                if not problems:
                    obj = json.loads(r['line'])
                    key = obj['event'] if kind_of(r['args'], obj) == 'events' else r['args'][0]
                    seen[key] = seen.get(key, 0) + 1
                if problems:
                    bad += 1
                    if bad <= 20:
                        print('%s: morvex-cli %s\n  %s\n  %s' % (name, ' '.join(r['args']), r['line'],
                                                                 '\n  '.join(problems)))
    print('%d lines, %d against the schema; seen: %s' % (
        lines, bad, ', '.join('%s %d' % (k, n) for k, n in sorted(seen.items()))))
    if lines == 0:
        print('no JSON lines in %s: run the CLI tests first (they keep them there)' % log_dir)
        return 1
    return 1 if bad else 0


START = ('{"event":"start","schema":1,"tool":"morvex-cli","version":"1.0.15","command":"upgrade",'
         '"devices":["/dev/ttyUSB0"],"files":["FPGA_1_V2.bin"],"jobs":0,"t_ms":5}')
DONE = ('{"event":"done","result":"failure","device":"/dev/ttyUSB0","file":"FPGA_1_V2.bin","cause":"no reply",'
        '"code":"no_reply","elapsed_ms":12,"part":"FPGA","t_ms":29}')
FROM_BUNDLE = ('{"event":"image","device":"/dev/ttyUSB0","file":"FPGA_1_V2.bin","bundle":"r.mvx","count":1,'
               '"index":1,"link":"serial","part":"FPGA","size":3000,"t_ms":17}')
HISTORY = ('{"id":1,"run_id":"r","started":"2024-05-01T10:00:00.000Z","ended":null,"host":"h","user":"u",'
           '"tool":"morvex-cli","tool_version":"1.0.15","front_end":"cli","device":"/dev/ttyUSB0","link":"serial",'
           '"frame_size":18,"part":"FPGA","file":"FPGA_1_V2.bin","size":3000,"sha256":null,"release":null,'
           '"version_before":null,"version_after":null,"result":"did not finish","cause_code":null,"cause":null,'
           '"blocks_sent":0,"duration_ms":null,"recording":null,"unit":null,"unit_kind":null,'
           '"device_version":null}')
INVENTORY = ('{"device":"/dev/ttyUSB0","part":"FPGA","file":"FPGA_1_V2.bin","sha256":null,"version":null,'
             '"loaded":"2024-05-01T10:00:00.000Z","later_result":null,"later_file":null,"later_started":null,'
             '"unit":null}')

# (what is wrong, command, line); None: a line that is right.
CASES = [
    (None, 'upgrade', START),
    (None, 'upgrade', DONE),
    (None, 'upgrade', FROM_BUNDLE),
    (None, 'history', HISTORY),
    (None, 'inventory', INVENTORY),
    (None, 'upgrade', '{"event":"usage","text":"BOGUS_1.bin names no part","code":"image_problem","t_ms":1}'),
    ('a field of the wrong type', 'upgrade', DONE.replace('"elapsed_ms":12', '"elapsed_ms":"12"')),
    ('a field no document names', 'upgrade', DONE.replace('"part":"FPGA"', '"part":"FPGA","partt":"FPGA"')),
    ('an unknown cause code', 'upgrade', DONE.replace('"no_reply"', '"no_answer"')),
    ('an unknown result', 'upgrade', DONE.replace('"failure"', '"failed"')),
    ('an unknown event', 'upgrade', '{"event":"progres","value":1,"t_ms":2}'),
    ('no t_ms', 'upgrade', DONE.replace(',"t_ms":29', '')),
    ('a usage line without its code', 'upgrade', '{"event":"usage","text":"give the devices","t_ms":1}'),
    ('another schema number', 'upgrade', START.replace('"schema":1', '"schema":2')),
    ('t_ms not last', 'upgrade', '{"event":"warning","t_ms":1,"text":"unsigned"}'),
    ('event not first', 'upgrade', '{"code":"bundle_invalid","event":"error","text":"refused","cause":"c","t_ms":3}'),
    ('a key twice', 'upgrade', DONE.replace('"part":"FPGA"', '"part":"FPGA","part":"EDID"')),
    ('not JSON', 'upgrade', DONE[:-1]),
    ('a history row with a column missing', 'history', HISTORY.replace(',"recording":null', '')),
    ('a history row out of column order', 'history', HISTORY.replace('"id":1,"run_id":"r"', '"run_id":"r","id":1')),
    (None, 'history', '{"event":"usage","text":"give one of --json and --csv","code":"usage","t_ms":15}'),
    ('an event where an inventory row belongs', 'inventory', DONE.replace('"event":"done",', '')),
]


def cases(schema_dir):
    validators = load_validators(schema_dir)
    wrong = 0
    for fault, command, line in CASES:
        problems = faults(line, [command, '--json'], validators)
        if bool(problems) != bool(fault):
            wrong += 1
            print('%s: %s\n  %s\n  %s' % (command, fault or 'a right line', line,
                                          '\n  '.join(problems) or 'accepted'))
    # The log check itself: one wrong line among right ones fails it, and so does a log
    # with no lines at all.
    with tempfile.TemporaryDirectory() as folder:
        if check(schema_dir, folder) != 1:
            wrong += 1
            print('an empty log passed')
        with open(os.path.join(folder, 'test.jsonl'), 'w') as f:
            for _, command, line in CASES[:2] + CASES[6:7]:
                f.write(json.dumps({'args': [command, '--json'], 'line': line}) + '\n')
        if check(schema_dir, folder) != 1:
            wrong += 1
            print('a log with a wrong line passed')
    print('%d of %d cases judged wrongly' % (wrong, len(CASES) + 2))
    return 1 if wrong else 0


if __name__ == '__main__':
    if len(sys.argv) == 4 and sys.argv[1] == 'check':
        sys.exit(check(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == 'cases':
        sys.exit(cases(sys.argv[2]))
    sys.exit(__doc__)
