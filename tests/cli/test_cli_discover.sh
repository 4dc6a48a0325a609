#!/usr/bin/env bash
# morvex-cli discover inside network namespaces of this test's own, so the search never
# reaches the machine's real interfaces. The host namespace has two veth pairs: v0 leads
# to "gw" and carries the default route, v2 leads to "dev", a second network that the
# limited broadcast (255.255.255.255) does not reach. Answers of 17 bytes or more are
# listed by sender; the host's own search datagram is not.
#   test_cli_discover.sh MORVEX_CLI MORVEX_DEVSIM
set -u
. "$(dirname "$0")/../skip.sh"
cli=$1
devsim=$2
host=mvxh$$
gw=mvxg$$
dev=mvxd$$
sims=()
skip() { skip_missing "$*"; exit 77; }
stop_sims() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  sims=()
}
cleanup() {
  stop_sims
  for ns in "$host" "$gw" "$dev"; do ip netns del "$ns" 2>/dev/null; done
  rm -f "${err:-}"
}
trap cleanup EXIT

for ns in "$host" "$gw" "$dev"; do ip netns add "$ns" 2>/dev/null || skip "network namespaces are not allowed here"; done
ip -n "$host" link add v0 type veth peer name v1 netns "$gw" || skip "no veth pair"
ip -n "$host" link add v2 type veth peer name v3 netns "$dev" || skip "no veth pair"
ip -n "$host" addr add 10.231.78.1/24 dev v0 && ip -n "$gw" addr add 10.231.78.2/24 dev v1 \
  && ip -n "$host" addr add 10.231.79.1/24 dev v2 && ip -n "$dev" addr add 10.231.79.2/24 dev v3 \
  && ip -n "$host" link set v0 up && ip -n "$gw" link set v1 up \
  && ip -n "$host" link set v2 up && ip -n "$dev" link set v3 up \
  && for ns in "$host" "$gw" "$dev"; do ip -n "$ns" link set lo up || exit 1; done \
  && ip -n "$host" route add default dev v0 || skip "cannot configure the veth pairs"

# sim NAMESPACE [devsim options]: returns once the device listens for the search (it
# says so on its output), or fails after 15 s saying it never did.
sim() {
  local ns=$1; shift
  local log; log=$(mktemp)
  ip netns exec "$ns" "$devsim" --no-serial --discovery 0.0.0.0 "$@" >"$log" 2>&1 &
  sims+=($!)
  for _ in $(seq 150); do
    grep -q '^discovery: ' "$log" && { rm -f "$log"; return 0; }
    sleep 0.1
  done
  echo "FAIL: the simulated device in $ns did not listen for the search within 15 s:"; cat "$log"
  rm -f "$log"
  exit 1
}
err=$(mktemp)
# discover [options]: the sorted standard output in $out, standard error in $err, the
# exit status in $status.
discover() {
  out=$(ip netns exec "$host" "$cli" discover --wait 800 "$@" 2>"$err")
  status=$?
  # Every JSON event carries its time since the start: checked for a number, then left out;
  # so is the run's start line (the contract's version, checked by the JSON contract test).
  out=$(grep -v '^{"event":"start",' <<<"$out" | sed -E 's/,"t_ms":[0-9]+}$/}/' | sort)
}

passed=0
failed=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else
    failed=$((failed + 1))
    echo "FAIL: $name: status $status, out:"; echo "$out"; echo "stderr:"; cat "$err"
  fi
}
expect() {  # expect STATUS STDOUT
  [ "$status" = "$1" ] && [ "$out" = "$2" ]
}
stderr_has() { grep -q -- "$1" "$err"; }

# Only the second network has a device: the search must go out on v2's broadcast address.
sim "$dev"
discover --json
check "device behind the second interface" expect 0 '{"event":"device","address":"10.231.79.2"}
{"event":"done","result":"success"}'

# A device on the default route's network hears the search once and is listed once.
sim "$gw"
discover --json
check "one device on each network" expect 0 '{"event":"device","address":"10.231.78.2"}
{"event":"device","address":"10.231.79.2"}
{"event":"done","result":"success"}'

# No default route: 255.255.255.255 cannot be sent, which is said; the interfaces still
# get the search, so both devices are found.
ip -n "$host" route del default
discover --json
# With --json the warning is a "log" event on standard output, beside the answers.
warning=$(grep '"event":"log"' <<<"$out")
out=$(grep -v '"event":"log"' <<<"$out")
check "no default route" expect 0 '{"event":"device","address":"10.231.78.2"}
{"event":"device","address":"10.231.79.2"}
{"event":"done","result":"success"}'
# The system's reason, not the socket's one text for every failed send.
check "no default route: the failed send is a warning" grep -q "255.255.255.255 port 30600 not sent: Network is unreachable" <<<"$warning"
discover --trace
check "--trace names every destination" \
  bash -c "grep -q 'search sent to 10.231.78.255' '$err' && grep -q 'search sent to 10.231.79.255' '$err'"
ip -n "$host" route add default dev v0

# A device that answers with 16 bytes is no device.
stop_sims
sim "$dev" --discovery-bytes 16
discover
check "a 16-byte answer" expect 1 "result: failure"
check "a 16-byte answer: the message" stderr_has "^no device answered$"

# Nobody at all.
stop_sims
discover --json
check "no device" expect 1 '{"event":"done","result":"failure"}'
check "no device: the message" stderr_has "^no device answered$"

# upgrade --discover: both devices found, each with its own share, and loaded at once.
stop_sims
image=$(mktemp -d)/FPGA_1_V7.bin
head -c 30000 /dev/urandom >"$image"
for ns in "$gw" "$dev"; do
  address=10.231.78.2; [ "$ns" = "$dev" ] && address=10.231.79.2
  ip netns exec "$ns" "$devsim" --no-serial --discovery 0.0.0.0 --tcp "$address" --smbd >"$image.$ns" 2>&1 &
  sims+=($!)
done
ready=0
for _ in $(seq 150); do
  grep -q "smbd: " "$image.$gw" 2>/dev/null && grep -q "smbd: " "$image.$dev" 2>/dev/null && { ready=1; break; }
  sleep 0.1
done
check "upgrade --discover: both devices and their shares started within 15 s" [ "$ready" = 1 ]
out=$(XDG_CONFIG_HOME=$(dirname "$image") ip netns exec "$host" "$cli" upgrade "$image" --discover --wait 800 --json 2>"$err")
status=$?
dones=$(grep '"event":"done"' <<<"$out" | sed -E 's/.*"result":"([a-z]+)","device":"([0-9.]+)".*/\2 \1/' | sort)
check "upgrade --discover: both found devices loaded" expect 0 "$out"
check "upgrade --discover: a done for each" [ "$dones" = "10.231.78.2 success
10.231.79.2 success" ]
check "upgrade --discover: the summary" grep -q '"event":"summary","devices":2,"success":2,"failure":0' <<<"$out"
for ns in "$gw" "$dev"; do
  share=$(sed -nE 's/^smbd: .* share upgrade at ([^ ]+) .*/\1/p' "$image.$ns")
  check "upgrade --discover: the image in $ns's share" cmp -s "$image" "$share/firmware_fpga.bin"
done
stop_sims
rm -rf "$(dirname "$image")"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
