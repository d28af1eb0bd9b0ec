#!/bin/bash
# One task of a Slurm job array renders its share of a shot with corvel:
#
#   sbatch --array=1-N --mem=SIZE slurm-render.sbatch IN OUT [corvel render options]
#
# Task K of N runs `corvel render IN OUT --chunk K/N --skip-existing [options]`, so the
# N tasks together render every frame once, and a task that is requeued or run again
# renders only the frames whose output is still missing. Evenly spaced indices of any
# range (0-N-1, 10-40:10) map to chunks 1..N by their place; a job without an array
# renders the whole range. Frames at once: --jobs from the options, else 1; threads per
# frame: --threads from the options, else SLURM_CPUS_PER_TASK divided among the frames.
# The command is $CORVEL when set, else corvel on the PATH. The task's exit code is
# corvel's (0 done, 1 a render failed or memory ran out, 2 bad input or output, 128 + the
# signal when stopped), so Slurm marks a task that did not render everything as failed.
# submit-slurm beside this file works out --mem from the command's own estimate.
#SBATCH --job-name=corvel
#SBATCH --requeue
#SBATCH --open-mode=append
set -euo pipefail

fail() {
    echo "slurm-render: $*" >&2
    exit 2
}

[ $# -ge 2 ] || fail "usage: sbatch --array=1-N slurm-render.sbatch IN OUT [corvel render options]"
jobs=1 jobs_given=0 threads_given=0 skip_given=0
previous=""
for arg in "$@"; do
    case "$arg" in
        --chunk | --chunk=*) fail "--chunk is set by the task's place in the array; leave it out" ;;
        --jobs=*) jobs=${arg#--jobs=} jobs_given=1 ;;
        --threads | --threads=*) threads_given=1 ;;
        --skip-existing) skip_given=1 ;;
    esac
    if [ "$previous" = --jobs ]; then jobs=$arg jobs_given=1; fi
    previous=$arg
done
case "$jobs" in '' | *[!0-9]* | 0*) fail "--jobs $jobs: expected a whole number from 1" ;; esac

extra=()
[ "$skip_given" -eq 1 ] || extra+=(--skip-existing)
[ "$jobs_given" -eq 1 ] || extra+=(--jobs 1)
if [ "$threads_given" -eq 0 ]; then
    cpus=${SLURM_CPUS_PER_TASK:-1}
    threads=$((cpus / jobs))
    extra+=(--threads "$((threads > 0 ? threads : 1))")
fi

place="whole range"
if [ -n "${SLURM_ARRAY_TASK_ID:-}" ]; then
    id=$SLURM_ARRAY_TASK_ID min=${SLURM_ARRAY_TASK_MIN:?} max=${SLURM_ARRAY_TASK_MAX:?}
    count=${SLURM_ARRAY_TASK_COUNT:?} step=${SLURM_ARRAY_TASK_STEP:-1}
    # A list such as 1,2,5 has no place for each index that every task agrees on.
    if [ "$step" -lt 1 ] || [ $(((max - min) % step)) -ne 0 ] || [ $(((max - min) / step + 1)) -ne "$count" ] ||
        [ $(((id - min) % step)) -ne 0 ]; then
        fail "array indices $min-$max ($count tasks, step $step) are not evenly spaced; use --array=A-B or A-B:S"
    fi
    chunk="$(((id - min) / step + 1))/$count"
    extra+=(--chunk "$chunk")
    place="task $id, chunk $chunk"
fi

corvel=${CORVEL:-corvel}
echo "slurm-render: $place${SLURM_RESTART_COUNT:+, run $((SLURM_RESTART_COUNT + 1))}: $corvel render $* ${extra[*]}" >&2
exec "$corvel" render "$@" "${extra[@]}"
