# The reading of morvex-cli's JSON lines, over outputs recorded from the real morvex-cli
# against simulated devices (tests/unit/fixtures, made by record.sh there).
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

import pytest

from ansible_collections.morvex.device.plugins.module_utils.morvex_cli import (
    read_upgrade, read_version)

FIXTURES = os.path.join(os.path.dirname(__file__), '..', '..', 'fixtures')


def recorded(name):
    with open(os.path.join(FIXTURES, name + '.jsonl')) as f:
        stdout = f.read()
    with open(os.path.join(FIXTURES, name + '.rc')) as f:
        rc = int(f.read())
    return stdout, rc


def devices_of(name):
    stdout = recorded(name)[0]
    start = json.loads(stdout.splitlines()[0])
    return start['devices']


# name, check mode, changed, failed, device results in the order given, what msg must hold
CASES = [
    ('success', False, True, False, ['success'], []),
    ('skipped_current', False, False, False, ['skipped', 'skipped'], []),
    ('dry_run', True, True, False, ['would_load', 'would_load'], []),
    ('one_failing_of_three', False, True, True, ['success', 'failure', 'success'],
     ['1 of 3 devices', '{1}: FPGA_1_V2.bin failure', 'code refused']),
    ('refused', False, False, True, ['failure', 'failure'],
     ['exit status 2', '{0}: MCU_MAIN_V1.0.0.bin failure (refused before sending), code downgrade',
      '{1}: MCU_MAIN_V1.0.0.bin failure (refused before sending), code downgrade']),
    ('usage', False, False, True, [None, None], ['refused the run', 'no such file: nothere/FPGA_1_V2.bin']),
    ('interrupted', False, False, True, ['interrupted', 'interrupted'],
     ['2 of 2 devices', '{0}: FPGA_1_V3.bin interrupted, code stopped', '{1}: FPGA_1_V3.bin interrupted']),
    ('truncated', False, False, True, [None, None],
     ['ended before the run did', 'exit status -9', '{0}: FPGA_1_V3.bin', '{1}: FPGA_1_V3.bin']),
]


@pytest.mark.parametrize('name,check_mode,changed,failed,results,msg_parts', CASES, ids=[c[0] for c in CASES])
def test_recorded_runs(name, check_mode, changed, failed, results, msg_parts):
    stdout, rc = recorded(name)
    out = read_upgrade(stdout, rc, check_mode=check_mode)
    names = devices_of(name) if name != 'usage' else ['/dev/pts/x', '/dev/pts/y']
    assert out['changed'] is changed
    assert out['failed'] is failed
    assert out['rc'] == rc
    if name != 'usage':
        assert [d['device'] for d in out['devices']] == names
        assert [d['result'] for d in out['devices']] == results
    for part in msg_parts:
        assert part.format(*names) in out['msg']
    if not failed:
        assert out['msg'] == ''


def test_a_failing_device_keeps_its_image_and_cause():
    stdout, rc = recorded('one_failing_of_three')
    out = read_upgrade(stdout, rc)
    bad = out['devices'][1]
    assert bad['images'] == [{'file': 'FPGA_1_V2.bin', 'result': 'failure', 'reason': None, 'code': 'refused',
                              'cause': 'the device refused block 3 of 5', 'refused': False}]
    assert out['summary'] == {'devices': 3, 'success': 2, 'failure': 1, 'unconfirmed': 0, 'interrupted': 0,
                              'skipped': 0, 'would_load': 0}
    # The healthy devices are not named as failing.
    for good in (out['devices'][0]['device'], out['devices'][2]['device']):
        assert good not in out['msg']


def test_skipped_and_dry_run_images():
    out = read_upgrade(*recorded('skipped_current'))
    assert [i['reason'] for d in out['devices'] for i in d['images']] == ['current', 'current']
    # A dry run read as a real run: the images were not loaded, so nothing changed.
    stdout, rc = recorded('dry_run')
    assert read_upgrade(stdout, rc, check_mode=False)['changed'] is False
    out = read_upgrade(stdout, rc, check_mode=True)
    first = out['devices'][0]
    assert first['version_before'] == 'V1.02.03'
    assert sorted((i['file'], i['result'], i['reason']) for i in first['images']) == [
        ('FPGA_1_V2.bin', 'skipped', 'current'), ('FPGA_1_V3.bin', 'would_load', None)]
    assert out['summary']['would_load'] == 2 and out['summary']['skipped'] == 2


def test_a_stream_cut_anywhere_is_never_a_success():
    # Wherever the output stops (after any line, or inside one), the run is not reported
    # as a success; only the whole stream is.
    for name in ('success', 'one_failing_of_three', 'skipped_current'):
        stdout, rc = recorded(name)
        assert read_upgrade(stdout, rc)['failed'] is (name == 'one_failing_of_three')
        for cut in range(1, len(stdout) - 1):
            if stdout[cut - 1] == '\n' and name == 'one_failing_of_three':
                continue  # whole lines without the summary: checked below
            out = read_upgrade(stdout[:cut], rc)
            assert out['failed'], (name, cut)
        lines = stdout.splitlines(True)
        for n in range(1, len(lines)):
            out = read_upgrade(''.join(lines[:n]), rc)
            assert out['failed'], (name, n)
            assert 'ended before the run did' in out['msg'] or 'no start' in out['msg']


def test_exit_status_and_output_that_disagree():
    stdout = recorded('success')[0]
    out = read_upgrade(stdout, 3, stderr='first\ncause: something\n')
    assert out['failed'] and 'exit status 3' in out['msg'] and 'cause: something' in out['msg']
    out = read_upgrade('', 1, stderr='morvex-cli: cannot start\n')
    assert out['failed'] and 'no start' in out['msg'] and 'cannot start' in out['msg']
    out = read_upgrade('not json\n' + stdout, 0)
    assert out['failed'] and 'line 1' in out['msg']
    newer = stdout.replace('"schema":1', '"schema":2', 1)
    out = read_upgrade(newer, 0)
    assert out['failed'] and 'schema 2' in out['msg']


def test_a_result_the_reader_does_not_know_fails():
    stdout, rc = recorded('success')
    out = read_upgrade(stdout.replace('"result":"success"', '"result":"half_loaded"'), rc)
    assert out['failed'] and 'half_loaded' in out['msg']


@pytest.mark.parametrize('stdout,rc,expected', [
    ('{"event":"start","schema":1,"command":"version","devices":["/dev/pts/3"]}\n'
     '{"event":"version","text":"MCU: V1.02.03","device":"/dev/pts/3","numbers":[1,2,3]}\n'
     '{"event":"done","result":"success","device":"/dev/pts/3"}\n', 0,
     {'result': 'success', 'version': '1.2.3', 'text': 'MCU: V1.02.03', 'numbers': [1, 2, 3], 'code': None}),
    ('{"event":"start","schema":1,"command":"version","devices":["/dev/pts/3"]}\n'
     '{"event":"error","text":"open serial error","cause":"/dev/pts/3: not found","device":"/dev/pts/3",'
     '"code":"not_found"}\n{"event":"done","result":"failure","device":"/dev/pts/3"}\n', 1,
     {'result': 'failure', 'version': None, 'code': 'not_found', 'cause': '/dev/pts/3: not found'}),
    ('{"event":"start","schema":1,"command":"version","devices":["/dev/pts/3"]}\n{"event":"vers', -9,
     {'result': 'failure', 'version': None}),
], ids=['answer', 'not_found', 'cut'])
def test_version_answers(stdout, rc, expected):
    entry = read_version(stdout, rc, '/dev/pts/3')
    assert entry['device'] == '/dev/pts/3'
    for key, value in expected.items():
        assert entry[key] == value, key
