#!/usr/bin/env bash
# morvex-cli discover between two network namespaces of this test's own, joined by a veth
# pair: the search broadcast never reaches the machine's real interfaces. Answers of 17
# bytes or more are listed by sender; the host's own search datagram is not.
#   test_cli_discover.sh MORVEX_CLI MORVEX_DEVSIM
set -u
cli=$1
devsim=$2
host=mvxh$$
peer=mvxp$$
skip() { echo "SKIP: $*"; exit 77; }
cleanup() {
  [ -n "${sim:-}" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  ip netns del "$host" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
}
trap cleanup EXIT

ip netns add "$host" 2>/dev/null && ip netns add "$peer" 2>/dev/null || skip "network namespaces are not allowed here"
ip -n "$host" link add v0 type veth peer name v1 netns "$peer" || skip "no veth pair"
ip -n "$host" addr add 10.231.78.1/24 dev v0 && ip -n "$peer" addr add 10.231.78.2/24 dev v1 \
  && ip -n "$host" link set v0 up && ip -n "$peer" link set v1 up \
  && ip -n "$host" link set lo up && ip -n "$peer" link set lo up \
  && ip -n "$host" route add default dev v0 || skip "cannot configure the veth pair"

ip netns exec "$peer" "$devsim" --no-serial --discovery 0.0.0.0 >/dev/null 2>&1 &
sim=$!
sleep 0.5

fail=0
# Every JSON event carries its time since the start: checked for a number, then left out.
out=$(ip netns exec "$host" "$cli" discover --wait 1000 --json | sed -E 's/,"t_ms":[0-9]+}$/}/')
expected='{"event":"device","address":"10.231.78.2"}
{"event":"done","result":"success"}'
if [ "$out" != "$expected" ]; then
  echo "FAIL: one device answering: got"; echo "$out"; fail=1
fi

# A device that answers with 16 bytes is no device.
kill "$sim"; wait "$sim" 2>/dev/null
ip netns exec "$peer" "$devsim" --no-serial --discovery 0.0.0.0 --discovery-bytes 16 >/dev/null 2>&1 &
sim=$!
sleep 0.5
out=$(ip netns exec "$host" "$cli" discover --wait 800)
if [ "$out" != "result: success" ]; then
  echo "FAIL: a 16-byte answer: got"; echo "$out"; fail=1
fi
[ $fail = 0 ] && echo "2 passed, 0 failed"
exit $fail
