# The system the reliability scripts run against, sourced by them: a private
# session bus, the service broker, the trace server, dabsim and dabpeers in a
# temporary platform root, radiomux started and killed by the script. Every
# process is ended by its pid and the root removed when the script ends,
# however it ends. Waits are bounded polls of what can be observed.
#
# The caller sets build (the build directory) before sourcing.

sys_root=$(mktemp -d "${TMPDIR:-/tmp}/radiomux-soak-XXXXXX")
sys_pids=()          # helpers, oldest first
sys_radiomux=        # radiomux's pid while it runs
sys_dabsim=          # dabsim's pid while it runs
sys_starts=0

sys_cleanup() {
  local status=$?
  trap - INT TERM EXIT
  set +e  # every step runs, whatever an earlier one returned
  [ -n "$sys_radiomux" ] && kill -KILL "$sys_radiomux" 2>/dev/null && wait "$sys_radiomux" 2>/dev/null
  [ -n "$sys_dabsim" ] && kill "$sys_dabsim" 2>/dev/null && wait "$sys_dabsim" 2>/dev/null
  local i
  for ((i = ${#sys_pids[@]} - 1; i >= 0; i--)); do
    kill "${sys_pids[i]}" 2>/dev/null || true
  done
  for pid in "${sys_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  exec 3>&- 4>&- 2>/dev/null || true
  if [ -n "${SOAK_KEEP:-}" ]; then echo "kept $sys_root"; else rm -rf -- "$sys_root"; fi
  exit "$status"
}
trap sys_cleanup EXIT
trap 'exit 130' INT TERM

sys_fail() { echo "FAIL: $*" >&2; exit 1; }

# sys_await FILE TEXT PID [SECONDS]: until FILE holds TEXT; fails when PID ended.
sys_await() {
  local file=$1 text=$2 pid=$3 limit=$(( ${4:-15} * 50 )) n=0
  until grep -qF -- "$text" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$file" >&2; sys_fail "a helper ended early ($file)"; }
    n=$((n + 1)); [ $n -le $limit ] || sys_fail "timed out waiting for '$text' in $file"
    sleep 0.02
  done
}

sys_soak() { "$build/tools/soak/radiomux-soak" "$@"; }
sys_soak_exe() { echo "$build/tools/soak/radiomux-soak"; }

# sys_owner NAME present|absent [SECONDS]
sys_owner() { sys_soak wait-owner "$DBUS_SESSION_BUS_ADDRESS" "$1" "$2" "${3:-15}"; }

sys_start_dabsim() {
  rm -f "$sys_root/dabsim.ctl"
  "$build/tools/dabsim/dabsim" --control "$sys_root/dabsim.ctl" --tune-delay-ms 50 "$@" >"$sys_root/dabsim.log" 2>&1 &
  sys_dabsim=$!
  sys_await "$sys_root/dabsim.log" "dabsim ready" "$sys_dabsim"
}

sys_kill_dabsim() {
  kill -KILL "$sys_dabsim" 2>/dev/null || true
  wait "$sys_dabsim" 2>/dev/null || true
  sys_dabsim=
}

# sys_dabsim_cmd JSON: one command on dabsim's control socket, its answer printed.
sys_dabsim_cmd() { sys_soak control "$sys_root/dabsim.ctl" "$1"; }

# sys_peers COMMAND: one command to dabpeers (its answers go to its log).
sys_peers() { printf '%s\n' "$1" >&4; }

sys_start_helpers() {
  export VQ_PLATFORM_ROOT="$sys_root"
  export VQ_SLOG_FILE="$sys_root/slog.txt"
  mkdir -p "$sys_root/srv" "$sys_root/usr/var/dab" "$sys_root/usr/var/qdb" "$sys_root/dev/tuner/status" "$sys_root/dev/shm"
  cat >"$sys_root/bus.conf" <<C
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$sys_root</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
C
  dbus-daemon --config-file="$sys_root/bus.conf" --nofork --print-address=1 >"$sys_root/bus.address" 2>"$sys_root/bus.log" &
  sys_pids+=($!)
  sys_await "$sys_root/bus.address" "unix:" "${sys_pids[-1]}"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$sys_root/bus.address")
  export DBUS_SESSION_BUS_ADDRESS

  "$build/tools/broker/servicebroker" --path "$sys_root/srv/servicebroker" >"$sys_root/broker.log" 2>&1 &
  sys_pids+=($!)
  sys_await "$sys_root/broker.log" "servicebroker ready" "${sys_pids[-1]}"

  mkfifo -m 600 "$sys_root/trace.in"
  exec 3<>"$sys_root/trace.in"
  "$build/tools/traceserver/traceserver" <&3 >"$sys_root/trace.log" 2>&1 &
  sys_pids+=($!)
  sys_await "$sys_root/trace.log" "ready" "${sys_pids[-1]}"
  printf 'VQTracePersistence 1.1.0\n' >"$sys_root/trace.tp"

  sys_start_dabsim

  mkfifo -m 600 "$sys_root/peers.in"
  exec 4<>"$sys_root/peers.in"
  "$build/tools/dabpeers/dabpeers" --roles all <&4 >"$sys_root/peers.log" 2>&1 &
  sys_pids+=($!)
  sys_await "$sys_root/peers.log" "dabpeers ready" "${sys_pids[-1]}"
}

# sys_start_radiomux [options]: started in the root (its preset database lives
# below its working directory); returns once it is on the bus.
sys_start_radiomux() {
  sys_starts=$((sys_starts + 1))
  local out="$sys_root/radiomux-$((sys_starts % 2)).out"
  (cd "$sys_root" && exec "$build/app/radiomux" "$@" "--tp=$sys_root/trace.tp") >"$out" 2>&1 &
  sys_radiomux=$!
  sys_owner com.kestro.service.DABApp present 20 || { tail -20 "$out" >&2; sys_fail "radiomux did not come onto the bus"; }
}

sys_kill_radiomux() {
  kill -KILL "$sys_radiomux" 2>/dev/null || true
  wait "$sys_radiomux" 2>/dev/null || true
  sys_radiomux=
}

# Resident memory (KiB) and open descriptors of a process.
sys_rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
sys_fds() { ls "/proc/$1/fd" | wc -l; }

sys_station=com.kestro.service.TKPTunerStation.DABTunerXRBDevice
sys_tunerctl=com.kestro.service.TKPDabTunerControl.DABTunerXRBDevice
sys_fmaster=com.kestro.service.TKPTunerFollowingMaster.FollowingMaster
sys_announcement=com.kestro.service.DabAnnouncement.DABTunerXRBDevice
sys_dabapp=com.kestro.service.DABApp
sys_device_services=("$sys_station" "$sys_tunerctl" "$sys_fmaster" "$sys_announcement")
