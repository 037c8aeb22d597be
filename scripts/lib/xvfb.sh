# shellcheck shell=bash
# A private X server for the scripts that drive the program's windows without
# a display (scripts/run, tests/valgrind/run). Source it, call xvfb_start, and
# call xvfb_stop from the script's clean-up: it ends only the server it started.

xvfb_pid=""
xvfb_runtime=""

# xvfb_start [OPTION...]: Xvfb on a free display, with a private 0700
# XDG_RUNTIME_DIR (Qt warns about a shared one), the options passed on to it;
# exports DISPLAY and XDG_RUNTIME_DIR. Fails if the server does not come up
# within 10 s.
xvfb_start() {
  xvfb_runtime=$(mktemp -d)
  chmod 700 "$xvfb_runtime"
  export XDG_RUNTIME_DIR="$xvfb_runtime"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp "$@" 3>"$xvfb_runtime/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$xvfb_runtime/display" ] && break; sleep 0.1; done
  [ -s "$xvfb_runtime/display" ] || return 1
  DISPLAY=":$(cat "$xvfb_runtime/display")"
  export DISPLAY
}

xvfb_stop() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  [ -n "$xvfb_runtime" ] && rm -rf "$xvfb_runtime"
  xvfb_runtime=""
  return 0
}

# xvfb_window NAME [SECONDS]: the id of the visible window named exactly NAME,
# or nothing once SECONDS (30) have passed (xdotool's --sync alone would wait
# for ever if the program died).
xvfb_window() {
  timeout "${2:-30}" xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true
}

# xvfb_press_until WINDOW KEY FILE TEXT PID EVERY SECONDS: presses KEY in
# WINDOW every EVERY seconds until FILE contains TEXT, PID has ended, or
# SECONDS have passed; fails unless TEXT showed. A key can land in a poll that
# does not act on it, hence the repeats.
xvfb_press_until() {
  local window=$1 key=$2 file=$3 text=$4 pid=$5 every=$6 deadline=$((SECONDS + $7))
  while ! grep -q "$text" "$file" && kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
    xdotool key --window "$window" "$key" 2>/dev/null || true
    sleep "$every"
  done
  grep -q "$text" "$file"
}
