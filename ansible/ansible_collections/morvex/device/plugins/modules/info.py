# -*- coding: utf-8 -*-
# No interpreter line: Ansible runs modules with the managed host's Python (ansible_python_interpreter).
# What the managed host knows of its Morvex devices: serial ports, versions, the load history.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: info
short_description: Serial ports, firmware versions and load history of Morvex devices
version_added: "1.0.15"
description:
  - Asks morvex-cli on the managed host for its serial ports (with their stable
    C(/dev/serial/by-id) names), the firmware version of each given port and address, and
    the host's load history inventory (per device and part, the last image loaded).
  - Returns them as C(morvex_ports), C(morvex_versions) and C(morvex_inventory); register
    the task's result to use them. It sets no facts and never changes anything.
  - Earlier releases also set them as host facts; a playbook that read them as variables
    registers the task's result instead (then reads C(report.morvex_versions) for a
    result registered as C(report)), or sets them with M(ansible.builtin.set_fact).
  - A device that does not answer is reported with its C(result) and cause C(code) and a
    warning; the task does not fail for it.
options:
  ports:
    description:
      - Serial ports whose devices are asked their version.
    type: list
    elements: str
    default: []
  addresses:
    description:
      - IPv4 addresses whose devices are asked their version.
    type: list
    elements: str
    default: []
  list_ports:
    description:
      - List the host's serial ports.
    type: bool
    default: true
  inventory:
    description:
      - Read the host's load history inventory.
    type: bool
    default: true
  history:
    description:
      - The load history's file; by default morvex-cli's own.
    type: path
  cli:
    description:
      - The morvex-cli to run, a path or a name looked up in C(PATH).
    type: str
    default: morvex-cli
requirements:
  - morvex-cli on the managed host
extends_documentation_fragment:
  - morvex.device.attributes
author:
  - Morvex developers
'''

EXAMPLES = r'''
- name: Versions of the line's devices
  morvex.device.info:
    ports: [/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0]
    addresses: [192.0.2.10]
  register: report

- name: Show them
  ansible.builtin.debug:
    msg: "{{ report.morvex_versions | map(attribute='version') }}"
'''

RETURN = r'''
morvex_ports:
  description: The host's serial ports.
  returned: when list_ports
  type: list
  elements: dict
  contains:
    name:
      description: The port's name (C(ttyUSB0)).
      type: str
    description:
      description: What the system says the port is.
      type: str
    by_id:
      description: Its stable names under C(/dev/serial/by-id).
      type: list
      elements: str
morvex_versions:
  description: One entry per given port and address.
  returned: always
  type: list
  elements: dict
  contains:
    device:
      description: The port or address as given.
      type: str
    result:
      description: success, or the result of a query that failed (failure, unconfirmed).
      type: str
    version:
      description: The version's numbers, C(A.B.C).
      type: str
      sample: 1.4.7
    text:
      description: The version as the device reports it.
      type: str
      sample: "MCU: V1.04.07"
    numbers:
      description: The version's numbers.
      type: list
      elements: int
    code:
      description: The cause code when the device did not answer.
      type: str
    cause:
      description: The cause, for people.
      type: str
morvex_inventory:
  description: Per device and part, the last image loaded successfully and any later
    attempt that did not succeed (morvex-cli inventory's fields).
  returned: when inventory
  type: list
  elements: dict
'''

import json

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.morvex.device.plugins.module_utils.morvex_cli import (
    StreamError, find_cli, read_events, read_version)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            ports=dict(type='list', elements='str', default=[]),
            addresses=dict(type='list', elements='str', default=[]),
            list_ports=dict(type='bool', default=True),
            inventory=dict(type='bool', default=True),
            history=dict(type='path'),
            cli=dict(type='str', default='morvex-cli'),
        ),
        supports_check_mode=True,
    )
    p = module.params
    cli = find_cli(module, p['cli'])
    found = {}

    if p['list_ports']:
        rc, stdout, stderr = module.run_command([cli, 'ports', '--json'], check_rc=False)
        try:
            events = read_events(stdout)
        except StreamError as e:
            module.fail_json(msg='morvex-cli ports: %s' % e, rc=rc, stderr=stderr)
        if rc != 0:
            module.fail_json(msg='morvex-cli ports ended with exit status %d' % rc, rc=rc, stderr=stderr)
        found['morvex_ports'] = [dict((k, e.get(k)) for k in ('name', 'description', 'by_id'))
                                 for e in events if e['event'] == 'port']

    versions = []
    for option, devices in (('--port', p['ports']), ('--ip', p['addresses'])):
        for device in devices:
            rc, stdout, stderr = module.run_command([cli, 'version', option, device, '--json'], check_rc=False)
            entry = read_version(stdout, rc, device)
            if entry['result'] != 'success':
                module.warn('%s gave no version: %s (%s)' % (device, entry['code'], entry['cause']))
            versions.append(entry)
    found['morvex_versions'] = versions

    if p['inventory']:
        cmd = [cli, 'inventory', '--json']
        if p['history']:
            cmd.extend(['--history', p['history']])
        rc, stdout, stderr = module.run_command(cmd, check_rc=False)
        if rc != 0:
            module.fail_json(msg='morvex-cli inventory ended with exit status %d: %s' % (rc, stderr.strip()),
                             rc=rc, stderr=stderr)
        try:
            found['morvex_inventory'] = [json.loads(line) for line in stdout.splitlines() if line.strip()]
        except ValueError as e:
            module.fail_json(msg='morvex-cli inventory: its output is not JSON lines: %s' % e)

    module.exit_json(changed=False, **found)


if __name__ == '__main__':
    main()
