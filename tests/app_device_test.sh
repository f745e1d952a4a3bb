#!/usr/bin/env bash
# The device description through the real program: the boot snapshot reaches
# the log and the session the page sets, and the signed profile the page asks
# for verifies with openssl against the key device_get_identity answers.
#   app_device_test.sh <quelvo-app-fixture>
set -uo pipefail
app=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config ProgramData=$work/pd
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
has() { grep -qF -- "$2" "$1" || fail "no line in $(basename "$1"): $2"; }

out=$work/device.out
timeout 60 "$app" --scenario=device --exit-when-ready >"$out" 2>"$out.err"
rc=$?
[ "$rc" = 0 ] || fail "the run ended with $rc"
has "$out" 'fixture: ready'
cat "$out" "$out.err" >"$work/all"
has "$work/all" '[device] snapshot ready (native reading): hasDevice=true kind=desktop os=linux'
has "$out" 'fixture: session carried device=true'
has "$out" 'fixture: device_profile_collect ok=true value={"platform":{"kind":"desktop","os":"linux",'

# The signed body, checked by an independent verifier.
/usr/bin/python3 - "$out" "$work" <<'PY' || fail "the signed profile does not verify"
import base64, json, subprocess, sys
out, work = sys.argv[1], sys.argv[2]
lines = open(out, encoding="utf-8").read().splitlines()
def value(prefix):
    for l in lines:
        i = l.find(prefix)
        if i >= 0:
            return json.loads(l[i + len(prefix):])
    sys.exit("missing: " + prefix)
ident = value("fixture: device_get_identity ok=true value=")
signed = value("fixture: device_profile_signed ok=true value=")
body = signed["body"]
assert signed["signError"] is None, signed
sig = json.loads(body)["signature_b64"]
assert len(sig) == 88 and sig.endswith("=="), sig
prefix, suffix = '{"observation":', ',"signature_b64":"' + sig + '"}'
assert body.startswith(prefix) and body.endswith(suffix)
obs_text = body[len(prefix):-len(suffix)]
assert json.loads(obs_text)["worker_id"] == "w-dev"
key = base64.b64decode(ident["pubkeyB64"])
open(work + "/pub.der", "wb").write(bytes.fromhex("302a300506032b6570032100") + key)
open(work + "/msg", "wb").write(b"quelvo-device-profile-v1\n" + obs_text.encode("utf-8"))
open(work + "/sig", "wb").write(base64.b64decode(sig))
r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", work + "/pub.der", "-keyform", "DER",
                    "-rawin", "-in", work + "/msg", "-sigfile", work + "/sig"], capture_output=True)
sys.exit(r.returncode)
PY

for entry in device.id device.signingSeed; do
  secret-tool clear service com.quelvo.app account "$entry" 2>/dev/null
done
if [ "$failures" -ne 0 ]; then
  echo "--- out"; cat "$out"; echo "--- err"; tail -20 "$out.err"
  exit 1
fi
echo "all checks passed"
