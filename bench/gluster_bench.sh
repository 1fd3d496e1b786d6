#!/usr/bin/env bash
# The listing benchmarks on a GlusterFS volume: the folder of 10,000 mails
# generated on a FUSE mount of a one-brick volume on this machine, then
# StatFloor, Floor and IndexedFirstView measured there (the index itself
# stays in a local temporary folder, as a user's cache folder would).
#
# Usage: gluster_bench.sh BENCH_LISTING [extra bench_listing arguments]
#   GLUSTER_BENCH_FILTER  the benchmarks to run (a --benchmark_filter regex;
#                         default: the three above at 10,000 mails)
#   GLUSTER_PORT_WAIT     seconds to wait for port 24007 when another
#                         glusterd holds it (default 600), then skip
#
# Root only (exit code 77 with the reason otherwise). Starts its own
# glusterd (loopback only, a working folder of its own) and its brick and
# client, and stops exactly those again by process id; removes the volume,
# its files and the host name it added.
set -uo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
note() { echo "== $*"; }

[ $# -ge 1 ] || { echo "usage: $0 BENCH_LISTING [bench_listing arguments]"; exit 2; }
bench=$(realpath "$1") || fail "no $1"; shift
[ -x "$bench" ] || fail "$bench is not a program"
[ "$(id -u)" -eq 0 ] || skip "needs root: it starts glusterd and mounts the volume"
[ -c /dev/fuse ] || skip "/dev/fuse is missing: no FUSE mounts here"
for tool in glusterd gluster glusterfs umount mountpoint; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages glusterfs-server, glusterfs-client)"
done
. "$(dirname "$0")/../tests/gluster/volume.sh"
# Another glusterd (such as a test's) may hold the port for a while.
limit=$(($(date +%s) + ${GLUSTER_PORT_WAIT:-600}))
while gluster_port_taken && [ "$(date +%s)" -lt "$limit" ]; do sleep 5; done
gluster_port_taken && skip "port 24007 is taken: another glusterd runs on this machine"

filter=${GLUSTER_BENCH_FILTER:-'^(StatFloor|Floor|IndexedFirstView)/10000/'}
vol=quillbench$$
host=quill-gluster-bench-$$
work=$(mktemp -d /tmp/quill-gluster-bench.XXXXXX) || fail "no temporary folder"
chmod 0755 "$work"
mnt=$work/mount

cleanup() {
  set +e
  volume_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The volume: glusterd on loopback only, one brick, one mount.
volume_start "$mnt"
note "volume $vol on 127.0.0.1 mounted at $mnt"

# The mails on the volume, the index and everything else local.
note "bench_listing on the volume, --benchmark_filter='$filter'"
QUILL_BENCH_DIR=$mnt "$bench" --benchmark_filter="$filter" "$@"
rc=$?
[ $rc -eq 0 ] || fail "bench_listing ended with $rc"
