#!/usr/bin/env bash
# Wall time, alerts per second and peak memory of pdcsim over scenarios of 10^4, 10^5 and 10^6
# alerts (start, power-on, N times `alert 0x04`, stop), with and without an expectation after
# each alert, run with --json to /dev/null in deterministic mode. Memory that stays the same
# from 10^4 to 10^6 means the run keeps nothing per event; times that grow tenfold with the
# alerts mean the expectations stay linear.
#
#   bench/pdcsim_scale.sh [build dir] [largest power of ten]
set -euo pipefail
build=${1:-build/release}
largest=${2:-6}
pdcsim="$build/pdcsim"
[[ -x $pdcsim ]] || { echo "no $pdcsim: make build PRESET=release" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$pdcsim" "$work" "$largest" <<'PY'
import os, resource, subprocess, sys, time

pdcsim, work, largest = sys.argv[1], sys.argv[2], int(sys.argv[3])
print(f"{'scenario':<28} {'alerts':>9} {'seconds':>9} {'alerts/s':>10} {'peak RSS MB':>12}")
for power in range(4, largest + 1):
    alerts = 10 ** power
    for expect in (False, True):
        path = os.path.join(work, f"alerts{power}{'e' if expect else ''}.txt")
        with open(path, "w") as f:
            f.write("start\npower-on\n")
            line = "alert 0x04\n" + ("expect i2c op=read reg=ALERT data=04\n" if expect else "")
            f.write(line * alerts)
            f.write("stop\n")
        # Each run in a child of its own, so that its peak is its own and not an earlier one's.
        # /usr/bin/time measures from a small process; without it the child's peak includes
        # the Python process it was started from (a few MB more).
        if os.access("/usr/bin/time", os.X_OK):
            start = time.monotonic()
            run = subprocess.run(["/usr/bin/time", "-f", "%x %M", pdcsim, "run", path, "--json"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            took = time.monotonic() - start
            fields = run.stderr.split()[-2:]
            out = [fields[0], str(took), fields[1]]
        else:
            probe = ("import resource, subprocess, sys, time\n"
                     "start = time.monotonic()\n"
                     "code = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL)\n"
                     "took = time.monotonic() - start\n"
                     "print(code, took, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
            out = subprocess.run([sys.executable, "-c", probe, pdcsim, "run", path, "--json"],
                                 capture_output=True, text=True, check=True).stdout.split()
        code, took, rss_kb = int(out[0]), float(out[1]), int(out[2])
        if code != 0:
            sys.exit(f"pdcsim failed on {path} (exit {code})")
        name = "alert" + (" + expect" if expect else "")
        print(f"{name:<28} {alerts:>9} {took:>9.2f} {alerts / took:>10.0f} {rss_kb / 1024:>12.1f}")
        os.remove(path)
PY
