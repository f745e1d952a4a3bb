#!/usr/bin/env bash
# The launcher's children in the running application, through the fixture
# program and its page: a bundle granted llm and scrape starts from the page;
# the inference sidecar comes up (llm_sidecar_started reaches the page), the
# bundle's generation returns through the relay, its confined render host
# keeps its profile in webview2/<script id>, and the signed device profile
# carries the sidecar's summary. Where user namespaces are refused no render
# host starts: the bundle's scrape answers the fence's reason and the fence's
# one line about that road is logged. After the exit no child is left.
#   app_children_test.sh <quelvo-app-fixture> <quelvo_sign_fixture_bundle> <quelvo-llm-sidecar>
#                        <quelvo-render-host> <test model>
set -uo pipefail
app=$1
sign=$2
sidecar=$3
render=$4
model=$5
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/road_lib.sh"
out=$work/stdout

# Copies of their own, so the last check sees only this test's children.
mkdir -p "$work/bin"
cp "$sidecar" "$work/bin/sidecar"; cp "$render" "$work/bin/render-host"
export QUELVO_LLM_SIDECAR_EXE=$work/bin/sidecar QUELVO_RENDER_HOST_EXE=$work/bin/render-host
mkdir -p "$XDG_DATA_HOME/com.quelvo.app/models/llama/r1"
cp "$model" "$XDG_DATA_HOME/com.quelvo.app/models/llama/r1/llama.gguf"
host_data=$XDG_STATE_HOME/com.quelvo.app/data/bundle-host/fixture.llm
mkdir -p "$host_data"
host_data=$(realpath "$host_data")
# Where no render host can start, the scrape is refused before any fetch.
scrape_call=
[ "$user_namespaces" = 1 ] ||
  scrape_call="try { out.scraped = await __quelvo.scrape('http://127.0.0.1:9/', { script: 'document.title', timeout: 5000 }); }
  catch (e) { out.scraped = { error: e.message }; }"
script="(async () => {
  const out = { scrape: typeof __quelvo.scrape };
  $scrape_call
  try {
    await __quelvo.llm.loadModel({ modelId: 'llama', modelPath: 'llama' });
    const g = await __quelvo.llm.generate('hello', { modelId: 'llama', maxTokens: 4 });
    out.response = typeof g.response;
  } catch (e) { out.error = e.message; }
  require('fs').writeFileSync(process.env.HOST_DATA_DIR + '/llm.json', JSON.stringify(out));
  setInterval(() => {}, 1000);
})();"
caps='{"script":{"fs":{"allow_read":["'$host_data'"],"allow_write":["'$host_data'"]},
  "llm":{"enabled":true,"generate":true,"load_models":true,"allowed_models":["llama"]},
  "scrape":{"enabled":true,"allow_outbound":["*"]}}}'
key=$("$sign" "$work/bundle" fixture.llm "$script" "$caps") || { echo "FAIL: no bundle"; exit 1; }
"$app" --verification-key="$key" --scenario="children:$work/bundle/content/index.js" --exit-when="$work/go" \
  >"$out" 2>"$work/stderr" &
pid=$!
expect() { wait_for "$out" "$1" || fail "no line: $1"; }
expect 'fixture: children start ok=true value={"state":"Started","scriptId":"fixture.llm"}'
expect 'fixture: children event llm_sidecar_started null'
expect 'fixture: children profile ok=true llm_runtime={"backend":"CPU","gpu_layers":0,"gpu_offload":false,"gpus":"none"}'
wait_for "$host_data/llm.json" '"response"' || fail "no generation: $(cat "$host_data/llm.json" 2>/dev/null)"
grep -qF '"scrape":"function"' "$host_data/llm.json" || fail "no scrape surface: $(cat "$host_data/llm.json")"
profile=$XDG_STATE_HOME/com.quelvo.app/data/webview2/fixture.llm
if [ "$user_namespaces" = 1 ]; then
  [ "$(stat -c %a "$profile")" = 700 ] || fail "the render host's folder is not 0700"
  wait_for "$out" 'render-host: {"ready":true}' || fail "the render host never got ready"
  [ -d "$profile/.cache/quelvo-render-host" ] || fail "no render host profile in $profile"
  pgrep -f "$work/bin/render-host" >/dev/null || fail "no render host runs"
  grep -qF "$road_warning" "$out" "$work/stderr" && fail "the fence says user namespaces are refused, yet they are offered here"
else
  echo "  user namespaces are refused here ($user_namespaces_why): the scrape's refusal is checked instead of a render host"
  grep -qF "$road_scrape_refusal" "$host_data/llm.json" ||
    fail "the scrape did not answer the road's reason: $(cat "$host_data/llm.json")"
  grep -qF "$road_warning" "$out" "$work/stderr" || fail "the fence did not log its line about user namespaces"
  [ -e "$profile" ] && fail "a render host folder was made where none can start"
  pgrep -f "$work/bin/render-host" >/dev/null && fail "a render host runs where user namespaces are refused"
fi
pgrep -f "$work/bin/sidecar" >/dev/null || fail "no sidecar runs"
touch "$work/go"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
for _ in $(seq 1 50); do
  pgrep -f "$work/bin/" >/dev/null || break
  sleep 0.1
done
pgrep -f "$work/bin/" >/dev/null && fail "a child outlived the application"
[ "$failures" = 0 ] && echo "app children: all checks passed"
exit "$failures"
