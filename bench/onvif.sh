# The ONVIF service next to the handler, part 5 of bench/run (sourced by
# it), each pair measured side by side in the same run, built alike (the
# same build, the same hardening):
#   - instructions per request (callgrind) of one FastCGI process, in the
#     request function (ServeOnvifRequest against ServeRequest) and in the
#     whole process: GetStatus against a report, AbsoluteMove against the
#     pan+tilt request that sends the camera the same command;
#   - a whole plain CGI request, exec to exit (ptz-onvif-cgi against
#     ptz-handler-cgi), and its maximum resident memory;
#   - resident memory of one FastCGI process after 1, 1,000 and 200,000
#     requests;
#   - the stripped size of the ARM programs, from the ARM build
#     scripts/test-arm leaves (BENCH_ARM_BUILD_DIR, default build-arm).

onvif_arm_build=${BENCH_ARM_BUILD_DIR:-$root/build-arm}
onvif_kinds=(GetStatus AbsoluteMove)
# The handler's request that does the same: a report reads the record as
# GetStatus does (and stops the zoom, which GetStatus never does); x = 0.5,
# y = 0 is pan=90000&tilt=-45000, the same datagram.
declare -A onvif_peer=([GetStatus]=report [AbsoluteMove]=pan+tilt)
declare -A onvif_inside=([GetStatus]="" [AbsoluteMove]='<Position><PanTilt x="0.5" y="0" xmlns="http://www.onvif.org/ver10/schema"/></Position>')

onvif_env() { # command...
  env PTZ_ONVIF_STATE_DIR="$work/onvif-state" PTZ_ONVIF_RUN_DIR="$work/onvif-run" "$@"
}
# Each kind's SOAP body in a file of its own.
onvif_bodies() {
  local k
  mkdir -p "$work/onvif-state" "$work/onvif-run"
  for k in "${onvif_kinds[@]}"; do
    printf '%s' '<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">' \
      "<s:Body><$k xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>ptz_profile</ProfileToken>" \
      "${onvif_inside[$k]}</$k></s:Body></s:Envelope>" >"$work/onvif-$k.xml"
  done
}

# Per request: "function whole-process", from the two run lengths, as
# instr_per_request does for the handler.
onvif_per_request() { # kind tag
  local s=$work/cg-$2-$instr_short l=$work/cg-$2-$instr_long n
  for n in $instr_short $instr_long; do
    onvif_env "$client" -s "$work/cg.sock" -n "$n" -b "$work/onvif-$1.xml" -t 300 -- \
      valgrind -q --tool=callgrind --callgrind-out-file="$work/cg-$2-$n" "$build/ptz-onvif" >/dev/null ||
      die "callgrind run of ptz-onvif ($1) failed"
  done
  local d=$((instr_long - instr_short))
  printf '%s %s\n' \
    "$(calc "($(instr_incl "$l" 'ServeOnvifRequest(') - $(instr_incl "$s" 'ServeOnvifRequest(')) / $d" 0)" \
    "$(calc "($(instr_total "$l") - $(instr_total "$s")) / $d" 0)"
}

# One plain CGI run of ptz-onvif-cgi under callgrind, the body on its
# standard input; prints the instructions of the whole process.
onvif_cgi_run() { # kind outfile
  env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=POST \
    SCRIPT_NAME=/onvif REQUEST_URI=/onvif/ptz_service SERVER_NAME=127.0.0.1 SERVER_PORT=80 REMOTE_ADDR=127.0.0.1 \
    HTTP_HOST=127.0.0.1 CONTENT_TYPE='application/soap+xml; charset=utf-8' \
    CONTENT_LENGTH="$(stat -c %s "$work/onvif-$1.xml")" CAMERA_INFO_SHM="$CAMERA_INFO_SHM" \
    CAMERA_CONF_SOCKET="$CAMERA_CONF_SOCKET" PTZ_ONVIF_STATE_DIR="$work/onvif-state" \
    PTZ_ONVIF_RUN_DIR="$work/onvif-run" "${@:3}" "$build/ptz-onvif-cgi" <"$work/onvif-$1.xml" >"$2.answer" ||
    die "ptz-onvif-cgi ($1) failed"
  [[ "$(head -c 16 "$2.answer")" == "Status: 200 OK"* ]] || die "ptz-onvif-cgi ($1) answered: $(head -c 300 "$2.answer")"
}
onvif_cgi_median() { # kind
  local runs=() r
  for ((r = 0; r < instr_cgi_runs; ++r)); do
    onvif_cgi_run "$1" "$work/cgi-o-$1-$r" valgrind -q --tool=callgrind --callgrind-out-file="$work/cgi-o-$1-$r"
    runs+=("$(instr_total "$work/cgi-o-$1-$r")")
  done
  printf '%s\n' "${runs[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

# The stripped size in bytes of an ARM program, or "-" when not built.
onvif_arm_size() { # program
  local f=$onvif_arm_build/$1
  [ -x "$f" ] || { echo -; return; }
  arm-linux-gnueabihf-strip -o "$work/stripped-$1" "$f" && stat -c %s "$work/stripped-$1"
}

declare -A onvif_req onvif_total onvif_h_req onvif_h_total onvif_cgi onvif_h_cgi onvif_rss onvif_h_rss onvif_size
onvif_measure() {
  local k p mem_marks_args=() m
  onvif_bodies
  log "bench: ONVIF service next to the handler, callgrind ($instr_short and $instr_long requests), plain CGI, memory"
  for k in "${onvif_kinds[@]}"; do
    p=${onvif_peer[$k]}
    read -r onvif_req[$k] onvif_total[$k] <<<"$(onvif_per_request "$k" "o-$k")"
    read -r onvif_h_req[$k] onvif_h_total[$k] _ \
      <<<"$(instr_per_request "$build/ptz-handler" "${instr_method[$p]}" "${instr_query[$p]}" "oh-$p")"
    onvif_cgi[$k]=$(onvif_cgi_median "$k")
    onvif_h_cgi[$k]=$(instr_cgi_median "$build/ptz-handler-cgi" "$p" "oh-$p")
    onvif_rss[$k]=$(onvif_cgi_run "$k" "$work/rss-o-$k" /usr/bin/time -f %M -o "$work/rss-o-$k.kb" && cat "$work/rss-o-$k.kb")
    instr_cgi_env "${instr_method[$p]}" "${instr_query[$p]}" /usr/bin/time -f %M -o "$work/rss-h-$k.kb" \
      "$build/ptz-handler-cgi" >/dev/null 2>&1 </dev/null || die "ptz-handler-cgi ($p) failed"
    onvif_h_rss[$k]=$(cat "$work/rss-h-$k.kb")
    log "  $k: ServeOnvifRequest ${onvif_req[$k]} instructions/request, whole process ${onvif_total[$k]};" \
      "the handler's $p: ServeRequest ${onvif_h_req[$k]}, whole process ${onvif_h_total[$k]};" \
      "plain CGI ${onvif_cgi[$k]} against ${onvif_h_cgi[$k]}, max RSS ${onvif_rss[$k]} kB against ${onvif_h_rss[$k]} kB"
  done
  for m in "${mem_marks[@]}"; do mem_marks_args+=(-m "$m"); done
  onvif_env "$client" -s "$work/mem.sock" -n "${mem_marks[-1]}" "${mem_marks_args[@]}" -t 600 \
    -b "$work/onvif-GetStatus.xml" -b "$work/onvif-AbsoluteMove.xml" -- "$build/ptz-onvif" >"$work/mem-o" ||
    die "memory run of ptz-onvif failed"
  "$client" -s "$work/mem.sock" -n "${mem_marks[-1]}" "${mem_marks_args[@]}" -t 600 \
    -q "${query[report]}" -q "${query[pan+tilt]}" -- "$build/ptz-handler" >"$work/mem-oh" ||
    die "memory run of ptz-handler failed"
  log "  memory: ptz-onvif $(for m in "${mem_marks[@]}"; do printf '%s kB after %s, ' "$(mem_at "$work/mem-o" "$m")" "$m"; done)" \
    "ptz-handler $(for m in "${mem_marks[@]}"; do printf '%s kB after %s, ' "$(mem_at "$work/mem-oh" "$m")" "$m"; done)"
  for p in ptz-handler ptz-handler-cgi ptz-onvif ptz-onvif-cgi ptz-onvif-discovery; do
    onvif_size[$p]=$(onvif_arm_size "$p")
  done
  log "  ARM stripped sizes: $(for p in "${!onvif_size[@]}"; do printf '%s %s, ' "$p" "${onvif_size[$p]}"; done)"
}

onvif_results() {
  local k p m head rule row
  out "## The ONVIF service next to the handler"
  out ""
  out "Each ONVIF operation against the handler's request that does the same, measured in this run with"
  out "the same build and hardening: GetStatus (reads the record, as a report does) against a report, and"
  out "AbsoluteMove x=0.5 y=0 against pan=90000&tilt=-45000 (the same datagram to the camera). SOAP 1.2"
  out "bodies of $(stat -c %s "$work/onvif-GetStatus.xml") and $(stat -c %s "$work/onvif-AbsoluteMove.xml") bytes, no login."
  out "Per request as above (FastCGI, $instr_short and $instr_long requests under callgrind): the request function"
  out "(ServeOnvifRequest, ServeRequest) and the whole process. Plain CGI: every instruction from exec to exit,"
  out "median of $instr_cgi_runs runs, and the maximum resident memory of one run (/usr/bin/time)."
  out ""
  out "| ONVIF / handler | request function | ratio | whole process | ratio | plain CGI | ratio | CGI max RSS kB |"
  out "|---|---:|---:|---:|---:|---:|---:|---:|"
  for k in "${onvif_kinds[@]}"; do
    p=${onvif_peer[$k]}
    out "| $k / $p | ${onvif_req[$k]} / ${onvif_h_req[$k]} | $(calc "${onvif_req[$k]} / ${onvif_h_req[$k]}" 2) |" \
      "${onvif_total[$k]} / ${onvif_h_total[$k]} | $(calc "${onvif_total[$k]} / ${onvif_h_total[$k]}" 2) |" \
      "${onvif_cgi[$k]} / ${onvif_h_cgi[$k]} | $(calc "${onvif_cgi[$k]} / ${onvif_h_cgi[$k]}" 2) |" \
      "${onvif_rss[$k]} / ${onvif_h_rss[$k]} |"
  done
  out ""
  out "Resident memory (VmRSS) of one FastCGI process after the given number of requests (ptz-onvif:"
  out "GetStatus and AbsoluteMove in turn; ptz-handler: report and pan+tilt in turn; one connection each,"
  out "no web server in between)."
  out ""
  head="| program |"
  rule="|---|"
  for m in "${mem_marks[@]}"; do head+=" after $m |"; rule+="---:|"; done
  out "$head"
  out "$rule"
  for p in ptz-onvif ptz-handler; do
    local f=$work/mem-o
    [ $p = ptz-handler ] && f=$work/mem-oh
    row="| $p |"
    for m in "${mem_marks[@]}"; do row+=" $(mem_at "$f" "$m") kB |"; done
    out "$row"
  done
  out ""
  out "Stripped size on the camera's ARM (from $(basename "$onvif_arm_build"), as scripts/test-arm builds it;"
  out "\"-\": not built): ptz-onvif ${onvif_size[ptz-onvif]}, ptz-onvif-cgi ${onvif_size[ptz-onvif-cgi]},"
  out "ptz-onvif-discovery ${onvif_size[ptz-onvif-discovery]} bytes, against ptz-handler ${onvif_size[ptz-handler]} and"
  out "ptz-handler-cgi ${onvif_size[ptz-handler-cgi]} bytes. The ONVIF programs also need expat and libcrypto"
  out "(ptz-onvif-discovery expat alone), which the camera image has for other reasons (docs/onvif.md)."
  out ""
}

onvif_summary() {
  local k
  for k in "${onvif_kinds[@]}"; do
    echo "  ONVIF $k / handler ${onvif_peer[$k]}: request function $(calc "${onvif_req[$k]} / ${onvif_h_req[$k]}" 2)," \
      "plain CGI $(calc "${onvif_cgi[$k]} / ${onvif_h_cgi[$k]}" 2)"
  done
}
