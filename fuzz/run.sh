#!/usr/bin/env bash
# Runs the link fuzzer: fuzz/run.sh FUZZER SECONDS JOBS [RUNS]
# (RUNS: stop once the jobs have made that many executions between them, if
# that comes before SECONDS are up)
# Every job gets a /tmp of its own where the system allows it (user and mount
# namespaces), so jobs do not fight over the one region file and none touches
# the region of a plug-in running on this machine. Jobs share one corpus.
# Prints the executions and crashes; fails when anything crashed.
set -euo pipefail
fuzzer="$1"; seconds="$2"; jobs="$3"; runs="${4:-}"
out="$(dirname "$fuzzer")"
mkdir -p "$out/corpus" "$out/crashes" "$out/logs"
rm -f "$out"/logs/job-*.log

isolate=()
if unshare -Urm sh -c 'mount -t tmpfs none /tmp' 2>/dev/null; then
    isolate=(unshare -Urm sh -c 'mount -t tmpfs none /tmp && exec "$@"' sh)
elif [ "$jobs" -gt 1 ]; then
    echo "fuzz: no private /tmp available; running one job on the real region" >&2
    jobs=1
fi

limit=()
[ -n "$runs" ] && limit=(-runs=$(( (runs + jobs - 1) / jobs )))

crashesBefore=$(find "$out/crashes" -type f | wc -l)
started=$(date +%s)
pids=()
for ((j = 1; j <= jobs; j++)); do
    # Relative paths from inside $out: a checkout under /tmp is hidden by the
    # private /tmp, but the working directory survives the mount.
    (cd "$out" && exec "${isolate[@]}" "./$(basename "$fuzzer")" -max_total_time="$seconds" "${limit[@]}" -timeout=30 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=crashes/ corpus) > "$out/logs/job-$j.log" 2>&1 &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done

executed=$(cat "$out"/logs/job-*.log | awk '/^stat::number_of_executed_units:/ {s += $2} END {print s + 0}')
crashes=$(( $(find "$out/crashes" -type f | wc -l) - crashesBefore ))
# Edges of the link's code reached (the harness is not instrumented), best job.
coverage=$(cat "$out"/logs/job-*.log | awk '/ cov: / {for (i = 1; i < NF; i++) if ($i == "cov:" && $(i + 1) > c) c = $(i + 1)} END {print c + 0}')
echo "link fuzzer: $executed executions in $(( $(date +%s) - started )) s (limit ${seconds} s) x $jobs job(s), coverage $coverage, $crashes crash(es), $failed failed job(s), corpus $(find "$out/corpus" -type f | wc -l) inputs"
if [ "$crashes" -gt 0 ] || [ "$failed" -gt 0 ]; then
    grep -h -m1 -E 'check failed|ERROR: (AddressSanitizer|libFuzzer)|runtime error|cannot serve' "$out"/logs/job-*.log >&2 || true
    echo "fuzz: logs in $out/logs, inputs that crash in $out/crashes (replay: $fuzzer FILE)" >&2
    exit 1
fi
