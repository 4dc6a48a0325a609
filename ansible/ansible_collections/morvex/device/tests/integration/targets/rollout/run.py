"""The collection against simulated sites: three site hosts (ansible_connection=local),
each with its own morvex-devsim --count 2 on pseudo-terminals; site2's second device
refuses its blocks. What each device received is read from the simulators' frame logs.

    run.py MORVEX_CLI MORVEX_DEVSIM

runme.sh runs it with the morvex-cli and morvex-devsim found in PATH, as
`ansible-test integration` does.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The folder above ansible_collections, which in the sources also holds the examples:
# ansible-test names it (it runs a copy of this folder elsewhere); else 7 levels up.
COLLECTIONS = os.path.abspath(os.environ.get('ANSIBLE_COLLECTIONS_PATH', '').split(os.pathsep)[0]
                              or os.path.join(HERE, *(['..'] * 7)))
EXAMPLE = os.path.join(COLLECTIONS, 'examples', 'rolling-upgrade.yml')
SITES = ('site1', 'site2', 'site3')
FAULTY = ('site2', 2)   # the site and its device that refuses every block
FRAME = re.compile(r'device (\d+) serial rx ((?:[0-9A-Fa-f]{2} ?)+)')

failures = []


def check(condition, what, detail=''):
    print(('ok    ' if condition else 'FAIL  ') + what + ('' if condition or not detail else '\n' + detail), flush=True)
    if not condition:
        failures.append(what)


class Site:
    def __init__(self, name, devsim, work):
        self.name = name
        self.log = os.path.join(work, name + '.frames')
        self.history = os.path.join(work, name + '.sqlite')
        args = [devsim, '--count', '2', '--frame-log']
        if name == FAULTY[0]:
            args += ['--fault', '%d@block:status=2' % FAULTY[1]]
        self.out = open(os.path.join(work, name + '.out'), 'w+')
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=open(self.log, 'a'))
        self.ports = []
        deadline = time.monotonic() + 10
        while len(self.ports) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
            self.out.seek(0)
            self.ports = re.findall(r'^serial \d+: (\S+)$', self.out.read(), re.M)
        if len(self.ports) < 2:
            raise SystemExit('%s: morvex-devsim printed no pseudo-terminals' % name)
        self.mark()

    def mark(self):
        self.offset = os.path.getsize(self.log)

    def frames(self):
        """Frames each device received since the last mark: {device number: [bytes]}."""
        with open(self.log) as f:
            f.seek(self.offset)
            text = f.read()
        seen = {1: [], 2: []}
        for device, hexes in FRAME.findall(text):
            seen[int(device)].append(bytes.fromhex(hexes.replace(' ', '')))
        return seen

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def version_request(frame):
    # A version request: a command frame (a block frame starts 0xFE 0xEF) whose command
    # bytes are 0x01 0x13, or 0x01 0x03 on older devices. Block 1 of an image whose data
    # starts with 0x03 or 0x13 has the same bytes there.
    return frame[:2] != b'\xfe\xef' and frame[3:5] in (b'\x01\x13', b'\x01\x03')


def others(frames):
    return [f for f in frames if not version_request(f)]


def module_python():
    # The Python that runs ansible-playbook, which has Ansible's own modules.
    with open(shutil.which('ansible-playbook')) as f:
        line = f.readline()
    return line[2:].split()[0] if line.startswith('#!') and 'env' not in line else sys.executable


def run_module(name, args, work, env):
    """Runs the collection's module `name` alone with `args`: its process and its JSON ({} when none)."""
    path = os.path.join(work, name + '-args.json')
    with open(path, 'w') as f:
        json.dump(args, f)
    module = os.path.join(COLLECTIONS, 'ansible_collections', 'morvex', 'device', 'plugins', 'modules', name + '.py')
    proc = subprocess.run([module_python(), module, path],
                          env=dict(env, PYTHONPATH=COLLECTIONS), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=60, check=False)
    try:
        return proc, json.loads(proc.stdout)
    except ValueError:
        return proc, {}


def main():
    cli, devsim = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.path.isfile(EXAMPLE):
        raise SystemExit('the example playbook is not beside the collection: %s' % EXAMPLE)
    work = tempfile.mkdtemp(prefix='morvex-ansible-')
    sites = []
    try:
        sites = [Site(name, devsim, work) for name in SITES]
        run_all(cli, work, sites)
    finally:
        for site in sites:
            site.stop()
        if failures:
            print('kept for a look: ' + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print('%d failed' % len(failures) if failures else 'all passed')
    return 1 if failures else 0


def run_all(cli, work, sites):
    results = os.path.join(work, 'results')
    os.mkdir(results)
    for name, size in (('FPGA_1_V2.bin', 5000), ('FPGA_1_V3.bin', 4000)):
        with open(os.path.join(work, name), 'wb') as f:
            f.write(os.urandom(size))
    inventory = os.path.join(work, 'inventory.ini')
    with open(inventory, 'w') as f:
        f.write('[sites]\n')
        for site in sites:
            # Unit ids: the FPGA reports no version, so a rerun skips it on the history only
            # for units named by the operator.
            units = dict((port, '%s-unit%d' % (site.name, n)) for n, port in enumerate(site.ports, start=1))
            f.write("%s device_ports='%s' device_units='%s' device_history=%s\n"
                    % (site.name, json.dumps(site.ports), json.dumps(units), site.history))
        f.write('\n[sites:vars]\nansible_connection=local\nansible_python_interpreter={{ ansible_playbook_python }}\n')
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS, ANSIBLE_HOME=os.path.join(work, 'ansible'),
               ANSIBLE_LOCAL_TEMP=os.path.join(work, 'ansible', 'tmp'),
               ANSIBLE_REMOTE_TEMP=os.path.join(work, 'ansible', 'remote'),
               ANSIBLE_NOCOLOR='1', ANSIBLE_RETRY_FILES_ENABLED='0', ANSIBLE_FORCE_COLOR='0',
               ANSIBLE_DEPRECATION_WARNINGS='0')
    env.pop('ANSIBLE_CONFIG', None)

    def playbook(step, image, *args, playbook=os.path.join(HERE, 'rollout.yml'), callback='default'):
        for site in sites:
            site.mark()
        extra = {'firmware_images': [os.path.join(work, image)], 'morvex_cli': cli, 'results': results,
                 'step': step}
        cmd = ['ansible-playbook', '-i', inventory, playbook, '-e', json.dumps(extra)] + list(args)
        proc = subprocess.run(cmd, env=dict(env, ANSIBLE_STDOUT_CALLBACK=callback), cwd=work,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                              timeout=120, check=False)
        with open(os.path.join(work, step + '.log'), 'w') as f:
            f.write(proc.stdout)
        return proc

    def result(site, step):
        path = os.path.join(results, '%s-%s.json' % (site.name, step))
        return json.load(open(path)) if os.path.exists(path) else None

    site1, site2, site3 = sites

    # 0. The module alone, in check mode, with a share password: morvex-cli gets it in a
    # private file that is gone afterwards, never as an argument, and the module's output
    # does not carry it.
    spy = os.path.join(work, 'spy')
    with open(os.path.join(work, 'spy-cli'), 'w') as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.argv"\nprev=\nfor a; do\n'
                '  [ "$prev" = --share-password-file ] && stat -c %%a "$a" > "%s.mode" && cat "$a" > "%s.secret"\n'
                '  prev=$a\ndone\nexec "%s" "$@"\n' % (spy, spy, spy, cli))
    os.chmod(os.path.join(work, 'spy-cli'), 0o755)
    args = {'ANSIBLE_MODULE_ARGS': {'images': [os.path.join(work, 'FPGA_1_V2.bin')], 'ports': site1.ports[:1],
                                    'history': site1.history, 'share_password': 'pa55 w0rd',
                                    'cli': os.path.join(work, 'spy-cli'), '_ansible_check_mode': True,
                                    '_ansible_tmpdir': work}}
    site1.mark()
    proc, out = run_module('upgrade', args, work, env)
    argv = open(spy + '.argv').read().split('\n') if os.path.exists(spy + '.argv') else []
    check(out.get('changed') is True and [d['result'] for d in out.get('devices', [])] == ['would_load'],
          'module alone, check mode: would load, changed', proc.stdout[-2000:])
    check('--dry-run' in argv and '--if-changed' in argv and '--json' in argv, 'check mode runs --dry-run')
    check(open(spy + '.secret').read() == 'pa55 w0rd\n' if os.path.exists(spy + '.secret') else False,
          'the password reached morvex-cli through its file')
    check(open(spy + '.mode').read().strip() == '600' if os.path.exists(spy + '.mode') else False,
          'the password file is private (0600)')
    secret_file = argv[argv.index('--share-password-file') + 1] if '--share-password-file' in argv else ''
    check(secret_file and not os.path.exists(secret_file), 'the password file is removed afterwards')
    check('pa55' not in ' '.join(argv) and 'pa55' not in proc.stdout, 'the password is in no argument and no output')
    check(all(not others(frames) for frames in site1.frames().values()), 'check mode sent version requests only')

    # The info module alone: its findings are return values, not host facts.
    args = {'ANSIBLE_MODULE_ARGS': {'ports': site1.ports[:1], 'list_ports': False, 'history': site1.history,
                                    'cli': cli, '_ansible_tmpdir': work}}
    proc, out = run_module('info', args, work, env)
    check('ansible_facts' not in out and [(v['device'], v['version']) for v in out.get('morvex_versions', [])]
          == [(site1.ports[0], '1.2.3')] and isinstance(out.get('morvex_inventory'), list),
          'info module alone: versions and inventory as return values, no facts', proc.stdout[-2000:])

    # 1. The rollout: site1 is loaded, site2 fails at its faulty device, site3 is not reached.
    proc = playbook('first', 'FPGA_1_V2.bin')
    check(proc.returncode == 2, 'first run: ansible-playbook reports failed hosts (status %d)' % proc.returncode)
    r1, r2 = result(site1, 'first'), result(site2, 'first')
    check(r1 is not None and r1['changed'] and not r1.get('failed') and
          [d['result'] for d in r1['devices']] == ['success', 'success'], 'first run: site1 loaded, changed')
    for n in (1, 2):
        check(len(others(site1.frames()[n])) > 5, 'first run: site1 device %d received the blocks' % n)
    check(r2 is not None and r2.get('failed') and r2['rc'] == 1, 'first run: site2 failed')
    if r2:
        bad = site2.ports[FAULTY[1] - 1]
        check([(d['device'], d['result']) for d in r2['devices']] == [(site2.ports[0], 'success'), (bad, 'failure')],
              'first run: site2 device 1 loaded, device 2 failed')
        check(r2['devices'][1]['images'][0]['code'] == 'refused', 'first run: the failure\'s cause code is refused')
        check(re.search('%s: [^;]*FPGA_1_V2.bin failure, code refused' % bad, r2['msg']) is not None
              and site2.ports[0] + ':' not in r2['msg'],
              'first run: msg names the faulty device, its image and its code: %s' % r2['msg'])
    check(result(site3, 'first') is None, 'first run: the play stopped before site3')
    check(site3.frames() == {1: [], 2: []}, 'first run: site3 received no frame at all')

    # 2. The rollout goes on at site3 once site2 is put aside.
    proc = playbook('rest', 'FPGA_1_V2.bin', '--limit', 'site3')
    r3 = result(site3, 'rest')
    check(proc.returncode == 0 and r3 and r3['changed'], 'site3 alone: loaded, changed')

    # 3. Again over the healthy sites: everything is in place (the sites' histories).
    proc = playbook('again', 'FPGA_1_V2.bin', '--limit', 'site1,site3')
    check(proc.returncode == 0, 'second run over the healthy sites: success (status %d)' % proc.returncode)
    for site in (site1, site3):
        r = result(site, 'again')
        check(r is not None and r['changed'] is False and
              [i['reason'] for d in r.get('devices', []) for i in d['images']] == ['current', 'current'],
              'second run: %s changed false, every image current' % site.name)
        check(all(not others(frames) for frames in site.frames().values()),
              'second run: %s received no block, no preparation' % site.name)

    # 4. Check mode with a newer image: it would load; the devices see version requests only.
    proc = playbook('check', 'FPGA_1_V3.bin', '--limit', 'site1,site3', '--check')
    check(proc.returncode == 0, 'check mode: success (status %d)' % proc.returncode)
    for site in (site1, site3):
        r = result(site, 'check')
        check(r is not None and r['changed'] is True and
              [d['result'] for d in r.get('devices', [])] == ['would_load', 'would_load'],
              'check mode: %s changed true, both devices would load' % site.name)
        frames = site.frames()
        check(all(frames[n] and not others(frames[n]) for n in (1, 2)),
              'check mode: %s devices received version requests only' % site.name)

    # 5. The example playbook, as the README runs it: preview, rollout, versions.
    proc = playbook('example', 'FPGA_1_V3.bin', '--limit', 'site1,site3', playbook=EXAMPLE)
    check(proc.returncode == 0, 'example playbook: success (status %d)' % proc.returncode)
    plays = re.findall(r'^PLAY \[(.*)\]', proc.stdout, re.M)
    # Two sites: the canary batch, then the next one.
    check([p.split(',')[0] for p in plays] == ['Preview', 'Roll out', 'Roll out', 'Report the versions'],
          'example playbook: preview, the rollout in two batches, the report: %s' % plays)
    for site in (site1, site3):
        recap = re.search(r'^%s\s*: ok=(\d+)\s+changed=(\d+)\s+unreachable=0\s+failed=0' % site.name,
                          proc.stdout, re.M)
        # The preview (would load) and the rollout are both changed.
        check(recap is not None and int(recap.group(2)) == 2, 'example: %s ok, two changed tasks' % site.name)
        frames = site.frames()
        check(all(len(others(frames[n])) > 4 for n in (1, 2)), 'example: %s devices received the blocks' % site.name)
        shown = re.search(r'"msg": \[(.*?)\n    \]', proc.stdout[proc.stdout.index('TASK [Show them]'):]
                          .split('ok: [%s]' % site.name, 1)[-1], re.S) if 'TASK [Show them]' in proc.stdout else None
        pairs = re.findall(r'"([^"]+)",\s*"([^"]+)"', shown.group(1)) if shown else []
        check(pairs == [(p, '1.2.3') for p in site.ports], 'example report: %s shows each port\'s version: %s'
              % (site.name, pairs))


if __name__ == '__main__':
    sys.exit(main())
