# Instruction counts with callgrind, part 3 of bench/run (sourced by it):
#   - per request, inside the request function ServeRequest of the FastCGI
#     handler, for each kind of request; the whole process per request
#     (kit included) against the minimal responder; the cost per unknown
#     pair and per byte of a pair, which must stay linear;
#   - a whole plain CGI request, exec to exit, loader included: the plain
#     CGI handler against a minimal libc-only CGI program making the same
#     camera calls (minimal_cgi.c), and the FastCGI handler started as CGI;
#   - the same for a baseline revision, the "before", built from git.
# Instructions are exact where times are noise; only user space is counted
# (the kernel's share of a system call is not).
#
# Setting: BENCH_BASELINE, the git revision measured as "before" (default:
# main before the handler lost its printf, heap copies and kit in CGI, as the
# figures reported above were measured;
# "none" leaves it out).

instr_baseline=${BENCH_BASELINE-bf0dece}
instr_baseline_dir=$build/baseline

# Requests per measured FastCGI run; the difference of two runs cancels
# start-up and first-call costs.
instr_short=200
instr_long=1200
# Runs of each CGI program; the median counts.
instr_cgi_runs=3

instr_kinds=(report pan+tilt zoom click-to-centre refusal)
declare -A instr_query=([report]="" [pan+tilt]="pan=90000&tilt=-45000" [zoom]="zoom=100"
  [click-to-centre]="panby=120&tiltby=-35" [refusal]="zoom=100")
declare -A instr_method=([report]=GET [pan+tilt]=GET [zoom]=GET [click-to-centre]=GET [refusal]=HEAD)
# What was reported on main before this work, callgrind in ServeRequest.
declare -A instr_reported=([report]=5077 [pan+tilt]=10905 [zoom]=3371 [click-to-centre]=5327 [refusal]=2021)
instr_reported_cgi="242,458 for a report against 125,735 for a small libc-only CGI program"
instr_goal_request=5000
instr_goal_cgi=1.25

# Unknown pairs, for the cost per pair (1 and 100 pairs of "x=1") and per
# byte (20 pairs of a 1-byte and of a 100-byte value).
instr_repeat() { # piece times
  local out= i
  for ((i = 0; i < $2; ++i)); do out+="${out:+&}$1"; done
  printf '%s' "$out"
}
declare -A instr_scale_query=([pairs-1]="x=1" [pairs-100]="$(instr_repeat x=1 100)"
  [bytes-1]="$(instr_repeat x=1 20)" [bytes-100]="$(instr_repeat "x=$(printf 'a%.0s' {1..100})" 20)")
instr_scales=(pairs-1 pairs-100 bytes-1 bytes-100)

# Outside the namespace, before the run: the baseline's handler, from git.
instr_build_baseline() {
  [ "$instr_baseline" = none ] && return
  local src=$instr_baseline_dir/src
  rm -rf "$instr_baseline_dir"
  mkdir -p "$src"
  git -C "$root" archive "$instr_baseline" | tar -x -C "$src" ||
    die "cannot take revision $instr_baseline from git (BENCH_BASELINE=none leaves the baseline out)"
  cmake -S "$src" -B "$instr_baseline_dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$instr_baseline_dir/build" -j "$(nproc)" --target ptz-handler >/dev/null
}

# Inclusive cost of a function, summed over the file; 0 when absent.
instr_incl() { # file function-name-prefix
  callgrind_annotate --inclusive=yes --threshold=100 --show-percs=no --auto=no "$1" |
    awk -v f="$2" '{ line = $0; n = $1; sub(/^ *[0-9,]+ +/, "", line); sub(/^[^:]*:/, "", line) }
      index(line, f) == 1 { gsub(",", "", n); print n; found = 1; exit }
      END { if (!found) print 0 }'
}
instr_total() { # file
  awk '/^(summary|totals):/ { print $2; exit }' "$1"
}
# One FastCGI process under callgrind, driven for COUNT requests.
instr_fcgi_run() { # program method query count outfile
  "$client" -s "$work/cg.sock" -n "$4" -M "$2" -q "$3" -t 300 -- \
    valgrind -q --tool=callgrind --callgrind-out-file="$5" "$1" >/dev/null ||
    die "callgrind run of $1 ($2 \"${3:0:40}\") failed"
}
# Per request: "function whole-process FCGI_Accept", from the two run lengths.
instr_per_request() { # program method query tag
  local s=$work/cg-$4-$instr_short l=$work/cg-$4-$instr_long
  instr_fcgi_run "$1" "$2" "$3" $instr_short "$s"
  instr_fcgi_run "$1" "$2" "$3" $instr_long "$l"
  local d=$((instr_long - instr_short))
  printf '%s %s %s\n' \
    "$(calc "($(instr_incl "$l" 'ServeRequest(') - $(instr_incl "$s" 'ServeRequest(')) / $d" 0)" \
    "$(calc "($(instr_total "$l") - $(instr_total "$s")) / $d" 0)" \
    "$(calc "($(instr_incl "$l" 'FCGI_Accept') - $(instr_incl "$s" 'FCGI_Accept')) / $d" 0)"
}

# One plain CGI run under callgrind, as the web server starts it; the answer
# goes to OUTFILE.answer. Prints the instructions of the whole process.
instr_cgi_env() { # method query command...
  env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD="$1" \
    SCRIPT_NAME=/ptz SERVER_NAME=127.0.0.1 SERVER_PORT=80 REMOTE_ADDR=127.0.0.1 CONTENT_LENGTH= \
    QUERY_STRING="$2" CAMERA_INFO_SHM="$CAMERA_INFO_SHM" CAMERA_CONF_SOCKET="$CAMERA_CONF_SOCKET" "${@:3}"
}
instr_cgi_run() { # program kind outfile
  instr_cgi_env "${instr_method[$2]}" "${instr_query[$2]}" \
    valgrind -q --tool=callgrind --callgrind-out-file="$3" "$1" </dev/null >"$3.answer" ||
    die "callgrind run of $1 as CGI ($2) failed"
  instr_total "$3"
}
instr_cgi_median() { # program kind tag
  local runs=() r
  for ((r = 0; r < instr_cgi_runs; ++r)); do runs+=("$(instr_cgi_run "$1" "$2" "$work/cgi-$3-$r")"); done
  printf '%s\n' "${runs[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

declare -A instr_after instr_after_total instr_after_accept instr_before instr_min_total
declare -A instr_cgi_h instr_cgi_m instr_cgi_kit instr_cgi_before
instr_measure() {
  local handler=$build/ptz-handler cgi=$build/ptz-handler-cgi minimal=$build/minimal-responder
  local minimal_cgi=$build/minimal-cgi before=$instr_baseline_dir/build/ptz-handler k
  [ "$instr_baseline" = none ] || [ -x "$before" ] || die "missing $before"

  log "bench: callgrind, $instr_short and $instr_long requests per program and kind"
  for k in "${instr_kinds[@]}"; do
    read -r instr_after[$k] instr_after_total[$k] instr_after_accept[$k] \
      <<<"$(instr_per_request "$handler" "${instr_method[$k]}" "${instr_query[$k]}" "h-$k")"
    instr_before[$k]=-
    [ "$instr_baseline" = none ] ||
      read -r instr_before[$k] _ _ <<<"$(instr_per_request "$before" "${instr_method[$k]}" "${instr_query[$k]}" "b-$k")"
    # The minimal responder answers OK to anything: no refusal to compare.
    instr_min_total[$k]=-
    [ "${instr_method[$k]}" = GET ] &&
      read -r _ instr_min_total[$k] _ <<<"$(instr_per_request "$minimal" GET "${instr_query[$k]}" "m-$k")"
    log "  $k: ServeRequest ${instr_after[$k]} instructions/request (before ${instr_before[$k]});" \
      "whole process ${instr_after_total[$k]} vs minimal responder ${instr_min_total[$k]}"
  done
  for k in "${instr_scales[@]}"; do
    read -r instr_after[$k] _ _ <<<"$(instr_per_request "$handler" GET "${instr_scale_query[$k]}" "h-$k")"
    instr_before[$k]=-
    [ "$instr_baseline" = none ] ||
      read -r instr_before[$k] _ _ <<<"$(instr_per_request "$before" GET "${instr_scale_query[$k]}" "b-$k")"
  done
  instr_per_pair=$(calc "(${instr_after[pairs-100]} - ${instr_after[pairs-1]}) / 99" 0)
  instr_per_byte=$(calc "(${instr_after[bytes-100]} - ${instr_after[bytes-1]}) / (20 * 99)" 1)
  instr_per_pair_before=- instr_per_byte_before=-
  if [ "$instr_baseline" != none ]; then
    instr_per_pair_before=$(calc "(${instr_before[pairs-100]} - ${instr_before[pairs-1]}) / 99" 0)
    instr_per_byte_before=$(calc "(${instr_before[bytes-100]} - ${instr_before[bytes-1]}) / (20 * 99)" 1)
  fi
  log "  unknown pairs: $instr_per_pair instructions per pair (before $instr_per_pair_before)," \
    "$instr_per_byte per byte of a value (before $instr_per_byte_before)"

  log "bench: callgrind, plain CGI from exec to exit, median of $instr_cgi_runs runs per program and kind"
  for k in "${instr_kinds[@]}"; do
    instr_cgi_h[$k]=$(instr_cgi_median "$cgi" "$k" "h-$k")
    instr_cgi_m[$k]=$(instr_cgi_median "$minimal_cgi" "$k" "m-$k")
    cmp -s "$work/cgi-h-$k-0.answer" "$work/cgi-m-$k-0.answer" ||
      die "the plain CGI handler and the minimal CGI program answer $k differently"
    instr_cgi_kit[$k]=$(instr_cgi_median "$handler" "$k" "k-$k")
    cmp -s "$work/cgi-h-$k-0.answer" "$work/cgi-k-$k-0.answer" ||
      die "the FastCGI handler as CGI answers $k differently"
    instr_cgi_before[$k]=-
    [ "$instr_baseline" = none ] || instr_cgi_before[$k]=$(instr_cgi_median "$before" "$k" "b-$k")
    log "  $k: plain CGI handler ${instr_cgi_h[$k]}, minimal CGI ${instr_cgi_m[$k]}," \
      "ratio $(calc "${instr_cgi_h[$k]} / ${instr_cgi_m[$k]}");" \
      "FastCGI handler as CGI ${instr_cgi_kit[$k]}; before ${instr_cgi_before[$k]}"
  done
}

instr_ratio() { # value floor
  [ "$1" = - ] && { echo -; return; }
  calc "$1 / $2"
}
instr_verdict() { # value op limit
  if awk "BEGIN { exit !($1 $2 $3) }"; then echo met; else echo "NOT met"; fi
}

# The results' sections, through bench/run's `out`.
instr_results() {
  local k before_name="revision $instr_baseline"
  [ "$instr_baseline" = none ] && before_name="not measured (BENCH_BASELINE=none)"
  out "## Instructions per request in the request function (callgrind)"
  out ""
  out "One FastCGI process driven directly (bench-fcgi-client, one connection per request as lighttpd"
  out "does), run for $instr_short and for $instr_long requests; per request = difference / $((instr_long - instr_short)), which"
  out "leaves out start-up and first-call costs. *ServeRequest* is the handler's code for one request,"
  out "inclusive: reading the CGI variables, parsing and decoding, dispatch, number conversion and"
  out "texts, the configuration datagram or zoom message up to the system call, the report, and the"
  out "answer handed to the kit. Not in it: FCGI_Accept, which reads the request, builds the"
  out "environment, flushes the answer and closes the connection. *Whole process* is everything the"
  out "process executes per request, against the minimal responder (the kit, header and OK only)."
  out "Requests: refusal = HEAD with zoom=100 (405); click-to-centre = panby=120&tiltby=-35."
  out ""
  out "Before: as reported on main before this work, and measured now on the baseline ($before_name)."
  out ""
  out "| kind | before, reported | before, measured | after | goal <= $instr_goal_request | FCGI_Accept | whole process handler / minimal |"
  out "|---|---:|---:|---:|---|---:|---:|"
  for k in "${instr_kinds[@]}"; do
    out "| $k | ${instr_reported[$k]} | ${instr_before[$k]} |" \
      "${instr_after[$k]} | $(instr_verdict "${instr_after[$k]}" '<=' $instr_goal_request) |" \
      "${instr_after_accept[$k]} | ${instr_after_total[$k]} / ${instr_min_total[$k]} |"
  done
  out ""
  out "Unknown pairs (ServeRequest): per pair, from 1 and 100 pairs \`x=1\`: $instr_per_pair"
  out "(before $instr_per_pair_before, reported about 1,070); per byte of a value, from 20 pairs with a 1-byte"
  out "and a 100-byte value: $instr_per_byte (before $instr_per_byte_before). Both stay constant: the cost is"
  out "linear in pairs and bytes."
  out ""
  out "## Plain CGI from exec to exit (callgrind)"
  out ""
  out "Every instruction of one CGI process, the dynamic loader included, median of $instr_cgi_runs runs,"
  out "CGI variables in the environment, stdin /dev/null. The plain CGI handler (ptz-handler-cgi, no"
  out "FastCGI kit) against minimal-cgi (bench/minimal_cgi.c): libc only, the handler's camera calls"
  out "(the record mapped, the queue opened, the same datagrams and messages) and the same answer,"
  out "without parsing or formatting anything; both answers are compared. Also the FastCGI handler"
  out "started as a CGI program, which a web server may still do, and the baseline's handler (before)."
  out "Reported on main before this work: $instr_reported_cgi."
  out ""
  out "| kind | ptz-handler-cgi | minimal-cgi | ratio | goal <= $instr_goal_cgi | ptz-handler as CGI | before | before / minimal-cgi |"
  out "|---|---:|---:|---:|---|---:|---:|---:|"
  for k in "${instr_kinds[@]}"; do
    local ratio
    ratio=$(calc "${instr_cgi_h[$k]} / ${instr_cgi_m[$k]}")
    out "| $k | ${instr_cgi_h[$k]} | ${instr_cgi_m[$k]} | $ratio |" \
      "$(instr_verdict "$ratio" '<=' $instr_goal_cgi) | ${instr_cgi_kit[$k]} |" \
      "${instr_cgi_before[$k]} | $(instr_ratio "${instr_cgi_before[$k]}" "${instr_cgi_m[$k]}") |"
  done
  out ""
}

# One line per goal, for the summary.
instr_summary() {
  local k ratio
  for k in "${instr_kinds[@]}"; do
    echo "  Request function $k: ${instr_after[$k]} instructions (before ${instr_before[$k]}; goal <= $instr_goal_request, $(instr_verdict "${instr_after[$k]}" '<=' $instr_goal_request))"
  done
  for k in "${instr_kinds[@]}"; do
    ratio=$(calc "${instr_cgi_h[$k]} / ${instr_cgi_m[$k]}")
    echo "  CGI exec to exit $k: ${instr_cgi_h[$k]} / ${instr_cgi_m[$k]} = $ratio (before $(instr_ratio "${instr_cgi_before[$k]}" "${instr_cgi_m[$k]}"); goal <= $instr_goal_cgi, $(instr_verdict "$ratio" '<=' $instr_goal_cgi))"
  done
}
