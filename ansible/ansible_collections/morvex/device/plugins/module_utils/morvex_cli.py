# -*- coding: utf-8 -*-
# Running morvex-cli on the managed host and reading its JSON lines.
#
# morvex-cli --json writes one JSON object a line on standard output. The first line of a
# run is "start" (with the stream's "schema"); every image ends with its own "done"; a run
# of several devices or images ends with "summary". Results and cause codes are read from
# the fields "result", "reason" and "code" only: the texts beside them are for people and
# may change.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import tempfile

SCHEMA = 1

# Results that leave the device needing attention, and the exit statuses morvex-cli uses.
FAILED_RESULTS = ('failure', 'unconfirmed', 'interrupted')
KNOWN_RESULTS = ('success', 'skipped', 'would_load') + FAILED_RESULTS
# Results that mean the image went into the device (unconfirmed: every block was taken,
# only the confirmation is missing), or would in a dry run.
LOADED_RESULTS = ('success', 'unconfirmed')
EXIT_REFUSED = 2
SUMMARY_KEYS = ('devices', 'success', 'failure', 'unconfirmed', 'interrupted', 'skipped', 'would_load')


class StreamError(Exception):
    """The output is not a stream of morvex-cli JSON lines."""


def parse_lines(text):
    """The events of a JSON lines stream, and whether its last line was cut short.

    A line that is not a JSON object fails, except the last one when the text does not end
    with a line break: that is a stream cut in the middle of a line.
    """
    events = []
    cut = False
    lines = text.split('\n')
    for number, line in enumerate(lines, start=1):
        if not line.strip():
            continue
        try:
            event = json.loads(line)
        except ValueError:
            if number == len(lines):
                cut = True
                break
            raise StreamError('line %d of morvex-cli\'s output is not JSON: %s' % (number, line[:200]))
        if not isinstance(event, dict) or 'event' not in event:
            raise StreamError('line %d of morvex-cli\'s output is not an event: %s' % (number, line[:200]))
        events.append(event)
    return events, cut


def _describe(device, image):
    text = '%s: %s %s' % (device, image['file'], image['result'])
    if image.get('refused'):
        text += ' (refused before sending)'
    if image.get('code'):
        text += ', code %s' % image['code']
    if image.get('cause'):
        text += ': %s' % image['cause']
    return text


def read_upgrade(stdout, rc, check_mode=False, stderr=''):
    """What an upgrade run did, from morvex-cli's standard output and exit status.

    Returns a dict with changed, failed, msg, rc, summary and devices (each with device,
    result, version_before, version_after and images: file, result, reason, code, cause,
    refused).
    """
    out = {'changed': False, 'failed': False, 'msg': '', 'rc': rc, 'summary': {}, 'devices': []}
    last_error = _last_line(stderr)
    try:
        events, cut = parse_lines(stdout)
    except StreamError as e:
        out.update(failed=True, msg='%s (exit status %s)' % (e, rc))
        return out

    usage = [e for e in events if e['event'] == 'usage']
    if usage:
        out.update(failed=True, msg='morvex-cli refused the run before sending anything (exit status %s): %s'
                   % (rc, usage[0].get('text', '')))
        return out
    if not events or events[0]['event'] != 'start':
        out.update(failed=True, msg='morvex-cli wrote no start of a run (exit status %s)%s'
                   % (rc, ': ' + last_error if last_error else ''))
        return out
    start = events[0]
    if start.get('schema') != SCHEMA:
        out.update(failed=True, msg='morvex-cli writes JSON schema %s; this collection reads schema %d'
                   % (start.get('schema'), SCHEMA))
        return out

    devices = {}
    order = []

    def device_entry(name):
        if name not in devices:
            devices[name] = {'device': name, 'result': None, 'version_before': None, 'version_after': None,
                             'images': []}
            order.append(name)
        return devices[name]

    for name in start.get('devices') or []:
        device_entry(name)
    begun = []      # (device, file) of every image that began
    ended = set()
    summary = None
    for event in events[1:]:
        kind = event['event']
        if kind == 'device' and event.get('address'):
            device_entry(event['address'])
        elif kind == 'image' and 'device' in event:
            device_entry(event['device'])
            begun.append((event['device'], event.get('file')))
        elif kind == 'done' and 'device' in event and 'file' in event:
            entry = device_entry(event['device'])
            entry['images'].append({
                'file': event['file'],
                'result': event.get('result'),
                'reason': event.get('reason'),
                'code': event.get('code'),
                'cause': event.get('cause'),
                'refused': bool(event.get('refused', False)),
            })
            ended.add((event['device'], event['file']))
            if event.get('version_before') and not entry['version_before']:
                entry['version_before'] = event['version_before']
            if event.get('version_after'):
                entry['version_after'] = event['version_after']
        elif kind == 'device_done' and 'device' in event:
            # The device's one result, as morvex-cli works it out.
            device_entry(event['device'])['result'] = event.get('result')
        elif kind == 'summary':
            summary = dict((k, event.get(k, 0)) for k in SUMMARY_KEYS)

    for name in order:
        # A run of one image on one device ends with that image's done: its result is the device's.
        if devices[name]['result'] is None and len(devices[name]['images']) == 1:
            devices[name]['result'] = devices[name]['images'][0]['result']
    out['devices'] = [devices[name] for name in order]
    images = [(d['device'], i) for d in out['devices'] for i in d['images']]
    if summary is None:
        summary = dict((k, 0) for k in SUMMARY_KEYS)
        summary['devices'] = len(order)
        for unused_device, image in images:
            if image['result'] in summary:
                summary[image['result']] += 1
    out['summary'] = summary

    loaded = LOADED_RESULTS + (('would_load',) if check_mode else ())
    out['changed'] = any(image['result'] in loaded for unused_device, image in images)

    # A whole stream ends with "summary", or, for one device and one image, with that
    # image's "done". Anything short of that was cut off: the program was killed, or its
    # output was lost.
    single = len(start.get('devices') or []) == 1 and len(start.get('files') or []) == 1 and len(order) == 1
    open_images = [key for key in begun if key not in ended]
    whole = not cut and (summary_seen(events) or (single and bool(images) and not open_images))
    if not whole:
        missing = ', '.join('%s: %s' % key for key in open_images) or 'the run\'s summary'
        out.update(failed=True, msg='morvex-cli\'s output ended before the run did (exit status %s); no end for %s%s'
                   % (rc, missing, '; ' + last_error if last_error else ''))
        return out

    failing = [(d, i) for d, i in images if i['result'] in FAILED_RESULTS or i['result'] not in KNOWN_RESULTS]
    if rc == EXIT_REFUSED and failing:
        refused = [(d, i) for d, i in failing if i['refused']] or failing
        out.update(failed=True, msg='morvex-cli refused the run before sending (exit status 2): '
                   + '; '.join(_describe(d, i) for d, i in refused))
    elif failing:
        names = []
        for d, unused_image in failing:
            if d not in names:
                names.append(d)
        out.update(failed=True, msg='%d of %d devices did not upgrade: %s'
                   % (len(names), len(order), '; '.join(_describe(d, i) for d, i in failing)))
    elif rc != 0:
        out.update(failed=True, msg='morvex-cli ended with exit status %s%s'
                   % (rc, ': ' + last_error if last_error else ''))
    return out


def summary_seen(events):
    return bool(events) and events[-1]['event'] == 'summary'


def _last_line(text):
    lines = [line for line in (text or '').splitlines() if line.strip()]
    return lines[-1].strip() if lines else ''


def read_events(stdout):
    """The events of a command other than an upgrade (version, ports); StreamError if the
    output is not JSON lines or was cut."""
    events, cut = parse_lines(stdout)
    if cut:
        raise StreamError('morvex-cli\'s output ended in the middle of a line')
    return events


def read_version(stdout, rc, device):
    """The version of one device from `morvex-cli version --json`."""
    entry = {'device': device, 'result': None, 'version': None, 'text': None, 'numbers': None,
             'code': None, 'cause': None}
    try:
        events = read_events(stdout)
    except StreamError as e:
        entry.update(result='failure', cause=str(e))
        return entry
    for event in events:
        kind = event['event']
        if kind == 'version':
            numbers = event.get('numbers') or []
            entry.update(text=event.get('text'), numbers=numbers,
                         version='.'.join(str(n) for n in numbers) or None)
        elif kind == 'error':
            entry.update(code=event.get('code'), cause=event.get('cause'))
        elif kind == 'usage':
            entry.update(result='failure', code=event.get('code') or 'usage', cause=event.get('text'))
        elif kind == 'done':
            entry['result'] = event.get('result')
    if entry['result'] is None:
        entry.update(result='failure', cause=entry['cause'] or 'morvex-cli wrote no end (exit status %s)' % rc)
    return entry


def find_cli(module, cli):
    """The morvex-cli to run: the `cli` option as a path, or a name looked up in PATH."""
    if cli and os.path.sep in cli:
        if not (os.path.isfile(cli) and os.access(cli, os.X_OK)):
            module.fail_json(msg='morvex-cli not found or not executable: %s' % cli)
        return cli
    return module.get_bin_path(cli or 'morvex-cli', required=True)


class SecretFile(object):
    """A private temporary file (mode 0600) holding a secret on its first line, removed on
    exit. The secret goes to morvex-cli through this file, never through its arguments."""

    def __init__(self, secret, directory=None):
        self.secret = secret
        self.directory = directory
        self.path = None

    def __enter__(self):
        if self.secret is None:
            return None
        fd, self.path = tempfile.mkstemp(prefix='morvex-share-', dir=self.directory)
        try:
            os.fchmod(fd, 0o600)
            os.write(fd, (self.secret + '\n').encode('utf-8'))
        finally:
            os.close(fd)
        return self.path

    def __exit__(self, *exc):
        if self.path:
            try:
                os.unlink(self.path)
            except OSError:
                pass
        return False
