#!/usr/bin/env bash
# The static-site router in the running application, through the fixture
# program: a static bundle in the manifest store is served on the router's
# port to curl with the six head lines; a path outside its content folder is
# refused; the router answers on 127.0.0.1 only.
#   app_static_router_test.sh <quelvo-app-fixture>
set -uo pipefail
app=$1
source "$(dirname "${BASH_SOURCE[0]}")/app_test_lib.sh"
out=$work/stdout

mkdir -p "$work/bundles/site/content/docs"
printf '<h1>site</h1>' >"$work/bundles/site/content/index.html"
printf 'body{}' >"$work/bundles/site/content/docs/style.css"
printf 'SECRET' >"$work/outside.txt"
# A free port: bound and let go at once.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$app" --static-router-port="$port" --manifest-db="$work/manifest.db" \
  --static-bundle="site,/site,$work/bundles/site" --scenario=static-router --exit-when-ready=0 \
  --exit-when="$work/done" >"$out" 2>&1 &
pid=$!
wait_for "$out" "static-site router bound at http://127.0.0.1:$port" || fail "no bound line"
wait_for "$out" "fixture: static-router scenario ready" || fail "the page did not start"

expected=$(printf 'HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 13\r\nCache-Control: no-store\r\nX-Served-By: tavro-static-router\r\nConnection: close\r\n\r\n<h1>site</h1>')
got=$(curl -s -i --http1.0 "http://127.0.0.1:$port/site/")
[ "$got" = "$expected" ] || fail "index answer: $(printf '%q' "$got")"
got=$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "http://127.0.0.1:$port/site/docs/style.css")
[ "$got" = "200 text/css; charset=utf-8" ] || fail "style answer: $got"
got=$(curl -s --path-as-is -w ' %{http_code}' "http://127.0.0.1:$port/site/../outside.txt")
[ "$got" = "Forbidden 403" ] || fail "dot-dot answer: $got"
got=$(curl -s --path-as-is -w ' %{http_code}' "http://127.0.0.1:$port/site/$work/outside.txt")
case "$got" in "Forbidden 403" | "Not Found 404") ;; *) fail "absolute remainder: $got" ;; esac
curl -s -o /dev/null "http://127.0.0.2:$port/site/" && fail "answered on 127.0.0.2"

touch "$work/done"
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || fail "the program exited $code"
[ "$failures" = 0 ] && echo "app static router: all checks passed"
exit "$failures"
