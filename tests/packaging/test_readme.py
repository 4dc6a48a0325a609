#!/usr/bin/env python3
"""Runs every command the README shows, against simulated devices.

    test_readme.py SOURCE_DIR BUILD_DIR

The README's indented blocks are taken in order. The simulator recipes run as written,
with /tmp/ replaced by a private folder and build/ meaning the build folder. The examples
that name real equipment run with those names standing for simulated devices: serial
ports (ttyUSB0, ttyUSB1, a /dev/serial/by-id name) for pseudo-terminals of a simulator
started for the block, the documentation addresses 192.0.2.10 and 192.0.2.11 for
simulated network devices with a share, given those addresses on the loopback interface
of a network namespace this test makes (nothing leaves it). Images the examples name are
made in the private folder with random bytes; a main microcontroller image's version is
the one the simulated device reports. A block's commands must all succeed, except a
command marked "# exit status N", which must end with N.

Not run here: scripts/run.sh and scripts/test.sh (the window, and the suite that runs
this test), and the Ansible example, which the Ansible tests run as docs/ansible.md shows it
(test_ansible_checks through ansible-test integration; test_ansible in the sanitizer build).
"""
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

SERIAL_NAMES = ["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "ttyUSB0", "ttyUSB1"]
ADDRESSES = ["192.0.2.10", "192.0.2.11"]
NOT_RUN = ("scripts/run.sh", "scripts/test.sh", "ansible-playbook")
BLOCK_LIMIT_S = 240


def skip_or_fail(reason):
    """A provision the test command makes (root, a namespace) is missing."""
    if os.environ.get("CI"):
        print(f"FAIL: {reason}", file=sys.stderr)
        sys.exit(1)
    log = os.environ.get("MORVEX_SKIP_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(f"MORVEX-SKIP: test_readme: {reason}\n")
    print(f"skipped: {reason}")
    sys.exit(77)


def blocks(readme):
    """The indented blocks, each a list of (line number, text), continuations kept."""
    out, current = [], []
    for number, line in enumerate(open(readme, encoding="utf-8"), 1):
        if line.startswith("    ") and line.strip():
            current.append((number, line[4:].rstrip("\n")))
        elif line.strip() == "" and current:
            continue
        else:
            if current:
                out.append(current)
            current = []
    if current:
        out.append(current)
    return out


def wait_for(path, pattern, count, what, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(path):
            found = re.findall(pattern, open(path, encoding="utf-8").read(), re.M)
            if len(found) >= count:
                return found
        time.sleep(0.1)
    raise SystemExit(f"FAIL: {what} did not start within {limit} s ({path}: "
                     f"{open(path, encoding='utf-8').read() if os.path.exists(path) else 'nothing'})")


class Devices:
    """Simulated devices standing for the names a block uses."""

    def __init__(self, build, work):
        self.devsim = os.path.join(build, "tools/devsim/morvex-devsim")
        self.work = work
        self.procs = []

    def serial(self, count, version):
        out = os.path.join(self.work, f"serial-{len(self.procs)}.txt")
        self.procs.append(subprocess.Popen([self.devsim, "--count", str(count), "--firmware-version", version],
                                           stdout=open(out, "w"), stderr=subprocess.DEVNULL))
        return wait_for(out, r"^serial(?: \d+)?: (\S+)", count, "the serial simulator")

    def network(self, address, version):
        out = os.path.join(self.work, f"net-{address}.txt")
        self.procs.append(subprocess.Popen([self.devsim, "--no-serial", "--tcp", address, "--smbd",
                                            "--firmware-version", version],
                                           stdout=open(out, "w"), stderr=subprocess.STDOUT))
        wait_for(out, r"^smbd", 1, f"the simulated share at {address}")

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        self.procs = []


def script_of(block, work, build, names):
    """The block as a bash script: /tmp and build/ mapped, equipment names replaced,
    each command checked for its status."""
    lines, held = [], ""
    for _, text in block:
        held += text
        if held.endswith("\\"):
            held = held[:-1] + " "
            continue
        lines.append(held)
        held = ""
    body = ["set -uo pipefail", f"cd {work}", 'fail() { echo "FAIL: $1" >&2; exit 1; }',
            "trap 'kill $(jobs -p) 2>/dev/null' EXIT",
            f'export PATH={build}/cli:$PATH']
    depth = 0
    for line in lines:
        line = line.replace("/tmp/", work + "/").replace("build/", build + "/")
        for name, stand_in in names.items():
            line = line.replace(name, stand_in)
        expect = re.search(r"#\s*exit status (\d+)", line)
        command = re.sub(r"\s+#.*$", "", line).strip()
        if not command:
            continue
        # A quoted script (unshare ... bash -c '...') runs as a whole: a morvex-cli command
        # in it that fails ends it with status 7, which is checked after its last line.
        toggles = command.count("'") % 2 == 1
        quoted = command.replace("'", "'\\''")
        if depth == 0 and not toggles and not command.endswith("&") and not command.startswith(("until ", "kill ")):
            want = expect.group(1) if expect else "0"
            body.append(f"{command}\n"
                        f"s=$?; [ $s = {want} ] || fail 'exit status '$s' (expected {want}): {quoted}'")
        elif depth == 1 and not toggles and "morvex-cli " in command:
            body.append(f"{command} || {{ kill $(jobs -p) 2>/dev/null; wait; exit 7; }}")
        else:
            body.append(command)
        if toggles:
            depth ^= 1
            if depth == 0:
                body.append("[ $? != 7 ] || fail 'a command inside the quoted script failed'")
    body.append("wait 2>/dev/null; exit 0")
    return "\n".join(body) + "\n"


def images_for(script, work):
    """Random images under every image name the block's commands give."""
    for name in set(re.findall(r"\b((?:MCU_MAIN|FPGA|EDID|SIL_[LH])_[A-Za-z0-9_.]*\.bin)\b", script)):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(secrets.token_bytes(256 if name.startswith("EDID") else 20000))


def main():
    src, build = sys.argv[1], os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        skip_or_fail("needs root: the examples' network devices live in a network namespace of the test's own")
    if os.environ.get("MORVEX_README_IN_NAMESPACE") != "1":
        os.environ["MORVEX_README_IN_NAMESPACE"] = "1"
        try:
            os.execvp("unshare", ["unshare", "--net", sys.executable] + sys.argv)
        except OSError as e:
            skip_or_fail(f"cannot make a network namespace with unshare: {e}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for address in ADDRESSES:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)

    work = tempfile.mkdtemp(prefix="morvex-readme-")
    os.environ["HOME"] = work  # the share account and the history stay in the private folder
    os.environ["MORVEX_HISTORY"] = os.path.join(work, "history.sqlite")
    os.environ.pop("XDG_CONFIG_HOME", None)
    ran, failures = 0, []
    devices = Devices(build, work)
    try:
        for block in blocks(os.path.join(src, "README.md")):
            text = "\n".join(t for _, t in block)
            where = f"README.md:{block[0][0]}"
            if any(n in text for n in NOT_RUN):
                print(f"not run here: {where}: {block[0][1]}")
                continue
            versions = re.findall(r"MCU_MAIN_V(\d+\.\d+\.\d+)", text)
            version = versions[0] if versions else "1.4.7"
            names = {}
            used = [n for n in SERIAL_NAMES if re.search(re.escape(n) + r"\b", text)]
            if used:
                ports = devices.serial(len(used), version)
                names = dict(zip(used, ports))
            for address in ADDRESSES:
                if address in text:
                    devices.network(address, version)
            script = script_of(block, work, build, names)
            images_for(script, work)
            path = os.path.join(work, "block.sh")
            with open(path, "w", encoding="utf-8") as f:
                f.write(script)
            run = subprocess.Popen(["bash", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True)
            try:
                output, _ = run.communicate(timeout=BLOCK_LIMIT_S)
                status = run.returncode
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, 9)
                output, _ = run.communicate()
                status, output = "hang", f"did not end within {BLOCK_LIMIT_S} s\n{output}"
            devices.stop()
            ran += 1
            if status != 0:
                failures.append(where)
                print(f"FAIL: {where}: {block[0][1]}\n{output}\n--- the script run:\n{script}")
            else:
                print(f"ok: {where}: {block[0][1]}")
    finally:
        devices.stop()
        shutil.rmtree(work, ignore_errors=True)
    if ran == 0:
        print("FAIL: no command of the README was run")
        return 1
    print(f"{ran - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
