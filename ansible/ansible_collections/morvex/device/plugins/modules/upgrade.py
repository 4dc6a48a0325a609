# -*- coding: utf-8 -*-
# No interpreter line: Ansible runs modules with the managed host's Python (ansible_python_interpreter).
# Loads firmware into Morvex devices wired to the managed host, through morvex-cli.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: upgrade
short_description: Load firmware images into Morvex devices with morvex-cli
version_added: "1.0.15"
description:
  - Runs C(morvex-cli upgrade --json) on the managed host against the devices wired to it
    (serial ports) or reachable from it (IPv4 addresses, or every device that answers the
    network search), and reports per device and image what happened.
  - Idempotent by default (I(if_changed)); an image the device already has is skipped,
    and the task reports C(changed=false) when nothing was loaded. Every device is asked
    for its version first; a device that is gone or does not answer fails, it is never
    skipped.
  - Parts that report no version (the FPGA, EDID, ...) are skipped only on the host's load
    history, and only for a unit named by I(unit) whose history row was made while it
    reported the version it reports now. Idempotent reruns of such parts need unit ids;
    without one, those images are loaded again.
  - Results and cause codes come from morvex-cli's JSON contract (schema 1), never from
    its texts.
  - The task fails when any device ended in C(failure), C(unconfirmed) or C(interrupted),
    when morvex-cli refused the run before sending (exit status 2), and when its output
    ended before the run did. C(msg) names each failing device, its image and the cause code.
options:
  images:
    description:
      - Image files on the managed host, loaded in this order. The file name says which
        part of the device each is for (C(FPGA_1_V2.bin), C(MCU_MAIN_V1.4.7.bin), ...).
      - Exactly one of I(images) and I(bundle) is required.
    type: list
    elements: path
  bundle:
    description:
      - A release bundle (C(.mvx)) on the managed host, loaded in its manifest's order.
    type: path
  trust_keys:
    description:
      - Public keys (PEM) a signed bundle is checked against, besides the host's installed ones.
    type: list
    elements: path
  allow_unsigned:
    description:
      - Take an unsigned bundle although trusted keys are installed.
    type: bool
    default: false
  ports:
    description:
      - Serial ports of devices, as listed names (C(ttyUSB0)) or paths
        (C(/dev/serial/by-id/...)). One device each.
    type: list
    elements: str
    default: []
  addresses:
    description:
      - IPv4 addresses of devices on the network. One device each.
    type: list
    elements: str
    default: []
  discover:
    description:
      - Also every device that answers the network search (a UDP broadcast from the
        managed host).
    type: bool
    default: false
  jobs:
    description:
      - At most this many devices at once; all at once when not given.
    type: int
  if_changed:
    description:
      - Skip an image the device already has. Set to C(false) to load every image again
        (a forced reinstall).
    type: bool
    default: true
  no_downgrade:
    description:
      - Refuse an image older than the device's firmware (nothing is sent to that device).
    type: bool
    default: false
  unit:
    description:
      - The unit's own id (its serial number or label, printable text of at most 64
        characters) recorded with every load and needed to skip a part that reports no
        version.
      - A string for the only device of the task, or a mapping from device (a port as given
        in I(ports), or an address) to its unit id.
      - Two devices given the same id are refused before anything is sent.
    type: raw
  expect_version:
    description:
      - The main microcontroller's version expected after the load, C(A.B.C). By default
        the version in the image's file name.
    type: str
  history:
    description:
      - The load history's file on the managed host. By default morvex-cli's own
        (C($MORVEX_HISTORY), else C(~/.local/share/morvex/history.sqlite)).
      - With I(if_changed), parts that report no version (the FPGA, for instance) are
        skipped when this history says the same image was loaded last into the same
        I(unit), while it reported the version it reports now.
    type: path
  record_dir:
    description:
      - A folder on the managed host for session recordings, one file per device and image.
    type: path
  share_user:
    description:
      - The account on the devices' share for network loads (default the saved one, or C(root)).
    type: str
  share_password:
    description:
      - The share account's password. It reaches morvex-cli through a private temporary
        file (mode 0600, removed afterwards), never on its command line.
    type: str
  cli:
    description:
      - The morvex-cli to run, a path or a name looked up in C(PATH).
    type: str
    default: morvex-cli
notes:
  - Check mode runs C(morvex-cli upgrade --dry-run), which makes every check of a real run
    and sends the devices version requests only; C(changed) is true when any image would load.
  - Needs morvex-cli 1.0.15 or later on the managed host.
requirements:
  - morvex-cli on the managed host
extends_documentation_fragment:
  - morvex.device.attributes
author:
  - Morvex developers
'''

EXAMPLES = r'''
- name: Load the FPGA and the main microcontroller on the line's two adapters
  morvex.device.upgrade:
    images:
      - /srv/firmware/FPGA_1_V2.bin
      - /srv/firmware/MCU_MAIN_V1.4.7.bin
    ports:
      - /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
      - /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_D4E5F6-if00-port0

- name: A signed release to the control room's devices, two at a time
  morvex.device.upgrade:
    bundle: /srv/firmware/release-2.3.0.mvx
    addresses: [192.0.2.10, 192.0.2.11, 192.0.2.12]
    jobs: 2
    no_downgrade: true
    share_password: "{{ vault_device_share_password }}"

- name: The station's units by serial number, so that a rerun skips what each unit has
  morvex.device.upgrade:
    images: [/srv/firmware/FPGA_1_V2.bin]
    ports: [ttyUSB0, ttyUSB1]
    unit:
      ttyUSB0: SN-20931
      ttyUSB1: SN-20932

- name: Load again even where the image is in place
  morvex.device.upgrade:
    images: [/srv/firmware/FPGA_1_V2.bin]
    ports: [ttyUSB0]
    if_changed: false
'''

RETURN = r'''
rc:
  description: morvex-cli's exit status (0 success, 1 failure, 2 refused before sending,
    3 unconfirmed, 130 or 143 interrupted).
  returned: always
  type: int
  sample: 0
summary:
  description: How many devices took part, and how many images ended in each result.
  returned: always
  type: dict
  sample: {"devices": 2, "success": 2, "failure": 0, "unconfirmed": 0, "interrupted": 0,
           "skipped": 0, "would_load": 0}
devices:
  description: One entry per device, in the order given.
  returned: always
  type: list
  elements: dict
  contains:
    device:
      description: The port as given, or the address.
      type: str
      sample: /dev/ttyUSB0
    result:
      description: The device's one result as morvex-cli works it out (its device_done
        event), the first of failure, interrupted, unconfirmed, success, would_load and
        skipped that any of its images ended in.
      type: str
      sample: success
    version_before:
      description: The version the device reported before the load, where its part reports one.
      type: str
      sample: V1.04.06
    version_after:
      description: The version read back after the load.
      type: str
      sample: V1.04.07
    images:
      description: Each image's end on this device.
      type: list
      elements: dict
      contains:
        file:
          description: The image's path as given; for an image from a bundle, its name in the bundle.
          type: str
        result:
          description: success, failure, unconfirmed, interrupted, skipped or would_load.
          type: str
        reason:
          description: Why an image was skipped (current, after_failure, stopped).
          type: str
        code:
          description: The cause code of a result other than success (no_reply, refused, ...).
          type: str
        cause:
          description: The cause, for people.
          type: str
        refused:
          description: Whether the image was refused before anything was sent.
          type: bool
cmd:
  description: The command that was run.
  returned: always
  type: list
  elements: str
stderr:
  description: morvex-cli's standard error.
  returned: always
  type: str
'''

import os
import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.morvex.device.plugins.module_utils.morvex_cli import (
    SecretFile, StreamError, find_cli, read_events, read_upgrade)


def recording_file(device, image):
    # morvex-cli's own name for a session in a recording folder.
    name = device[5:] if device.startswith('/dev/') else device
    name = re.sub(r'[^\w.-]', '-', name).replace('_', '-')
    base = os.path.basename(image)
    base = base[:base.rfind('.')] if '.' in base else base
    return '%s-1-%s.jsonl' % (name, base)


def bundle_images(module, cli, bundle):
    # The images a bundle holds, by name, from its manifest; none when it cannot be read
    # (the upgrade itself then says why).
    rc, stdout, stderr = module.run_command([cli, 'bundle', 'show', bundle, '--json'], check_rc=False)
    try:
        events = read_events(stdout)
    except StreamError:
        return []
    for event in events:
        if event['event'] == 'bundle':
            return [image.get('file', '') for image in event.get('images') or []]
    return []


def build_command(module, cli, password_file):
    p = module.params
    cmd = [cli, 'upgrade']
    cmd.extend(p['images'] or [p['bundle']])
    for port in p['ports']:
        cmd.extend(['--port', port])
    for address in p['addresses']:
        cmd.extend(['--ip', address])
    if p['discover']:
        cmd.append('--discover')
    if p['jobs'] is not None:
        cmd.extend(['--jobs', str(p['jobs'])])
    if p['if_changed']:
        cmd.append('--if-changed')
    if p['no_downgrade']:
        cmd.append('--no-downgrade')
    unit = p['unit']
    if isinstance(unit, dict):
        for device, unit_id in unit.items():
            cmd.extend(['--unit', '%s=%s' % (device, unit_id)])
    elif unit is not None and unit != '':
        cmd.extend(['--unit', str(unit)])
    if p['expect_version']:
        cmd.extend(['--expect-version', p['expect_version']])
    if p['history']:
        cmd.extend(['--history', p['history']])
    for key in p['trust_keys'] or []:
        cmd.extend(['--trust-key', key])
    if p['allow_unsigned']:
        cmd.append('--allow-unsigned')
    if p['record_dir']:
        folder = p['record_dir']
        if not os.path.isdir(folder):
            os.makedirs(folder, 0o700)
        devices = p['ports'] + p['addresses']
        # One device and one image make one recording, which morvex-cli writes to a file.
        images = p['images'] or bundle_images(module, cli, p['bundle'])
        if len(devices) == 1 and not p['discover'] and len(images) == 1:
            folder = os.path.join(folder, recording_file(devices[0], images[0]))
        cmd.extend(['--record', folder])
    if p['share_user']:
        cmd.extend(['--share-user', p['share_user']])
    if password_file:
        cmd.extend(['--share-password-file', password_file])
    if module.check_mode:
        cmd.append('--dry-run')
    cmd.append('--json')
    return cmd


def main():
    module = AnsibleModule(
        argument_spec=dict(
            images=dict(type='list', elements='path'),
            bundle=dict(type='path'),
            trust_keys=dict(type='list', elements='path', no_log=False),
            allow_unsigned=dict(type='bool', default=False),
            ports=dict(type='list', elements='str', default=[]),
            addresses=dict(type='list', elements='str', default=[]),
            discover=dict(type='bool', default=False),
            jobs=dict(type='int'),
            if_changed=dict(type='bool', default=True),
            no_downgrade=dict(type='bool', default=False),
            unit=dict(type='raw'),
            expect_version=dict(type='str'),
            history=dict(type='path'),
            record_dir=dict(type='path'),
            share_user=dict(type='str'),
            share_password=dict(type='str', no_log=True),
            cli=dict(type='str', default='morvex-cli'),
        ),
        mutually_exclusive=[('images', 'bundle')],
        required_one_of=[('images', 'bundle')],
        supports_check_mode=True,
    )
    p = module.params
    if not (p['ports'] or p['addresses'] or p['discover']):
        module.fail_json(msg='no device: give ports, addresses or discover')
    if p['images'] is not None and not p['images']:
        module.fail_json(msg='images is empty')
    if p['jobs'] is not None and p['jobs'] < 1:
        module.fail_json(msg='jobs must be at least 1')
    if isinstance(p['unit'], dict):
        bad = [k for k, v in p['unit'].items() if not isinstance(v, (str, int))]
        if bad:
            module.fail_json(msg='unit: the id of %s is not a string' % ', '.join(str(k) for k in bad))
    elif p['unit'] is not None and not isinstance(p['unit'], (str, int)):
        module.fail_json(msg='unit is a string (one device) or a mapping from device to unit id')

    cli = find_cli(module, p['cli'])
    with SecretFile(p['share_password'], module.tmpdir) as password_file:
        cmd = build_command(module, cli, password_file)
        rc, stdout, stderr = module.run_command(cmd, check_rc=False)
    result = read_upgrade(stdout, rc, check_mode=module.check_mode, stderr=stderr)
    result['cmd'] = cmd
    result['stderr'] = stderr
    if result.pop('failed'):
        module.fail_json(**result)
    result.pop('msg', None)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
