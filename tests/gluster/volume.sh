# A GlusterFS volume on this machine, for the shared-tree test and the
# benchmark on a network volume (root only). Source it after defining skip
# and fail; set work (a fresh folder), vol and host (names of this run);
# call volume_start with the mount points, and volume_stop from the exit
# trap: it unmounts, stops exactly the daemons started here by process id,
# and removes the volume, its files and the host name added.
#
# glusterd runs with a working folder of its own, listening on loopback
# only; the gluster command ("${gcli[@]}") talks to it through its own
# socket.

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
# Another glusterd holds the port.
gluster_port_taken() { (exec 3<>/dev/tcp/127.0.0.1/24007) 2>/dev/null; }

glusterd_pid=
volume_mounts=()
run_before=$(ls /var/run/gluster 2>/dev/null | sort)

# volume_start MOUNT...: the volume, one brick, mounted at each folder given
# (made here), as that many computers would mount it.
volume_start() {
  gcli=(gluster --glusterd-sock="$work/glusterd.socket" --log-file="$work/cli.log" --mode=script)
  mkdir -p "$work/wd" "$work/brick"
  cat >"$work/glusterd.vol" <<END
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
END
  glusterd -N -f "$work/glusterd.vol" --log-file="$work/glusterd.log" >"$work/glusterd.out" 2>&1 &
  glusterd_pid=$!
  wait_for 30 "${gcli[@]}" volume list >/dev/null 2>&1 || { tail -5 "$work/glusterd.log"; skip "glusterd could not start"; }
  # The gluster command takes no loopback address as a brick's host.
  echo "127.0.0.1 $host" >>/etc/hosts
  "${gcli[@]}" volume create "$vol" "$host:$work/brick" force >/dev/null || fail "volume create"
  "${gcli[@]}" volume start "$vol" >/dev/null || fail "volume start"
  local m n=0
  for m in "$@"; do
    n=$((n + 1))
    mkdir -p "$m"
    volume_mounts+=("$m")
    glusterfs --acl --volfile-server=127.0.0.1 --volfile-id="$vol" --log-file="$work/client$n.log" \
      --pid-file="$work/client$n.pid" "$m" \
      || skip "cannot mount a FUSE file system here (glusterfs client)"
  done
  for m in "$@"; do
    wait_for 30 mountpoint -q "$m" || fail "the volume did not mount at $m"
    wait_for 30 test -d "$m/." || fail "the mount at $m does not answer"
  done
}

volume_stop() {
  local m n=0 f
  for m in "${volume_mounts[@]}"; do
    n=$((n + 1))
    mountpoint -q "$m" && { umount "$m" 2>/dev/null || umount -l "$m"; }
    stop_pid "$(pid_of "$work/client$n.pid")"
  done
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
}
