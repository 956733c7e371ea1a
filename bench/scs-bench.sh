#!/usr/bin/env bash
# Runs build/bench/scs_bench over a soft token with two certificates and the
# EC certificate's simulated PIN, in a configuration of its own.
#   bench/scs-bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-40}
. "$root/tests/client/client-run.sh" "$build" "$root" soft
set -- "$build" "$root" soft "$build/bench/scs_bench"
. "$root/tests/plugin/scs-run.sh"
hold_ports 1
port=${held_ports[0]}
scs_configure "[SCS]\nPorts=$port\n"
# No trace file: the bench measures the service, not the trace.
sed -i '/^\[Trace\]/,$d' "$out/global.cfg"
printf '[Plugin]\nAllowed=scs_bench,2\n' >> "$out/global.cfg"
sed -i '0,/^Allowed=uvn,2$/{//d}' "$out/global.cfg"
scs_simulate_pin "$out/ec.der"
unset DISPLAY WAYLAND_DISPLAY UVN_UI
${SCS_BENCH_WRAP:-} "$build/bench/scs_bench" "$rounds"
