# Sourced by the bench scripts.
#   start_broker DIR [LINES]  a mosquitto broker on a free loopback port (the same one when started again),
#                      anonymous, no persistence (configuration and log in DIR; LINES, more configuration
#                      lines); sets broker_port and broker_pid
#   stop_broker        stops it
#   devhost_api ERR PID  waits for devhost (PID, standard error in ERR) to name its API; prints its base URL
#                      or, should devhost end first, its messages to standard error and returns 1
broker_pid=
broker_port=
broker_dir=
launch_broker() {
  mosquitto -c "$broker_dir/mosquitto.conf" >"$broker_dir/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 100); do
    grep -q "Opening ipv4 listen socket" "$broker_dir/mosquitto.log" && return 0
    kill -0 "$broker_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
broker_conf() {
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\nuser %s\n%s\n' \
    "$broker_port" "$(id -un)" "$1" >"$broker_dir/mosquitto.conf"
}
start_broker() {
  broker_dir=$1
  if [ -n "$broker_port" ]; then broker_conf "${2:-}"; launch_broker; return; fi
  for _ in $(seq 20); do
    broker_port=$((20000 + RANDOM % 20000))
    broker_conf "${2:-}"
    launch_broker && return 0
  done
  echo "cannot start mosquitto on a loopback port" >&2
  return 1
}
stop_broker() {
  [ -n "$broker_pid" ] || return 0
  kill "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
  broker_pid=
}
devhost_api() {
  local api
  for _ in $(seq 600); do
    api=$(sed -n 's|^devhost: API on \(http://[0-9.:]*\)/$|\1|p' "$1")
    [ -n "$api" ] && { echo "$api"; return 0; }
    kill -0 "$2" 2>/dev/null || { cat "$1" >&2; return 1; }
    sleep 0.1
  done
  return 1
}
