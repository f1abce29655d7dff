# Shell helpers for testservers/*/start and stop scripts. Source it: . "$(dirname "$0")/../common/lib.sh"
run=${ZUVEX_TEST_RUN_DIR:?ZUVEX_TEST_RUN_DIR is not set}

# waitport PORT [SECONDS] [HOST]: returns once something accepts on HOST:PORT, fails after SECONDS.
waitport() {
  local port=$1 limit=${2:-20} host=${3:-127.0.0.1} start
  start=$(date +%s%N)
  while ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; do
    sleep 0.02
    if [ $(( ($(date +%s%N) - start) / 1000000 )) -gt $((limit * 1000)) ]; then
      echo "port $port did not open within ${limit}s" >&2
      return 1
    fi
  done
}

# start_bg PIDFILE LOG cmd...: starts a foreground server in the background and saves its PID.
start_bg() {
  local pidfile=$1 log=$2; shift 2
  "$@" >"$log" 2>&1 &
  echo $! >"$pidfile"
}

# alive PID: the process exists and is not a zombie.
alive() {
  local state
  # The state follows the parenthesised command name, which may itself hold spaces.
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_pidfile PIDFILE: stops the process (and its group of children) and forgets it.
stop_pidfile() {
  local pidfile=$1 pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  # A stopped server whose parent was the start script stays a zombie until someone reaps it:
  # count a zombie as gone.
  for _ in $(seq 50); do alive "$pid" || break; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

# port_free PORT...: fails (naming the port) when something already listens there, so that a
# peer left over from another run is never taken for the one being started.
port_free() {
  local port
  for port in "$@"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "port $port is already in use" >&2
      return 1
    fi
  done
}
