#!/usr/bin/env bash
# The Slurm example's scripts without a cluster. slurm-render.sbatch is run as Slurm
# would run one task (its array variables set) with a stand-in for corvel that records
# its command line; submit-slurm with a stand-in sbatch that records its arguments and
# the real command for the memory estimate.
#   tests/slurm/scripts_test.sh CORVEL
set -euo pipefail

corvel=$(realpath "${1:?usage: scripts_test.sh CORVEL}")
examples="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/examples/slurm"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0

check() {  # check NAME EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        printf 'FAILED %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
    fi
}

mkdir -p "$tmp/bin"
cat >"$tmp/bin/corvel" <<'EOF'
#!/bin/sh
echo "$*" >"$STUB_RECORD"
exit "${STUB_EXIT:-0}"
EOF
cat >"$tmp/bin/sbatch" <<'EOF'
#!/bin/sh
echo "$*" >"$STUB_RECORD"
echo "4242;corveltest"
EOF
chmod +x "$tmp/bin/corvel" "$tmp/bin/sbatch"
export STUB_RECORD="$tmp/record" PATH="$tmp/bin:$PATH"

# ---- slurm-render.sbatch: one task, as Slurm starts it ----
# NAME | array variables (ID MIN MAX COUNT STEP, "-" for no array) | CPUS | options after
# "in out" | exit code | what corvel is run with after "render in out <options>", or the
# message
while IFS='|' read -r name array cpus options code expected; do
    [ -n "$name" ] || continue
    read -r id min max count step <<<"$array"
    env=(-u SLURM_ARRAY_TASK_ID -u SLURM_CPUS_PER_TASK -u CORVEL)
    [ "$id" = - ] || env+=(SLURM_ARRAY_TASK_ID="$id" SLURM_ARRAY_TASK_MIN="$min" SLURM_ARRAY_TASK_MAX="$max"
        SLURM_ARRAY_TASK_COUNT="$count" SLURM_ARRAY_TASK_STEP="$step")
    [ "$cpus" = - ] || env+=(SLURM_CPUS_PER_TASK="$cpus")
    rm -f "$STUB_RECORD"
    actual_code=0
    # shellcheck disable=SC2086  # options are words
    err=$(env "${env[@]}" bash "$examples/slurm-render.sbatch" in out $options 2>&1 >/dev/null) || actual_code=$?
    check "sbatch: $name: exit code" "$code" "$actual_code"
    if [ "$code" -eq 0 ]; then
        check "sbatch: $name" "render in out $options${options:+ }$expected" "$(cat "$STUB_RECORD")"
    else
        check "sbatch: $name: message" "slurm-render: $expected" "$err"
        check "sbatch: $name: nothing run" "no" "$([ -e "$STUB_RECORD" ] && echo yes || echo no)"
    fi
done <<'EOF'
no array: the whole range|-|-||0|--skip-existing --jobs 1 --threads 1
indices 1-4|3 1 4 4 1|-|--edge-blur 6|0|--skip-existing --jobs 1 --threads 1 --chunk 3/4
indices 0-3|0 0 3 4 1|2||0|--skip-existing --jobs 1 --threads 2 --chunk 1/4
indices 10-40:10|30 10 40 4 10|-||0|--skip-existing --jobs 1 --threads 1 --chunk 3/4
one index|7 7 7 1 1|-||0|--skip-existing --jobs 1 --threads 1 --chunk 1/1
cpus shared by the jobs|2 1 2 2 1|8|--jobs 2|0|--skip-existing --threads 4 --chunk 2/2
more jobs than cpus|1 1 2 2 1|2|--jobs=3|0|--skip-existing --threads 1 --chunk 1/2
given threads and skip kept|1 1 2 2 1|8|--threads 3 --skip-existing|0|--jobs 1 --chunk 1/2
uneven list 1,2,5|5 1 5 3 1|-||2|array indices 1-5 (3 tasks, step 1) are not evenly spaced; use --array=A-B or A-B:S
a chunk of its own|1 1 2 2 1|-|--chunk 1/2|2|--chunk is set by the task's place in the array; leave it out
bad jobs|1 1 2 2 1|-|--jobs x|2|--jobs x: expected a whole number from 1
EOF

# IN and OUT are required; the task's exit code is corvel's; $CORVEL is the command.
code=0
err=$(bash "$examples/slurm-render.sbatch" in 2>&1) || code=$?
check "sbatch: one argument" "2 slurm-render: usage: sbatch --array=1-N slurm-render.sbatch IN OUT [corvel render options]" "$code $err"
code=0
STUB_EXIT=143 bash "$examples/slurm-render.sbatch" in out 2>/dev/null || code=$?
check "sbatch: corvel's exit code" 143 "$code"
cp "$tmp/bin/corvel" "$tmp/other"
rm -f "$STUB_RECORD"
CORVEL="$tmp/other" bash "$examples/slurm-render.sbatch" in out 2>/dev/null
check "sbatch: \$CORVEL" "render in out --skip-existing --jobs 1 --threads 1" "$(cat "$STUB_RECORD")"

# ---- submit-slurm against a stand-in sbatch ----
mkdir -p "$tmp/seq" "$tmp/out"
for f in 1 2; do "$corvel" make-sample "$tmp/seq/f.000$f.exr" --width 64 --height 48; done
in="$tmp/seq/f.####.exr" out="$tmp/out/f.####.exr" script="$examples/slurm-render.sbatch"
# A 64x48 frame at float takes 6 planes x 64 x 48 x 16 bytes + 8 MiB = 8683520 bytes; one at
# a time needs 128 MiB + ceil(8683520 / 9) x 10 = 143866088 bytes (138 MiB), two at once
# 153514448 bytes (147 MiB).
# NAME | submit-slurm options | exit code | sbatch's arguments, or the message
while IFS='|' read -r name options code expected; do
    [ -n "$name" ] || continue
    rm -f "$STUB_RECORD"
    actual_code=0
    # shellcheck disable=SC2086
    printed=$(CORVEL="$corvel" "$examples/submit-slurm" ${options//@in/$in} 2>"$tmp/err") || actual_code=$?
    options=${options//@in/$in}
    check "submit: $name: exit code" "$code" "$actual_code"
    expected=${expected//@in/$in}
    expected=${expected//@out/$out}
    expected=${expected//@script/$script}
    if [ "$code" -eq 0 ]; then
        check "submit: $name: job id" 4242 "$printed"
        check "submit: $name" "$expected" "$(cat "$STUB_RECORD")"
    else
        check "submit: $name: message" "submit-slurm: $expected" "$(tail -n 1 "$tmp/err")"
        check "submit: $name: nothing submitted" "no" "$([ -e "$STUB_RECORD" ] && echo yes || echo no)"
    fi
done <<EOF
memory from the estimate|--tasks=4 @in $out --frames 1-2 --edge-blur 3|0|--parsable --array=1-4 --mem=138M @script @in @out --frames 1-2 --edge-blur 3
two frames at once|--tasks 2 --cpus-per-task=4 @in $out --jobs 2|0|--parsable --array=1-2 --mem=147M --cpus-per-task=4 @script @in @out --jobs 2
memory given|--tasks=3 --mem=1G --requeue @in $out|0|--parsable --array=1-3 --mem=1G --requeue @script @in @out
no tasks|@in $out|2|--tasks=N is required (see --help)
no task|--tasks=0 @in $out|2|--tasks 0: expected a whole number from 1
the most chunks|--tasks=10000 --mem=1G @in $out|0|--parsable --array=1-10000 --mem=1G @script @in @out
more tasks than chunks|--tasks=10001 @in $out|2|--tasks 10001: at most 10000 (corvel render --chunk K/N takes N up to 10000)
far more tasks|--tasks 99999999999999999999 @in $out|2|--tasks 99999999999999999999: at most 10000 (corvel render --chunk K/N takes N up to 10000)
short sbatch option|--tasks=2 -p render @in $out|2|-p: give sbatch options in their long form with = (e.g. --partition=render), before IN
an array of its own|--tasks=2 --array=1-3 @in $out|2|--tasks=N sets the array; leave --array out
a chunk of its own|--tasks=2 @in $out --chunk 1/2|2|--chunk is set for each task; leave it out
no OUT|--tasks=2 @in|2|IN and OUT are required (see --help)
no input to estimate from|--tasks=2 $tmp/none.####.exr $out|2|no memory estimate: $corvel render exited with 2
EOF
# The limit is the command's own: --chunk takes 10000 chunks, not 10001.
code=0
"$corvel" render "$in" "$out" --chunk 1/10000 --memory-estimate >/dev/null 2>&1 || code=$?
check "corvel takes --chunk 1/10000" 0 "$code"
code=0
"$corvel" render "$in" "$out" --chunk 1/10001 --memory-estimate >/dev/null 2>&1 || code=$?
check "corvel refuses --chunk 1/10001" 2 "$code"

help=$("$examples/submit-slurm" --help)
check "submit: --help" "usage: submit-slurm --tasks=N [sbatch options] IN OUT [corvel render options]" "$(head -n 1 <<<"$help")"

echo "slurm scripts: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
