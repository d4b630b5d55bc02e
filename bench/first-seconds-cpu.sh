#!/usr/bin/env bash
# The processor time of a start: the sealed application as a user runs it (Xvfb with openbox,
# a private session bus, a logind of its own that reports an unlocked session, a temporary
# home) over a store of 0, 10 and 100 variables, each limited to a folder of its own (every
# folder there, with an .env.warden naming its variable), left alone with its window on the
# page it opens at. Counted: the user and system time, over the first seconds after the start,
# of the application, of every process it started that has ended since (its own children and
# those handed up to this script, which takes the orphans) and of every one still running;
# also how many folder workers it started. Several builds side by side, in interleaved rounds
# (each round starts every build once per store, the first build changing from round to
# round); each build gets a fresh copy of the same home, the folders staying where they are.
#
#   bench/first-seconds-cpu.sh [-r ROUNDS] [-n "0 10 100"] [-s SECONDS] [-o SHOTS] TEST_BUILD BUILD...
#
# TEST_BUILD is a build with tests: the stores are made with its headless host
# (app/model/host/ProgramsBundle) and the installed tool, and its
# app/shell/tests/hw_shell_fake_logind is the session's logind. Each BUILD holds a
# Hushwarden.app (a build without tests is enough). ROUNDS: 5, SECONDS: 15. With -o, the
# screen at the end of each build's first start per store is kept in SHOTS, to check what the
# window showed. Prints, per store and build, the median and range of the processor
# milliseconds and of the workers started, and each build's median against the first one's.
set -euo pipefail

if [ "${HW_E2E_STAGE:-}" = "" ]; then
  rounds=5 counts="0 10 100" span=15 shots=
  while getopts r:n:s:o: option; do
    case $option in
      r) rounds=$OPTARG ;;
      n) counts=$OPTARG ;;
      s) span=$OPTARG ;;
      o) mkdir -p "$OPTARG" && shots="$(cd "$OPTARG" && pwd)" ;;
      *) exit 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  [ $# -ge 2 ] || { echo "usage: $0 [-r ROUNDS] [-n COUNTS] [-s SECONDS] [-o SHOTS] TEST_BUILD BUILD..." >&2; exit 2; }
  for tool in Xvfb dbus-run-session unshare openbox python3 script zsh import; do
    command -v "$tool" > /dev/null || { echo "$tool is missing: scripts/install-deps.sh installs it" >&2; exit 2; }
  done
  test_build="$(cd "$1" && pwd)"
  shift
  host="$test_build/app/model/host/ProgramsBundle/Hushwarden.app/Contents/bin/Hushwarden"
  fake_logind="$test_build/app/shell/tests/hw_shell_fake_logind"
  [ -x "$host" ] && [ -x "$fake_logind" ] || { echo "no headless host or fake logind in $test_build: build it with HUSHWARDEN_BUILD_TESTS=ON" >&2; exit 2; }
  builds=()
  for build in "$@"; do
    build="$(cd "$build" && pwd)"
    [ -x "$build/Hushwarden.app/Contents/bin/Hushwarden" ] || { echo "no Hushwarden.app in $build" >&2; exit 2; }
    builds+=("$build")
  done
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 0755 "$work"
  mkdir -m 0700 "$work/home" "$work/run"

  # One store per count, made once: the headless host approves /usr/bin/script, answers each
  # value sheet from its input and writes each folder's .env.warden; the tool it installed
  # adds the variables from a zsh under script, as a person's terminal would. What the host
  # installed for the shell is taken away again and the first start's setup marked done, so
  # that every build starts on the same files.
  for count in $counts; do
    seed="$work/seed-$count"
    mkdir -m 0700 "$seed"
    mkdir -p "$work/folders-$count"
    for i in $(seq -w 1 "$count"); do mkdir "$work/folders-$count/project-$i"; done
    mkfifo "$work/input-$count"
    env -u ZDOTDIR "$host" --home "$seed" --authentication approve --session unlocked --shell-integration install \
      --sheet stdin --approve-terminal /usr/bin/script --folder-setup create < "$work/input-$count" > "$work/host-$count.log" 2>&1 &
    host_pid=$!
    exec {input}> "$work/input-$count"
    for _ in $(seq 600); do grep -q "(listening)" "$work/host-$count.log" && break; sleep 0.05; done
    for i in $(seq -w 1 "$count"); do echo "value secret value $i" >&"$input"; done
    {
      for i in $(seq -w 1 "$count"); do
        echo "\$HOME/.local/bin/hush-warden add FOLDER_VAR_$i --folder $work/folders-$count/project-$i || exit 1"
      done
      echo "\$HOME/.local/bin/hush-warden list > $work/list-$count.tmp && mv $work/list-$count.tmp $work/list-$count"
    } > "$work/seed-$count.zsh"
    env -i "HOME=$seed" "HUSHWARDEN_TEST_HOME=$seed" PATH=/usr/bin:/bin SHELL=/bin/sh TERM=dumb \
      setsid -f /usr/bin/script -q -e -c "exec /usr/bin/zsh -f '$work/seed-$count.zsh' > '$work/seed-$count.out' 2>&1" /dev/null < /dev/null > /dev/null 2>&1
    for _ in $(seq 3000); do [ -e "$work/list-$count" ] && break; sleep 0.1; done
    kill -TERM "$host_pid" 2> /dev/null || true
    wait "$host_pid" 2> /dev/null || true
    exec {input}>&-
    active=$(grep -c $'\tActive$' "$work/list-$count" 2> /dev/null || true)
    if [ "${active:-0}" -ne "$count" ]; then
      cat "$work/host-$count.log" "$work/seed-$count.out" "$work/list-$count" >&2 2> /dev/null || true
      echo "the store of $count variables was not made (${active:-0} active)" >&2
      exit 1
    fi
    rm -rf "$seed/.zshrc" "$seed/.zshenv" "$seed/.config/hush-warden" "$seed/.local/bin" "$seed/.local/libexec" \
      "$seed/.local/share/Hushwarden/com.hushwarden.app/Installation" \
      "$seed/.local/share/Hushwarden/com.hushwarden.app/client-verification-cache.json"
    mkdir -p "$seed/.config/Hushwarden"
    printf '[General]\nfirstLaunchOnboarding.completedVersion=1\n' > "$seed/.config/Hushwarden/Hushwarden.conf"
  done

  # The application finds its home in the account database: a temporary folder is
  # mounted over it in namespaces of this run's own.
  namespace=(unshare --mount --pid --fork --mount-proc)
  [ "$(id -u)" -eq 0 ] || namespace+=(--map-current-user)
  HW_E2E_STAGE=namespace HW_E2E_HOME="$home" HW_E2E_WORK="$work" HW_ROUNDS="$rounds" HW_COUNTS="$counts" \
    HW_SPAN="$span" HW_SHOTS="$shots" "${namespace[@]}" bash "$0" "$fake_logind" "${builds[@]}"
  exit $?
fi

if [ "$HW_E2E_STAGE" = namespace ]; then
  # shellcheck source=../tests/e2e/VirtualDesktop.sh
  . "$(dirname "$0")/../tests/e2e/VirtualDesktop.sh"
  status=0
  run_bench_desktop "$1" "$0" "$@" || status=$?
  exit $status
fi

# ---- Inside the session ----
shift
exec python3 - "$@" << 'PY'
import ctypes, os, signal, statistics, subprocess, sys, time

builds = sys.argv[1:]
work, home = os.environ["HW_E2E_WORK"], os.environ["HOME"]
rounds, span = int(os.environ["HW_ROUNDS"]), float(os.environ["HW_SPAN"])
counts = [int(c) for c in os.environ["HW_COUNTS"].split()]
shots = os.environ.get("HW_SHOTS", "")
tick = os.sysconf("SC_CLK_TCK")
# Orphans of the application are handed to this process, which reaps them: their time shows
# in its children's time.
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER

def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    # ppid, utime, stime, cutime, cstime, start time
    return int(fields[1]), [int(fields[i]) for i in (11, 12, 13, 14)], int(fields[19])

def descendants():
    """Every process below this one: pid -> (ppid, times, start)."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                table[int(entry)] = stat(entry)
            except (OSError, ValueError, IndexError):
                pass
    below, frontier = {}, [os.getpid()]
    while frontier:
        parent = frontier.pop()
        for pid, info in table.items():
            if info[0] == parent and pid not in below:
                below[pid] = info
                frontier.append(pid)
    return below

def name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode(errors="replace")) or "?"
    except OSError:
        return "?"

def fresh_home(count):
    for entry in os.listdir(home):
        subprocess.run(["rm", "-rf", os.path.join(home, entry)], check=True)
    subprocess.run(["cp", "-a", f"{work}/seed-{count}/.", home + "/"], check=True)

def one_start(build, count, shot):
    fresh_home(count)
    own_before = os.times()
    start = time.monotonic()
    app = subprocess.Popen([f"{build}/Hushwarden.app/Contents/bin/Hushwarden"], stdin=subprocess.DEVNULL,
                           stdout=open(f"{work}/app.log", "w"), stderr=subprocess.STDOUT)
    seen = {}  # (pid, start) -> program name, as last seen
    while time.monotonic() - start < span:
        for pid, info in descendants().items():
            if pid != app.pid:
                seen[(pid, info[2])] = name(pid)
        time.sleep(0.02)
    alive = descendants()
    own_after = os.times()
    # The application with its reaped children, every process still below this one, and the
    # orphans this process reaped meanwhile.
    ticks = sum(sum(info[1]) for info in alive.values())
    reaped = (own_after.children_user + own_after.children_system) - (own_before.children_user + own_before.children_system)
    ms = ticks * 1000 / tick + reaped * 1000
    if shot:
        subprocess.run(["import", "-window", "root", shot], check=False)
        subprocess.run(["cp", f"{work}/app.log", shot[:-len(".png")] + ".log"], check=False)
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
    for pid in descendants():  # what it left behind
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    while True:
        try:
            if os.waitpid(-1, 0)[0] == 0:
                break
        except ChildProcessError:
            break
    workers = sum(1 for n in seen.values() if "folder-worker" in n)
    return ms, workers, sorted(set(seen.values()))

results = {(b, c): [] for b in builds for c in counts}
others = {}
for r in range(rounds):
    for count in counts:
        order = builds[r % len(builds):] + builds[:r % len(builds)]
        for build in order:
            shot = ""
            if shots and r == 0:
                label = "-".join(build.rstrip("/").split("/")[-2:])
                shot = f"{shots}/store-{count}-build-{builds.index(build) + 1}-{label}.png"
            ms, workers, names = one_start(build, count, shot)
            results[(build, count)].append((ms, workers))
            others.setdefault(build, set()).update(names)
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            print(f"round {r + 1} store {count:3} build {builds.index(build) + 1}: {ms:8.0f} ms, "
                  f"{workers} workers (load {load})", flush=True)

print()
print(f"Processor time of the first {span:.0f} s after the start, {rounds} interleaved rounds "
      f"(median [min-max]); workers: folder workers started")
for i, build in enumerate(builds):
    print(f"  build {i + 1}: {build}")
print()
print(f"{'store':>5}  {'build':>5}  {'cpu ms median':>13}  {'range':>15}  {'workers':>11}  {'vs build 1':>10}")
for count in counts:
    base = statistics.median(ms for ms, _ in results[(builds[0], count)])
    for i, build in enumerate(builds):
        values = [ms for ms, _ in results[(build, count)]]
        workers = [w for _, w in results[(build, count)]]
        med = statistics.median(values)
        ratio = f"{med / base:.2f}x" if base > 0 else "-"
        print(f"{count:>5}  {i + 1:>5}  {med:13.0f}  {min(values):7.0f}-{max(values):<7.0f}  "
              f"{statistics.median(workers):>4.0f} [{min(workers)}-{max(workers)}]  {ratio:>10}")
print()
for i, build in enumerate(builds):
    print(f"build {i + 1} started: {', '.join(sorted(others.get(build, []))) or 'nothing'}")
PY
