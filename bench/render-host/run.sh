#!/bin/bash
# Side-by-side benchmark of quelvo-render-host against a warm headless Chromium.
#   run.sh HOST_BIN WORK_DIR [ITERATIONS]
set -euo pipefail
host=$1 work=$2 iterations=${3:-50}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
# playwright-core at the locked version, installed beside a copy of the script
# so that Node finds it from there.
cp "$here/package.json" "$here/package-lock.json" "$here/bench.mjs" "$work/"
if [ ! -d "$work/node_modules/playwright-core" ]; then
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
fi
exec "$here/../../scripts/headless" node "$work/bench.mjs" "$host" "$iterations"
