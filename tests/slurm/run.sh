#!/usr/bin/env bash
# The Slurm example on a real one-node cluster started here: munged, slurmctld and slurmd
# from Debian, configured in a temporary folder (no cgroup plugins), on free local ports.
#   1. a 24-frame sequence submitted by examples/slurm/submit-slurm as a 4-task array
#      comes out bit-identical to one corvel render of the whole range;
#   2. submitted again, one task is cancelled (scancel) while it renders, then requeued:
#      it finishes without rendering its finished frames again (their files untouched)
#      and no temporary file is left.
# Every daemon started here is stopped on exit; their logs are printed on failure.
# Needs root to run the daemons: skipped otherwise, except under CI (CI set), where that
# is a failure.
#   tests/slurm/run.sh CORVEL
set -euo pipefail

corvel=$(realpath "${1:?usage: tests/slurm/run.sh CORVEL}")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
examples="$root/examples/slurm"
started=$SECONDS

cannot_run() {
    if [ -n "${CI:-}" ]; then
        echo "slurm test: FAILED: $* (required under CI)" >&2
        exit 1
    fi
    echo "slurm test: SKIPPED: $*"
    exit 0
}
[ "$(id -u)" -eq 0 ] || cannot_run "not root: munged, slurmctld and slurmd need root to run jobs as their users"
for tool in munged slurmctld slurmd sbatch squeue scontrol scancel python3 oiiotool; do
    command -v "$tool" >/dev/null || cannot_run "$tool is not installed (scripts/test installs it)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvel-slurm.XXXXXX")
chmod 755 "$tmp"
daemons=()  # "name pid"
failed=1

log_tail() {
    local f
    for f in "$tmp"/log/* "$tmp"/run*/slurm-*.out; do
        [ -f "$f" ] || continue
        echo "----- ${f#"$tmp"/} (last 60 lines)" >&2
        tail -n 60 "$f" >&2
    done
}

# Stops the daemons started here, by their process ids: jobs first, so that slurmd
# ends its job steps itself; TERM, then KILL after 15 s.
cleanup() {
    local code=$?
    trap - EXIT INT TERM
    if [ "$failed" -ne 0 ]; then log_tail; fi
    if [ -n "${SLURM_CONF:-}" ] && [ ${#daemons[@]} -ge 2 ]; then
        timeout 10 scancel --user=root >/dev/null 2>&1 || true
        local i
        for ((i = 0; i < 30; i++)); do
            [ -z "$(timeout 5 squeue -h -t running,completing 2>/dev/null)" ] && break
            sleep 1
        done
    fi
    local entry pid i
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
        pid=${daemons[i]#* }
        kill -TERM "$pid" 2>/dev/null || true
    done
    for entry in "${daemons[@]}"; do
        pid=${entry#* }
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $((i++)) -lt 150 ]; do sleep 0.1; done
        if kill -0 "$pid" 2>/dev/null; then
            echo "slurm test: ${entry% *} ($pid) did not stop on SIGTERM; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    [ -n "${KEEP:-}" ] || rm -rf "$tmp"
    exit "$code"
}
trap cleanup EXIT
trap 'echo "slurm test: FAILED at line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

die() {
    echo "slurm test: FAILED: $*" >&2
    exit 1
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || die "$what: not within $seconds s"
        sleep 0.1
    done
}

mkdir -p "$tmp"/{munge,state,spool,log,seq,ref,run1,run2}

# Munge: a fresh key, its own socket.
head -c 1024 /dev/urandom >"$tmp/munge/munge.key"
chmod 400 "$tmp/munge/munge.key"
socket="$tmp/munge/socket"
munged --foreground --key-file="$tmp/munge/munge.key" --socket="$socket" --pid-file="$tmp/munge/pid" \
    --seed-file="$tmp/munge/seed" 2>>"$tmp/log/munged.log" &
daemons+=("munged $!")
wait_for 20 "munged's socket" test -S "$socket"

read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
host=$(hostname -s)
cpus=$(nproc)
memory_mib=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)
export SLURM_CONF="$tmp/slurm.conf"
cat >"$SLURM_CONF" <<EOF
ClusterName=corveltest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
ReturnToService=2
KillWait=30
MinJobAge=3600
NodeName=corvel-node NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory_mib State=UNKNOWN
PartitionName=render Nodes=corvel-node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -f "$SLURM_CONF" >>"$tmp/log/slurmctld.log" 2>&1 &
daemons+=("slurmctld $!")
slurmd -D -N corvel-node -f "$SLURM_CONF" >>"$tmp/log/slurmd.log" 2>&1 &
daemons+=("slurmd $!")
node_idle() { [ "$(timeout 5 sinfo -h -n corvel-node -o %T 2>/dev/null)" = idle ]; }
wait_for 60 "the node to come up idle" node_idle
echo "slurm test: cluster up ($cpus CPUs, ${memory_mib} MiB) in $((SECONDS - started)) s"

# 24 frames of different sizes and content (so that a frame rendered from the wrong
# input shows), cut from one sample picture; half-float OpenEXR rendered at float.
"$corvel" make-sample "$tmp/sample.exr" --width 856 --height 320 || die "corvel make-sample failed"
oiiotool --frames 1-24 "$tmp/sample.exr" --cut "{560+8*FRAME_NUMBER}x320+{4*FRAME_NUMBER}+0" -o "$tmp/seq/f.#.exr" ||
    die "oiiotool could not cut the frames"
effect=(--edge-blur 24 --edge-dilate 8 --inner-feather 5)
"$corvel" render "$tmp/seq/f.####.exr" "$tmp/ref/f.####.exr" --frames 1-24 "${effect[@]}" 2>"$tmp/log/reference.txt" ||
    die "the reference render failed: $(cat "$tmp/log/reference.txt")"
echo "slurm test: 24 frames and their reference render made ($((SECONDS - started)) s)"

# The state of task TASK of job JOB ("" once Slurm has forgotten it).
task_state() { timeout 10 scontrol -o show job "$1_$2" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | cut -d= -f2 || true; }
job_done() {
    local t s
    for t in 1 2 3 4; do
        s=$(task_state "$1" "$t")
        case "$s" in COMPLETED | FAILED | CANCELLED | TIMEOUT | OUT_OF_MEMORY | NODE_FAIL) ;; *) return 1 ;; esac
    done
}
all_completed() {
    local t s
    for t in 1 2 3 4; do
        s=$(task_state "$1" "$t")
        [ "$s" = COMPLETED ] || die "task $t of job $1 ended $s: $(cat "$2/slurm-$1_$t.out" 2>/dev/null)"
    done
}
# Every output equal to the reference's, byte for byte, and no temporary file left.
same_as_reference() {
    local f name
    for f in $(seq 1 24); do
        name=$(printf 'f.%04d.exr' "$f")
        cmp -s "$tmp/ref/$name" "$1/$name" || die "$1/$name differs from the single run's (or is missing)"
    done
    local left
    left=$(find "$1" -name '.corvel-*')
    [ -z "$left" ] || die "temporary files left: $left"
}
submit() {  # submit OUTDIR: the example's helper, its logs in OUTDIR
    (cd "$1" && CORVEL="$corvel" timeout 120 "$examples/submit-slurm" --tasks=4 "$tmp/seq/f.####.exr" "$1/f.####.exr" \
        --frames 1-24 "${effect[@]}" 2>>"$tmp/log/submit.txt")
}

# 1. The whole shot as four tasks.
job=$(submit "$tmp/run1") || die "submit-slurm failed"
[[ "$job" =~ ^[0-9]+$ ]] || die "submit-slurm printed '$job', not a job id"
memory=$(timeout 10 scontrol -o show job "${job}_1" | grep -o 'MinMemoryNode=[^ ]*' | cut -d= -f2)
wait_for 300 "job $job to finish" job_done "$job"
all_completed "$job" "$tmp/run1"
same_as_reference "$tmp/run1"
for t in 1 2 3 4; do
    grep -q "^corvel: 6 of 6 frames rendered in " "$tmp/run1/slurm-${job}_$t.out" ||
        die "task $t: $(cat "$tmp/run1/slurm-${job}_$t.out")"
done
echo "slurm test: 4 tasks of $memory each rendered the 24 frames as one run did ($((SECONDS - started)) s)"

# 2. Task 2 (frames 7-12) cancelled while it renders, after its first frame.
out="$tmp/run2"
job=$(submit "$out") || die "submit-slurm failed"
frames_of_task2() { find "$out" -maxdepth 1 -name 'f.00*.exr' | grep -cE 'f\.00(0[7-9]|1[0-2])\.exr$' || true; }
first_frame_done() { [ "$(frames_of_task2)" -ge 1 ]; }
wait_for 300 "task 2's first frame" first_frame_done
timeout 10 scancel "${job}_2"
cancelled() { [ "$(task_state "$job" 2)" = CANCELLED ]; }
wait_for 60 "task 2 to be cancelled" cancelled
log2="$out/slurm-${job}_2.out"
stopped() { grep -q "interrupted by SIGTERM" "$log2"; }
wait_for 10 "task 2's summary" stopped
finished=$(frames_of_task2)
if [ "$finished" -lt 1 ] || [ "$finished" -ge 6 ]; then die "task 2 had $finished of 6 frames when cancelled: $(cat "$log2")"; fi
grep -q "^corvel: $finished of 6 frames rendered in .*, interrupted by SIGTERM: $((6 - finished)) not rendered" "$log2" ||
    die "task 2 was not stopped in the middle of its frames: $(cat "$log2")"
before=$(cd "$out" && stat -c '%n %i %.9Y' f.00*.exr | grep -E '^f\.00(0[7-9]|1[0-2])')

# Requeued at once (Slurm otherwise holds a requeued job back for a while).
timeout 10 scontrol requeue "${job}_2"
timeout 10 scontrol update JobId="${job}_2" StartTime=now
wait_for 300 "job $job to finish after the requeue" job_done "$job"
all_completed "$job" "$out"
same_as_reference "$out"
after=$(cd "$out" && stat -c '%n %i %.9Y' f.00*.exr | grep -E '^f\.00(0[7-9]|1[0-2])')
while read -r name stamp; do
    grep -qx "$name $stamp" <<<"$after" || die "$name was rendered again after the requeue"
done <<<"$before"
grep -q "^corvel: $((6 - finished)) of 6 frames rendered in .*, $finished skipped (output exists)" "$log2" ||
    die "the requeued task did not skip its finished frames: $(cat "$log2")"
echo "slurm test: task 2 cancelled after $finished of 6 frames, requeued, rendered only the other $((6 - finished))"

failed=0
echo "slurm test: passed in $((SECONDS - started)) s"
