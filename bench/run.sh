#!/usr/bin/env bash
# Whole-program benchmarks of qaro-connect; `make bench` runs them (release build).
#   bash bench/run.sh BUILD_DIR            e.g. build/release
# Environment (all optional):
#   BENCH_ONLY="1 4"        run only these benchmarks (1..8)
#   BENCH_QUIET_WAIT=600    first wait up to this many seconds for the 1-minute load
#                           average to fall below BENCH_QUIET_LOAD (default 0.5)
#   BENCH_STREAM_MIB=256    size of the streamed reply in benchmark 4
#   BENCH_ROUNDS=3          rounds of benchmark 4 (direct, proxy, nginx each round)
#   BENCH_WRK_SECONDS=10    duration of the wrk run in benchmark 8
#   BENCH_STREAMS=1000      concurrent chats in benchmark 7
#   BENCH_BIN=PATH          measure this qaro-connect instead of BUILD_DIR's (a candidate)
#
# Everything listens on and talks to 127.0.0.1. Every process started here has a
# deadline of its own and is stopped by its PID when the script ends.
set -euo pipefail

BUILD=${1:-build/release}
BIN=${BENCH_BIN:-$BUILD/src/qaro-connect}
FAKE=$BUILD/tests/support/fake-engine
UPSTREAM=$BUILD/bench/bench-upstream
CLIENT=$BUILD/bench/bench-client
RELAY=$BUILD/bench/bench-relay
PARSE=$BUILD/bench/parse_models_bench
ONLY=${BENCH_ONLY:-1 2 3 4 5 6 7 8}
STREAM_MIB=${BENCH_STREAM_MIB:-256}
ROUNDS=${BENCH_ROUNDS:-3}
WRK_SECONDS=${BENCH_WRK_SECONDS:-10}
STREAMS=${BENCH_STREAMS:-1000}
QUIET_WAIT=${BENCH_QUIET_WAIT:-0}
QUIET_LOAD=${BENCH_QUIET_LOAD:-0.5}
BUILTIN_PORTS="11434 8080 8081 1234 8000"
CHAT_BODY='{"engine_id":"bench","messages":[{"role":"user","content":"Say something long."}]}'
ENGINE_BODY='{"max_tokens":1024,"messages":[{"content":"Say something long.","role":"user"}],"model":"bench-model","stream":true,"temperature":0.7}'

for f in "$BIN" "$FAKE" "$UPSTREAM" "$CLIENT" "$RELAY" "$PARSE"; do
  [ -x "$f" ] || { echo "bench: missing $f (build the release preset first)" >&2; exit 1; }
done
for tool in hyperfine curl nginx wrk strip; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash scripts/install-deps.sh bench)" >&2; exit 1; }
done
NGINX=$(command -v nginx)

# 1,000 chats at once each scan 7 targets: the proxy may hold ~9,000 sockets for a moment.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -ge 16384 ]; then ulimit -Sn 16384; else ulimit -Sn "$hard"; fi
[ "$(ulimit -Sn)" -ge 10000 ] || echo "bench: only $(ulimit -Sn) descriptors; benchmark 7 may see refusals" >&2

WORK=$(mktemp -d /tmp/qaro-bench.XXXXXX)
SUMMARY=$WORK/summary.txt
: >"$SUMMARY"
STARTED=()  # PIDs of what this script started (each a `timeout` wrapper or our own tool)
HOLD_FDS=()

stop_all() {
  local pid
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  STARTED=()
}
cleanup() {
  stop_all
  local fd
  for fd in "${HOLD_FDS[@]}"; do eval "exec ${fd}>&-" 2>/dev/null || true; done
  if [ -s "$SUMMARY" ]; then cp "$SUMMARY" "$BUILD/bench/summary.txt" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s\n' "$*" >&2; }
LOADS=""
section() {  # announces a benchmark and notes the 1-minute load average as it starts
  say "$* [load $(cut -d' ' -f1-3 /proc/loadavg)]"
  LOADS="$LOADS $(echo "$1" | awk '{print $2}' | tr -d .)=$(load1)"
}
record() { printf '%s\n' "$*" | tee -a "$SUMMARY" >&2; }
want() { [[ " $ONLY " == *" $1 "* ]]; }
load1() { cut -d' ' -f1 /proc/loadavg; }
# awk arithmetic, printed with the given format: calc FORMAT EXPRESSION
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# The child a `timeout` wrapper started (the program being measured).
child_of() {
  local parent=$1 i kid
  for i in $(seq 1 100); do
    kid=$(pgrep -P "$parent" | head -1 || true)
    [ -n "$kid" ] && { echo "$kid"; return 0; }
    sleep 0.02
  done
  return 1
}
# utime + stime of a process in seconds.
cpu_of() {
  local ticks
  ticks=$(sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}')
  calc '%.2f' "$ticks / $(getconf CLK_TCK)"
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Percentile (0..100) of a file of numbers, one a line, interpolated like bench-client.
pct() {
  sort -g "$1" | awk -v p="$2" '{ v[NR - 1] = $1 } END {
    if (NR == 0) { print 0; exit }
    r = p / 100 * (NR - 1); lo = int(r); hi = (lo + 1 < NR) ? lo + 1 : NR - 1
    printf "%.3f", v[lo] + (v[hi] - v[lo]) * (r - lo) }'
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_lines() {  # wait_lines FILE N: until FILE has N lines (10 s at most)
  local i
  for i in $(seq 1 500); do
    [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ] && return 0
    sleep 0.02
  done
  say "bench: timed out waiting for $1"
  return 1
}

# A tool of ours that serves until the end of its stdin: started with stdin from a FIFO
# this script holds open. Sets TPORT and TPID.
start_tool() {
  local fifo=$WORK/tool.$RANDOM.fifo out=$WORK/tool.$RANDOM.port fd
  mkfifo "$fifo"
  "$@" <"$fifo" >"$out" &
  TPID=$!
  STARTED+=("$TPID")
  exec {fd}>"$fifo"
  HOLD_FDS+=("$fd")
  wait_lines "$out" 1
  TPORT=$(head -1 "$out")
}
# The fast local engine. Sets UPORT and UPID.
start_upstream() {
  start_tool "$UPSTREAM" --lifetime-s 900 "$@"
  UPORT=$TPORT
  UPID=$TPID
}
# The floor: a minimal relay in front of UPORT. Sets RPORT and RPID.
start_relay() {
  start_tool "$RELAY" --upstream-port "$UPORT" --buffer-bytes 32768 --lifetime-s 900
  RPORT=$TPORT
  RPID=$TPID
}

write_engine_config() {  # write_engine_config FILE PORT
  printf '{"engines":[{"id":"bench","name":"Bench","kind":"openai","base_url":"http://127.0.0.1:%s/v1"}]}\n' \
    "$2" >"$1"
}

# Serve mode on an ephemeral port. Sets SPORT, SPID (the program), STOKEN.
start_serve() {  # start_serve CONFIG
  local err=$WORK/serve.$RANDOM.err i wrapper
  QARO_LOCAL_CONFIG=$1 timeout 900 "$BIN" -no-browser -relay-url= -port 0 2>"$err" &
  wrapper=$!
  STARTED+=("$wrapper")
  SPID=$(child_of "$wrapper")
  SPORT=
  for i in $(seq 1 500); do
    SPORT=$(sed -n 's|.*Local UI fallback: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$err")
    [ -n "$SPORT" ] && break
    sleep 0.01
  done
  [ -n "$SPORT" ] || { say "bench: serve mode did not start: $(cat "$err")"; return 1; }
  STOKEN=$(curl -s --max-time 5 "http://127.0.0.1:$SPORT/" | grep -oE '[0-9a-f]{48}' | head -1)
  [ -n "$STOKEN" ] || { say "bench: no token on GET /"; return 1; }
}
# Serve mode on an ephemeral port, measured before it has served anything. Sets SRSS_IDLE too.
start_serve_idle() {
  local err=$WORK/serve.$RANDOM.err i wrapper
  QARO_LOCAL_CONFIG=$1 timeout 900 "$BIN" -no-browser -relay-url= -port 0 2>"$err" &
  wrapper=$!
  STARTED+=("$wrapper")
  SPID=$(child_of "$wrapper")
  SPORT=
  for i in $(seq 1 500); do
    SPORT=$(sed -n 's|.*Local UI fallback: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$err")
    [ -n "$SPORT" ] && break
    sleep 0.01
  done
  [ -n "$SPORT" ] || { say "bench: serve mode did not start: $(cat "$err")"; return 1; }
  sleep 1
  SRSS_IDLE=$(rss_kib "$SPID")
  STOKEN=$(curl -s --max-time 5 "http://127.0.0.1:$SPORT/" | grep -oE '[0-9a-f]{48}' | head -1)
  [ -n "$STOKEN" ] || { say "bench: no token on GET /"; return 1; }
}

# nginx in front of UPORT, proxy_buffering off, on loopback ports of its own: NPORT with
# Debian's defaults otherwise, NPORT32 with proxy_buffer_size 32k. Sets NPID (the master).
start_nginx() {
  local dir=$WORK/nginx.$RANDOM wrapper i
  mkdir -p "$dir/logs" "$dir/tmp"
  NPORT=$("$CLIENT" freeport)
  NPORT32=$("$CLIENT" freeport)
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$NPORT;
    location / {
      proxy_pass http://127.0.0.1:$UPORT;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
  # The same with a 32 KiB read buffer, like the chat proxy's copy (the default is 4 KiB).
  server {
    listen 127.0.0.1:$NPORT32;
    location / {
      proxy_pass http://127.0.0.1:$UPORT;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_buffer_size 32k;
      proxy_buffers 4 32k;          # only so that the busy-buffers check passes
      proxy_busy_buffers_size 64k;
    }
  }
}
EOF
  timeout 900 "$NGINX" -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" &
  wrapper=$!
  STARTED+=("$wrapper")
  NPID=$(child_of "$wrapper")
  for i in $(seq 1 250); do
    port_open "$NPORT" && port_open "$NPORT32" && return 0
    sleep 0.02
  done
  say "bench: nginx did not start: $(cat "$dir/logs/error.log")"
  return 1
}
nginx_cpu() {  # master and workers
  local total=0 p
  for p in $NPID $(pgrep -P "$NPID" || true); do
    total=$(calc '%.2f' "$total + $(cpu_of "$p")")
  done
  echo "$total"
}

# ---------------------------------------------------------------------------------------
if [ "$QUIET_WAIT" -gt 0 ]; then
  say "bench: waiting up to ${QUIET_WAIT}s for the load average to fall below $QUIET_LOAD"
  end=$((SECONDS + QUIET_WAIT))
  while [ $SECONDS -lt $end ] && awk "BEGIN { exit !($(load1) >= $QUIET_LOAD) }"; do sleep 10; done
fi
record "# qaro-connect benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC')"
record "# machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(awk '/MemTotal/ {printf "%.1f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r)"
commit=$(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=$(git -C "$(dirname "$0")" status --porcelain --untracked-files=no -- ../src 2>/dev/null | wc -l)
record "# load average at start: $(cut -d' ' -f1-3 /proc/loadavg); binary: $BIN (commit $commit, $dirty changed files under src/)"

closed_builtins() {
  local p
  for p in $BUILTIN_PORTS; do
    if port_open "$p"; then say "bench: built-in port $p is open; the scan figures need it closed"; return 1; fi
  done
}

# 1. Scan over 25 targets against curl --parallel over the same 25 model lists.
if want 1; then
  section "== 1. scan: 25 targets (5 closed built-in, 20 fake engines) vs curl --parallel"
  if closed_builtins; then
    fifo=$WORK/fake.fifo
    mkfifo "$fifo"
    timeout 900 "$FAKE" --count 20 --models bench-a,bench-b <"$fifo" >"$WORK/fake.ports" &
    STARTED+=("$!")
    exec {fd}>"$fifo"
    HOLD_FDS+=("$fd")
    wait_lines "$WORK/fake.ports" 20
    {
      printf '{"engines":['
      i=0
      while read -r p; do
        [ $i -gt 0 ] && printf ','
        printf '{"id":"fake-%d","kind":"openai","base_url":"http://127.0.0.1:%s/v1"}' "$i" "$p"
        i=$((i + 1))
      done <"$WORK/fake.ports"
      printf ']}\n'
    } >"$WORK/scan25.json"
    : >"$WORK/curl25.cfg"
    for p in $BUILTIN_PORTS $(cat "$WORK/fake.ports"); do
      printf 'url = "http://127.0.0.1:%s/v1/models"\noutput = "/dev/null"\n' "$p" >>"$WORK/curl25.cfg"
    done
    running=$(QARO_LOCAL_CONFIG=$WORK/scan25.json "$BIN" -scan-only | grep -c '"running": true' || true)
    [ "$running" = 20 ] || say "bench: expected 20 running engines in the scan, saw $running"
    QARO_LOCAL_CONFIG=$WORK/scan25.json hyperfine -N --style basic --warmup 5 --runs 60 -i \
      --export-csv "$WORK/scan25.csv" \
      -n qaro-scan-only "$BIN -scan-only" \
      -n curl-parallel "curl -s --parallel --parallel-immediate --parallel-max 50 -K $WORK/curl25.cfg" >&2
    q=$(awk -F, '$1=="qaro-scan-only" {printf "%.2f", $5*1000}' "$WORK/scan25.csv")
    c=$(awk -F, '$1=="curl-parallel" {printf "%.2f", $5*1000}' "$WORK/scan25.csv")
    record "1 scan 25 targets: qaro-connect -scan-only median ${q} ms, curl --parallel median ${c} ms, ratio $(calc '%.2f' "$q / $c") (goal <= 1.00)"
  fi
fi

# 2. Start-up: -version, and -scan-only with nothing running.
if want 2; then
  section "== 2. -version and -scan-only with nothing running"
  if closed_builtins; then
    QARO_LOCAL_CONFIG=$WORK/no-such-engines.json hyperfine -N --style basic --warmup 10 --runs 100 \
      --export-csv "$WORK/startup.csv" \
      -n version "$BIN -version" \
      -n scan-only-empty "$BIN -scan-only" >&2
    v=$(awk -F, '$1=="version" {printf "%.2f", $5*1000}' "$WORK/startup.csv")
    s=$(awk -F, '$1=="scan-only-empty" {printf "%.2f", $5*1000}' "$WORK/startup.csv")
    record "2 start-up: -version median ${v} ms, -scan-only (nothing running) median ${s} ms (goal < 10 ms each)"
  fi
fi

# 3. Model-list parsing, 2 MiB.
if want 3; then
  section "== 3. parseModels on a 2 MiB list (Google Benchmark)"
  "$PARSE" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$WORK/parse.csv" --benchmark_out_format=csv >&2
  # bytes_per_second comes from CPU time; MB = 10^6 bytes.
  o=$(awk -F, '$1 ~ /parseModels\/openai_2MiB_median/ {printf "%.0f", $6/1e6}' "$WORK/parse.csv")
  l=$(awk -F, '$1 ~ /parseOllamaModels\/ollama_2MiB_median/ {printf "%.0f", $6/1e6}' "$WORK/parse.csv")
  ot=$(awk -F, '$1 ~ /parseModels\/openai_2MiB_median/ {printf "%.2f", $4}' "$WORK/parse.csv")
  f=$(awk -F, '$1 ~ /floor\/basic_parser_null_handler_openai_2MiB_median/ {printf "%.0f", $6/1e6}' "$WORK/parse.csv")
  record "3 parse 2 MiB model list: parseModels ${o} MB/s (${ot} ms CPU per list), parseOllamaModels ${l} MB/s (goal >= 300 MB/s); floor: Boost.JSON basic_parser with a null handler ${f} MB/s"
fi

# 4. Streaming throughput: direct, through qaro-connect, through nginx.
if want 4; then
  section "== 4. streaming ${STREAM_MIB} MiB: direct, qaro-connect, nginx (proxy_buffering off)"
  start_upstream --stream-bytes $((STREAM_MIB * 1024 * 1024)) --chunk-bytes 65536
  write_engine_config "$WORK/engines4.json" "$UPORT"
  start_serve "$WORK/engines4.json"
  start_nginx
  start_relay
  : >"$WORK/t4.direct"; : >"$WORK/t4.proxy"; : >"$WORK/t4.nginx"; : >"$WORK/t4.nginx32"; : >"$WORK/t4.relay"
  proxy_cpu=0; nginx_cpu_total=0; proxy_bytes=0; nginx_bytes=0; relay_cpu=0; relay_bytes=0; nginx32_cpu=0; nginx32_bytes=0
  for round in $(seq 1 "$ROUNDS"); do
    out=$("$CLIENT" stream --port "$UPORT" --path /v1/chat/completions --body "$ENGINE_BODY" --timeout-s 120 || true)
    echo "$out" | sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' >>"$WORK/t4.direct"
    say "  round $round direct: $out"

    before=$(cpu_of "$SPID")
    out=$("$CLIENT" stream --port "$SPORT" --path /api/chat --header "X-QARO-Token: $STOKEN" --body "$CHAT_BODY" --timeout-s 120 || true)
    after=$(cpu_of "$SPID")
    echo "$out" | sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' >>"$WORK/t4.proxy"
    proxy_cpu=$(calc '%.2f' "$proxy_cpu + $after - $before")
    proxy_bytes=$(calc '%.0f' "$proxy_bytes + $(echo "$out" | sed -n 's/.*body_bytes=\([0-9]*\).*/\1/p')")
    say "  round $round qaro-connect: $out cpu=$(calc '%.2f' "$after - $before")s"

    before=$(nginx_cpu)
    out=$("$CLIENT" stream --port "$NPORT" --path /v1/chat/completions --body "$ENGINE_BODY" --timeout-s 120 || true)
    after=$(nginx_cpu)
    echo "$out" | sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' >>"$WORK/t4.nginx"
    nginx_cpu_total=$(calc '%.2f' "$nginx_cpu_total + $after - $before")
    nginx_bytes=$(calc '%.0f' "$nginx_bytes + $(echo "$out" | sed -n 's/.*body_bytes=\([0-9]*\).*/\1/p')")
    say "  round $round nginx: $out cpu=$(calc '%.2f' "$after - $before")s"

    before=$(nginx_cpu)
    out=$("$CLIENT" stream --port "$NPORT32" --path /v1/chat/completions --body "$ENGINE_BODY" --timeout-s 120 || true)
    after=$(nginx_cpu)
    echo "$out" | sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' >>"$WORK/t4.nginx32"
    nginx32_cpu=$(calc '%.2f' "$nginx32_cpu + $after - $before")
    nginx32_bytes=$(calc '%.0f' "$nginx32_bytes + $(echo "$out" | sed -n 's/.*body_bytes=\([0-9]*\).*/\1/p')")
    say "  round $round nginx proxy_buffer_size 32k: $out cpu=$(calc '%.2f' "$after - $before")s"

    before=$(cpu_of "$RPID")
    out=$("$CLIENT" stream --port "$RPORT" --path /v1/chat/completions --body "$ENGINE_BODY" --timeout-s 120 || true)
    after=$(cpu_of "$RPID")
    echo "$out" | sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' >>"$WORK/t4.relay"
    relay_cpu=$(calc '%.2f' "$relay_cpu + $after - $before")
    relay_bytes=$(calc '%.0f' "$relay_bytes + $(echo "$out" | sed -n 's/.*body_bytes=\([0-9]*\).*/\1/p')")
    say "  round $round floor relay: $out cpu=$(calc '%.2f' "$after - $before")s"
  done
  d=$(pct "$WORK/t4.direct" 50); p=$(pct "$WORK/t4.proxy" 50); n=$(pct "$WORK/t4.nginx" 50); r=$(pct "$WORK/t4.relay" 50)
  mib=$STREAM_MIB
  pc=$(calc '%.2f' "$proxy_cpu / ($proxy_bytes / 1073741824)")
  nc=$(calc '%.2f' "$nginx_cpu_total / ($nginx_bytes / 1073741824)")
  rc=$(calc '%.2f' "$relay_cpu / ($relay_bytes / 1073741824)")
  n32=$(pct "$WORK/t4.nginx32" 50)
  n32c=$(calc '%.2f' "$nginx32_cpu / ($nginx32_bytes / 1073741824)")
  record "4 stream ${mib} MiB, median wall: direct ${d} s ($(calc '%.0f' "$mib / $d") MiB/s), qaro-connect ${p} s ($(calc '%.0f' "$mib / $p") MiB/s), nginx ${n} s ($(calc '%.0f' "$mib / $n") MiB/s); throughput vs nginx $(calc '%.2f' "$n / $p")x (goal >= 1.5x)"
  record "4 CPU per GiB relayed: qaro-connect ${pc} s/GiB, nginx ${nc} s/GiB, ratio $(calc '%.2f' "$pc / $nc") (goal <= 0.50)"
  record "4 nginx with proxy_buffer_size 32k: ${n32} s ($(calc '%.0f' "$mib / $n32") MiB/s), ${n32c} CPU s/GiB; qaro-connect against it: throughput $(calc '%.2f' "$n32 / $p")x, CPU ratio $(calc '%.2f' "$pc / $n32c")"
  record "4 floor (minimal blocking relay, same 32 KiB copy): ${r} s ($(calc '%.0f' "$mib / $r") MiB/s), ${rc} CPU s/GiB"
  stop_all
fi

# 5. Added latency per event, one event every 2 ms.
if want 5; then
  section "== 5. added latency per event (one event every 2 ms, 2500 events per run)"
  start_upstream --events 2500 --interval-ms 2
  write_engine_config "$WORK/engines5.json" "$UPORT"
  start_serve "$WORK/engines5.json"
  start_nginx
  start_relay
  : >"$WORK/l5.direct"; : >"$WORK/l5.proxy"; : >"$WORK/l5.nginx"; : >"$WORK/l5.relay"
  for round in 1 2; do
    "$CLIENT" latency --port "$UPORT" --path /v1/chat/completions --body "$ENGINE_BODY" --dump "$WORK/l5.d.$round" >&2 || say "  (a run failed)"
    cat "$WORK/l5.d.$round" >>"$WORK/l5.direct"
    "$CLIENT" latency --port "$SPORT" --path /api/chat --header "X-QARO-Token: $STOKEN" --body "$CHAT_BODY" --dump "$WORK/l5.p.$round" >&2 || say "  (a run failed)"
    cat "$WORK/l5.p.$round" >>"$WORK/l5.proxy"
    "$CLIENT" latency --port "$NPORT" --path /v1/chat/completions --body "$ENGINE_BODY" --dump "$WORK/l5.n.$round" >&2 || say "  (a run failed)"
    cat "$WORK/l5.n.$round" >>"$WORK/l5.nginx"
    "$CLIENT" latency --port "$RPORT" --path /v1/chat/completions --body "$ENGINE_BODY" --dump "$WORK/l5.r.$round" >&2 || say "  (a run failed)"
    cat "$WORK/l5.r.$round" >>"$WORK/l5.relay"
  done
  for v in direct proxy nginx relay; do
    eval "${v}50=\$(pct \"\$WORK/l5.$v\" 50); ${v}99=\$(pct \"\$WORK/l5.$v\" 99)"
  done
  record "5 per-event delay (us) p50/p99: direct ${direct50}/${direct99}, qaro-connect ${proxy50}/${proxy99}, nginx ${nginx50}/${nginx99}, floor relay ${relay50}/${relay99}"
  record "5 added by qaro-connect: p50 $(calc '%.3f' "($proxy50 - $direct50) / 1000") ms, p99 $(calc '%.3f' "($proxy99 - $direct99) / 1000") ms (goal p99 < 0.5 ms); nginx adds p50 $(calc '%.3f' "($nginx50 - $direct50) / 1000") ms, p99 $(calc '%.3f' "($nginx99 - $direct99) / 1000") ms"
  stop_all
fi

# 6. Time to first byte of a chat, fresh scan included, against direct.
if want 6; then
  section "== 6. time to first byte (5 closed built-in ports + 1 running engine), 5 x 40 runs each"
  if closed_builtins; then
    start_upstream --stream-bytes 4096 --chunk-bytes 4096
    write_engine_config "$WORK/engines6.json" "$UPORT"
    start_serve "$WORK/engines6.json"
    "$CLIENT" ttfb --port "$SPORT" --path /api/chat --header "X-QARO-Token: $STOKEN" --body "$CHAT_BODY" --repeat 10 >/dev/null
    : >"$WORK/f6.direct"; : >"$WORK/f6.proxy"
    for block in 1 2 3 4 5; do
      "$CLIENT" ttfb --port "$UPORT" --path /v1/chat/completions --body "$ENGINE_BODY" --repeat 40 --dump "$WORK/f6.d" >&2 || say "  (a run failed)"
      cat "$WORK/f6.d" >>"$WORK/f6.direct"
      "$CLIENT" ttfb --port "$SPORT" --path /api/chat --header "X-QARO-Token: $STOKEN" --body "$CHAT_BODY" --repeat 40 --dump "$WORK/f6.p" >&2 || say "  (a run failed)"
      cat "$WORK/f6.p" >>"$WORK/f6.proxy"
    done
    d=$(pct "$WORK/f6.direct" 50); p=$(pct "$WORK/f6.proxy" 50)
    record "6 time to first byte, median: direct ${d} ms, qaro-connect (scan included) ${p} ms, added $(calc '%.3f' "$p - $d") ms (goal < 2 ms); p90 direct $(pct "$WORK/f6.direct" 90) ms, qaro-connect $(pct "$WORK/f6.proxy" 90) ms"
    stop_all
  fi
fi

# 7. 1,000 concurrent streaming chats.
if want 7; then
  section "== 7. $STREAMS concurrent streaming chats (30 events, 100 ms apart, all streams open at once)"
  start_upstream --events 30 --interval-ms 100 --gate "$STREAMS" --gate-timeout-ms 30000
  write_engine_config "$WORK/engines7.json" "$UPORT"
  start_serve_idle "$WORK/engines7.json"
  idle=$SRSS_IDLE
  cpu_before=$(cpu_of "$SPID")
  out=$("$CLIENT" many --n "$STREAMS" --port "$SPORT" --path /api/chat --header "X-QARO-Token: $STOKEN" --body "$CHAT_BODY" --sample-pid "$SPID" --timeout-s 90 || true)
  say "$out"
  cpu_used=$(calc '%.2f' "$(cpu_of "$SPID") - $cpu_before")
  sleep 1
  after=$(rss_kib "$SPID")
  completed=$(echo "$out" | sed -n 's/.*completed=\([0-9]*\).*/\1/p')
  peak=$(echo "$out" | sed -n 's/.*rss_max_kib=\([0-9]*\).*/\1/p')
  failed=$(echo "$out" | sed -n 's/.*failed_by_status=\([^ ]*\).*/\1/p')
  started=$(echo "$out" | sed -n 's/.*first_body_s \(p50=[0-9.]* p90=[0-9.]* max=[0-9.]*\).*/\1/p')
  record "7 $STREAMS concurrent chats: ${completed}/$STREAMS completed (failed by status: ${failed}); first event after ${started} s; RSS idle ${idle} KiB, peak ${peak} KiB, 1 s after ${after} KiB; per stream $(calc '%.1f' "($peak - $idle) / $STREAMS") KiB (goal < 64 KiB); proxy CPU ${cpu_used} s"
  stop_all
fi

# 8. GET /api/status with wrk; idle memory; binary size.
if want 8; then
  section "== 8. GET /api/status with wrk (${WRK_SECONDS} s, 1 thread, 4 connections); idle RSS; stripped size"
  start_upstream --stream-bytes 4096 --chunk-bytes 4096
  write_engine_config "$WORK/engines8.json" "$UPORT"
  start_serve_idle "$WORK/engines8.json"
  idle=$SRSS_IDLE
  cpu_before=$(cpu_of "$SPID")
  wrk -t1 -c4 -d"${WRK_SECONDS}s" --timeout 5s --latency -H "X-QARO-Token: $STOKEN" \
    "http://127.0.0.1:$SPORT/api/status" >"$WORK/wrk.txt" 2>&1 || true
  cat "$WORK/wrk.txt" >&2
  cpu_used=$(calc '%.2f' "$(cpu_of "$SPID") - $cpu_before")
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
  total=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
  bad=$(awk '/Non-2xx/ {print $NF}' "$WORK/wrk.txt"); bad=${bad:-0}
  p50=$(awk '$1=="50%" {print $2}' "$WORK/wrk.txt")
  after=$(rss_kib "$SPID")
  strip -o "$WORK/qaro-connect.stripped" "$BIN"
  size=$(stat -c %s "$WORK/qaro-connect.stripped")
  record "8 GET /api/status: ${rps} requests/s (latency p50 ${p50}, non-2xx ${bad}); each request scans 5 closed built-in ports + 1 engine; proxy CPU $(calc '%.2f' "$cpu_used * 1000 / $total") ms per request"
  record "8 idle RSS of serve mode: ${idle} KiB (goal < 8192 KiB); after the wrk run ${after} KiB; stripped binary $(calc '%.2f' "$size / 1048576") MiB (${size} bytes)"
  stop_all
fi

record "# 1-minute load average as each benchmark started (ours included):$LOADS; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
say ""
say "== summary (also in $BUILD/bench/summary.txt)"
cat "$SUMMARY"
