#!/usr/bin/python3
"""Prepares the virtual environments ansible-test's sanity tests run in, without a network.

ansible-test (2.14) runs each sanity test in a virtual environment of its own under
~/.ansible/test/venv, named after a hash of the pip commands it would install it with,
and fills a new one with pip from the internet. Here each is made beforehand at the path
ansible-test looks for, with access to the system's packages (Debian's pylint,
pycodestyle, yamllint, voluptuous, Jinja2, PyYAML), and marked as complete, so
ansible-test takes it as it is and installs nothing.

    offline_venvs.py TEST...     (sanity test names, e.g. pep8 validate-modules import)

Run it with the Python that runs ansible-test (/usr/bin/python3), under the same HOME.
"""
import json
import os
import subprocess
import sys

from ansible_test._internal.commands.sanity import hash_pip_commands
from ansible_test._internal.host_configs import NativePythonConfig
from ansible_test._internal.python_requirements import PipInstall, collect_requirements


def prepare(name, python):
    # The import test asks for its own environments: "import.module" and "import.plugin",
    # minimized; the others by their test's name.
    minimize = name.startswith('import.')
    commands = collect_requirements(python=python, controller=True, virtualenv=False, command=None,
                                    ansible=False, cryptography=False, coverage=False, minimize=minimize,
                                    sanity=name)
    label = 'sanity.%s' % name if commands else 'sanity'
    path = os.path.join(os.path.expanduser('~/.ansible/test/venv'), label, python.version,
                        hash_pip_commands(commands))
    if os.path.exists(os.path.join(path, 'marker.txt')):
        return path
    subprocess.run([python.path, '-m', 'venv', '--without-pip', '--system-site-packages', path], check=True)
    with open(os.path.join(path, 'meta.install.json'), 'w') as f:
        json.dump([command.serialize() for command in commands], f, indent=4)
    # Whether PyYAML has libyaml, as ansible-test records it for environments with PyYAML.
    wants_yaml = any(isinstance(c, PipInstall) and c.has_package('pyyaml') for c in commands)
    yaml = None
    if wants_yaml:
        probe = subprocess.run([os.path.join(path, 'bin', 'python'), '-c',
                                'import yaml; print(yaml.__with_libyaml__)'],
                               stdout=subprocess.PIPE, universal_newlines=True, check=True)
        yaml = probe.stdout.strip() == 'True'
    with open(os.path.join(path, 'meta.yaml.json'), 'w') as f:
        json.dump(yaml, f)
    open(os.path.join(path, 'marker.txt'), 'w').close()
    return path


def main():
    python = NativePythonConfig(version='%d.%d' % sys.version_info[:2], path=sys.executable)
    for name in sys.argv[1:]:
        prepare(name, python)
    return 0


if __name__ == '__main__':
    sys.exit(main())
