# Sourced by the desktop end to end tests, inside their mount namespace: a virtual display
# and a system bus of the namespace's own whose logind reports an unlocked graphical session.
# Every function writes its log under $HW_E2E_WORK.

# Puts this run's home over HOME (the mount stays inside the namespace) and starts the
# session's environment from it alone, so nothing of the caller's desktop leaks in.
use_private_home() {
  mount --make-rprivate / 2>/dev/null || true
  mount --bind "$HW_E2E_WORK/home" "$HW_E2E_HOME"
  export HOME=$HW_E2E_HOME XDG_RUNTIME_DIR=$HW_E2E_WORK/run
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_DATA_DIRS DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
}

# Starts Xvfb on the first free display from a number of this run's own and exports DISPLAY;
# sets xvfb to its pid. Runs side by side share /tmp but each sees only its own processes, so
# the lock files cannot keep them apart: two runs that started the search at the same number
# would race for one display, and the loser would draw on the winner's screen.
start_virtual_display() {
  local display
  display=$((100 + $(printf %s "$HW_E2E_WORK" | cksum | cut -d' ' -f1) % 20000))
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$HW_E2E_WORK/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 600); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done
  export DISPLAY=":$display"
}

# FAKE_LOGIND on a private bus at the system bus's well-known socket (a tmpfs mounted over
# /run/dbus, so the machine's bus is untouched); sets sysbus and logind to their pids.
# Fails when /run/dbus cannot be mounted over.
start_private_logind() {
  local fake_logind=$1
  [ -d /run/dbus ] && mount -t tmpfs -o mode=0755 tmpfs /run/dbus 2>/dev/null || return 1
  cat >"$HW_E2E_WORK/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
</policy></busconfig>
CONF
  dbus-daemon --config-file="$HW_E2E_WORK/system-bus.conf" --nofork >"$HW_E2E_WORK/system-bus.log" 2>&1 &
  sysbus=$!
  for _ in $(seq 600); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
  "$fake_logind" unix:path=/run/dbus/system_bus_socket >"$HW_E2E_WORK/logind.log" 2>&1 &
  logind=$!
  for _ in $(seq 600); do grep -q ready "$HW_E2E_WORK/logind.log" && break; sleep 0.05; done
}

# The desktop a bench measures in: this run's home, a virtual display with openbox, FAKE_LOGIND
# on a system bus of its own where one can be mounted (else the agent stays off), and a
# session bus in which SCRIPT runs again with HW_E2E_STAGE=session and the ARGS. Returns
# SCRIPT's status once everything it started is stopped.
#   run_bench_desktop FAKE_LOGIND SCRIPT ARGS...
run_bench_desktop() {
  local fake_logind=$1 script=$2 wm status=0
  shift 2
  use_private_home
  start_virtual_display
  logind=
  sysbus=
  start_private_logind "$fake_logind" || echo "no logind of its own here: the agent stays off" >&2
  openbox >"$HW_E2E_WORK/openbox.log" 2>&1 &
  wm=$!
  sleep 1
  HW_E2E_STAGE=session dbus-run-session -- bash "$script" "$@" || status=$?
  kill "$wm" ${logind:+"$logind"} ${sysbus:+"$sysbus"} "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  return $status
}
