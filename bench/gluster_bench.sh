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
# Another glusterd (such as a test's) may hold the port for a while.
port_taken() { (exec 3<>/dev/tcp/127.0.0.1/24007) 2>/dev/null; }
limit=$(($(date +%s) + ${GLUSTER_PORT_WAIT:-600}))
while port_taken && [ "$(date +%s)" -lt "$limit" ]; do sleep 5; done
port_taken && skip "port 24007 is taken: another glusterd runs on this machine"

filter=${GLUSTER_BENCH_FILTER:-'^(StatFloor|Floor|IndexedFirstView)/10000/'}
vol=quillbench$$
host=quill-gluster-bench-$$
work=$(mktemp -d /tmp/quill-gluster-bench.XXXXXX) || fail "no temporary folder"
chmod 0755 "$work"
mnt=$work/mount
mkdir -p "$work/wd" "$work/brick" "$mnt"
gcli=(gluster --glusterd-sock="$work/glusterd.socket" --log-file="$work/cli.log" --mode=script)
glusterd_pid=
run_before=$(ls /var/run/gluster 2>/dev/null | sort)

# A zombie counts as gone: where nothing reaps orphans it stays a while.
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
pid_of() { [ -s "$1" ] && cat "$1"; }
# wait_for SECONDS COMMAND...: until the command succeeds, at most that long.
wait_for() {
  local limit=$(($(date +%s) + $1)); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}
stop_pid() {
  local pid=$1
  alive "$pid" || return 0
  kill "$pid" 2>/dev/null
  wait_for 20 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null
}

cleanup() {
  set +e
  mountpoint -q "$mnt" && { umount "$mnt" 2>/dev/null || umount -l "$mnt"; }
  stop_pid "$(pid_of "$work/client.pid")"
  if alive "$glusterd_pid"; then
    "${gcli[@]}" volume stop "$vol" force >/dev/null 2>&1
    "${gcli[@]}" volume delete "$vol" >/dev/null 2>&1
  fi
  for f in /var/run/gluster/vols/"$vol"/*.pid; do
    [ -e "$f" ] && stop_pid "$(cat "$f")"
  done
  stop_pid "$glusterd_pid"
  rm -rf /var/run/gluster/vols/"$vol"
  # The brick's sockets and logs are named after the volume and its folder.
  for f in $(ls /var/run/gluster 2>/dev/null | sort | comm -13 <(echo "$run_before") -); do
    rm -rf "/var/run/gluster/$f"
  done
  rm -f /var/log/glusterfs/bricks/"$(echo "$work/brick" | sed 's|^/||; s|/|-|g')".log*
  # glusterd makes a (then empty) log folder per volume.
  rmdir /var/log/glusterfs/gfproxy/"$vol" /var/log/glusterfs/snaps/"$vol" 2>/dev/null
  if grep -q " $host\$" /etc/hosts; then
    # Written in place: /etc/hosts may be a mount of its own.
    grep -v " $host\$" /etc/hosts >"$work/hosts" && cat "$work/hosts" >/etc/hosts
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The volume: glusterd on loopback only, one brick, one mount.
cat >"$work/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $work/wd
    option glusterd-sockfile $work/glusterd.socket
    option transport-type socket
    option transport.socket.bind-address 127.0.0.1
    option transport.socket.listen-port 24007
    option transport.socket.keepalive-time 10
    option transport.socket.keepalive-interval 2
    option transport.socket.read-fail-log off
    option ping-timeout 0
    option event-threads 1
    option max-port 60999
end-volume
EOF
glusterd -N -f "$work/glusterd.vol" --log-file="$work/glusterd.log" >"$work/glusterd.out" 2>&1 &
glusterd_pid=$!
wait_for 30 "${gcli[@]}" volume list >/dev/null 2>&1 || { tail -5 "$work/glusterd.log"; skip "glusterd could not start"; }
# The gluster command takes no loopback address as a brick's host.
echo "127.0.0.1 $host" >>/etc/hosts
"${gcli[@]}" volume create "$vol" "$host:$work/brick" force >/dev/null || fail "volume create"
"${gcli[@]}" volume start "$vol" >/dev/null || fail "volume start"
glusterfs --acl --volfile-server=127.0.0.1 --volfile-id="$vol" --log-file="$work/client.log" \
  --pid-file="$work/client.pid" "$mnt" \
  || skip "cannot mount a FUSE file system here (glusterfs client)"
wait_for 30 mountpoint -q "$mnt" || fail "the volume did not mount"
wait_for 30 test -d "$mnt/." || fail "the mount does not answer"
note "volume $vol on 127.0.0.1 mounted at $mnt"

# The mails on the volume, the index and everything else local.
note "bench_listing on the volume, --benchmark_filter='$filter'"
QUILL_BENCH_DIR=$mnt "$bench" --benchmark_filter="$filter" "$@"
rc=$?
[ $rc -eq 0 ] || fail "bench_listing ended with $rc"
