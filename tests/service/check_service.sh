#!/usr/bin/env bash
# The packaged service under a real systemd: a Debian 12 root (made once by make_root.sh, outside the source
# tree) booted with systemd-nspawn, no network beyond the container's own loopback, the device cgroup
# enforced. Inside: the .deb installed with apt, devhost configured against vu7-sim on TCP and on a
# pseudo-terminal and against a TCP port nobody listens on; then polling, the API, the history, the
# journal, kill -9 and the restart, stop with every row stored, a serial node that appears after the start,
# and reload. Exits 77 (skipped) with the reason when this machine cannot boot the container.
#   check_service.sh --cpack CPACK --config CPackConfig.cmake --scratch DIR
# VADID_SERVICE_ROOT: where the cached root is; VADID_SERVICE_NO_RELOAD=1 leaves out the reload check.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
while [ $# -gt 0 ]; do
  case "$1" in
    --cpack) cpack=$2; shift ;;
    --config) config=$2; shift ;;
    --scratch) scratch=$2; shift ;;
    *) echo "check_service: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

skip() { echo "service: SKIPPED: $*" >&2; exit 77; }
fail() { echo "service: FAILED: $*" >&2; exit 1; }
step() { echo "service: $* ($((SECONDS - started)) s)"; }
started=$SECONDS

[ "$(id -u)" -eq 0 ] || skip "needs root to boot a container"
for tool in systemd-nspawn nsenter debootstrap dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool not found (scripts/bootstrap installs it)"
done
[ -d /sys/fs/cgroup ] || skip "no cgroup file system"

rm -rf "$scratch"
mkdir -p "$scratch"
"$cpack" -G DEB --config "$config" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "expected one package, found: ${debs[*]}"; fi
deb=${debs[0]}

root=$("$here/make_root.sh" "$deb" 2>"$scratch/make_root.log") || {
  cat "$scratch/make_root.log" >&2
  skip "could not make the Debian root (no mirror reachable?)"
}
step "root $root"

# The container: booted from the cached root with its changes in memory, so the cache stays as made.
# Unified cgroups and the bpf system call let its systemd enforce DevicePolicy; --keep-unit and
# --register=no since the machine's PID 1 need not be systemd.
machine=vadid-svc-$$
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --register=no --keep-unit --private-network \
  --system-call-filter=bpf --volatile=overlay --machine="$machine" -D "$root" \
  --bind-ro="$deb:/root/vadid-ev7.deb" --boot >"$scratch/console.log" 2>&1 </dev/null &
nspawn=$!
init=""
inside() { nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SYSTEMD_PAGER= "$@"; }
teardown() {
  if [ -n "$init" ] && kill -0 "$nspawn" 2>/dev/null; then
    inside systemctl poweroff --no-block >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  fi
  kill "$nspawn" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
}
trap teardown EXIT

for _ in $(seq 100); do
  init=$(ps -o pid= --ppid "$nspawn" 2>/dev/null | head -n1 | tr -d ' ' || true)
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ] && break
  init=""
  kill -0 "$nspawn" 2>/dev/null || { cat "$scratch/console.log" >&2; skip "systemd-nspawn could not start the container"; }
  sleep 0.1
done
[ -n "$init" ] || { cat "$scratch/console.log" >&2; skip "no systemd in the container after 10 s"; }
# Its systemd answers only once its own socket is up; until then is-system-running fails at once.
state=""
for _ in $(seq 120); do
  state=$(inside timeout 30 systemctl is-system-running --wait 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.5
done
case "$state" in
  running | degraded) ;;
  *) tail -n 40 "$scratch/console.log" >&2; skip "the container did not boot within 60 s (state '$state')" ;;
esac
step "booted ($state)"

# --- Installed and configured: a TCP device, a pty device, a device whose port refuses, and a serial node
# that appears only after the start (its driver "loaded late").
inside apt-get install -y -q /root/vadid-ev7.deb >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt could not install the package"; }
inside systemctl cat vadid-ev7-devhost >"$scratch/unit.txt" || fail "the unit is not installed"
inside systemd-run --quiet --unit=vu7-tcp /usr/bin/vu7-sim --tcp 127.0.0.1:1502 --seed 3
inside install -d -o vadid-ev7 -g vadid-ev7 /run/vu7
inside systemd-run --quiet --unit=vu7-pty --uid=vadid-ev7 /usr/bin/vu7-sim --pty /run/vu7/vu7.pty --seed 5
device() { # name dataId bus
  printf '{"name": "%s", "plugin": "vadid_ev7.so", "dataId": %s, "bus": %s, "setting": "setting-mode1.json"}' "$1" "$2" "$3"
}
configure() { # the devices above, then any given
  local extra=""
  [ $# -eq 0 ] || extra=",
  $*"
  cat <<EOF | inside sh -c 'cat >/etc/vadid-ev7/devhost.json'
{"devices": [
  $(device tcp-1 1201 '{"tcp": "127.0.0.1:1502", "timeoutMs": 500}'),
  $(device pty-1 1202 '{"port": "/run/vu7/vu7.pty", "timeoutMs": 500}'),
  $(device refused 1203 '{"tcp": "127.0.0.1:1509", "timeoutMs": 500}'),
  $(device late 1204 '{"port": "/dev/ttyUSB0", "timeoutMs": 200, "backoffMaxMs": 500}')$extra
]}
EOF
}
configure
inside cp /usr/share/vadid-ev7/setting-mode1.json /etc/vadid-ev7/
inside install -d -o vadid-ev7 -g vadid-ev7 -m 0750 /var/lib/vadid-ev7
inside cp -r /usr/share/vadid-ev7/ini /var/lib/vadid-ev7/
inside sh -c 'echo "DEVHOST_OPTIONS=--listen 9107 --interval 0.5" >/etc/vadid-ev7/devhost.env'
for _ in $(seq 50); do inside test -L /run/vu7/vu7.pty && break; sleep 0.1; done
inside systemctl start vadid-ev7-devhost || { inside journalctl -u vadid-ev7-devhost --no-pager >&2; fail "the service did not start"; }
step "installed and started"

main_pid() { inside systemctl show -P MainPID vadid-ev7-devhost; }
rows() { inside sqlite3 /var/lib/vadid-ev7/history.sqlite 'SELECT count(*) FROM history' 2>/dev/null || echo 0; }
journal() { inside journalctl -u vadid-ev7-devhost --no-pager -o cat; }
api() { inside curl -sf --max-time 5 "http://127.0.0.1:9107$1"; }
wait_for() { # seconds command...: true once the command succeeds
  local until=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $until ]; do "$@" && return 0; sleep 0.2; done
  return 1
}

# --- Polling, the API and the history.
rows_grow() { local r; r=$(rows); [ "$r" -gt "${1:-0}" ]; }
wait_for 15 rows_grow 4 || { journal >&2; fail "no history rows after 15 s"; }
first=$(rows)
sleep 2
[ "$(rows)" -gt "$first" ] || fail "the history did not grow in 2 s ($first rows)"
devices=$(api /devices) || fail "GET /devices failed"
for name in tcp-1 pty-1 refused late; do grep -q "\"$name\"" <<<"$devices" || fail "/devices lacks $name: $devices"; done
health=$(inside curl -s --max-time 5 http://127.0.0.1:9107/health || true)  # 503 while a line is down
grep -q '"line_down"' <<<"$health" || fail "/health does not tell the refused line: $health"
grep -q '127.0.0.1:1509' <<<"$health" || fail "/health does not name the refused line: $health"
step "polling: $(rows) rows, /devices and /health answer"

# --- devhost's own error lines reach the journal.
journal_has() { journal | grep -q "$1"; }
wait_for 5 journal_has 'cannot connect to 127.0.0.1:1509: Connection refused' \
  || { journal >&2; fail "the refused port's line is not in the journal"; }
step "the refused port is in the journal"

# --- The plug-ins' console lines go to their bounded file, not the journal.
console_file_has() { inside grep -q "$1" /var/log/vadid-ev7/plugin-console.log 2>/dev/null; }
wait_for 5 console_file_has 'InitSetting' || fail "no plug-in console lines in /var/log/vadid-ev7/plugin-console.log"
! journal_has 'InitSetting' || fail "the plug-ins' console lines reach the journal"
step "the plug-ins' console lines are in their file, not the journal"

# --- A serial node whose driver came after the start: the device cgroup must let the service open it.
# No driver can be loaded here, so the node has the USB-serial major and no driver behind it: an open the
# cgroup allows fails with ENXIO, one it refuses with EPERM. The open is made by a shell moved into the
# service's cgroup, under the same device program as devhost (devhost's own retries of a line that did not
# open say nothing until it is up). A node of a major the unit does not allow shows the policy is enforced.
inside mknod -m 0660 /dev/ttyUSB0 c 188 0
inside chgrp dialout /dev/ttyUSB0
inside mknod -m 0666 /dev/vadid-denied c 1 11
cgroup=$(inside systemctl show -P ControlGroup vadid-ev7-devhost)
probe() { # node: the error of an open from within the service's cgroup
  inside sh -c "echo \$\$ >/sys/fs/cgroup$cgroup/cgroup.procs && exec 3<>$1" 2>&1 | sed 's/.*: //' || true
}
denied=$(probe /dev/vadid-denied)
grep -qi 'not permitted' <<<"$denied" || skip "the device cgroup is not enforced in this container (open of a refused node: '$denied')"
late=$(probe /dev/ttyUSB0)
grep -qi 'not permitted' <<<"$late" && fail "the service's cgroup refuses the late ttyUSB0: $late"
step "late ttyUSB0: the cgroup lets it through ($late; an unlisted node: $denied)"

# --- kill -9: systemd restarts it, RestartSec later.
pid=$(main_pid)
inside kill -9 "$pid"
new_pid() { local p; p=$(main_pid); [ "$p" != 0 ] && [ "$p" != "$pid" ] && [ "$(inside systemctl is-active vadid-ev7-devhost)" = active ]; }
wait_for 8 new_pid || { journal | tail -n 20 >&2; fail "not running again with a new MainPID 8 s after kill -9"; }
step "restarted after kill -9: MainPID $pid -> $(main_pid)"
# The restarted devhost's own open of the node that is there now: past the device program, to the missing
# driver.
wait_for 5 journal_has 'ttyUSB0: No such device or address' \
  || fail "the restarted devhost's open of ttyUSB0: $(journal | grep 'ttyUSB0' | tail -n1)"

# --- stop: a clean exit, and every row devhost counted is in the history. Counted over one run from a
# stopped service, so that the rows of the runs before are known.
inside systemctl stop vadid-ev7-devhost
before=$(rows)
inside systemctl start vadid-ev7-devhost
wait_for 10 rows_grow $((before + 8)) || fail "the history did not grow after the restart"
stop_start=$EPOCHREALTIME
inside systemctl stop vadid-ev7-devhost
stop_took=$(awk -v a="$stop_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
result=$(inside systemctl show -P Result vadid-ev7-devhost)
status=$(inside systemctl show -P ExecMainStatus vadid-ev7-devhost)
if [ "$result" != success ] || [ "$status" != 0 ]; then
  journal | tail -n 20 >&2
  fail "stop: Result=$result, status $status"
fi
summary=$(journal | grep -E 'devhost: [0-9]+ polls, .* history rows' | tail -n1)
counted=$(sed -E 's/.* ([0-9]+) history rows.*/\1/' <<<"$summary")
after=$(rows)
if [ -z "$counted" ] || [ $((after - before)) -ne "$counted" ]; then
  fail "devhost counted '$counted' rows in its last run, the history gained $((after - before)) ($summary)"
fi
step "stopped cleanly in ${stop_took} s; $counted rows counted, $((after - before)) stored"

# --- systemd-analyze security: the score, for the README.
inside systemd-analyze security vadid-ev7-devhost --no-pager >"$scratch/security.txt" 2>&1 || true
step "$(grep -m1 'Overall exposure level' "$scratch/security.txt" || echo 'systemd-analyze security gave no score')"

# --- reload: a device added to the configuration is polled without a restart.
if [ "${VADID_SERVICE_NO_RELOAD:-0}" = 1 ]; then
  step "reload not checked (VADID_SERVICE_NO_RELOAD=1)"
  exit 0
fi
inside systemctl start vadid-ev7-devhost
pid=$(main_pid)
configure "$(device added 1205 '{"tcp": "127.0.0.1:1502", "timeoutMs": 500}')"
inside systemctl reload vadid-ev7-devhost || fail "systemctl reload failed"
added() { api /devices | grep -q '"added"'; }
wait_for 10 added || { journal | tail -n 20 >&2; fail "the added device is not in /devices 10 s after reload"; }
[ "$(main_pid)" = "$pid" ] || fail "reload restarted devhost (MainPID $pid -> $(main_pid))"
step "reloaded: the added device polled, MainPID $pid unchanged"
