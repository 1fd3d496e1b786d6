#!/usr/bin/env bash
# The arrival sound, heard. A test account gets a sound server of its own
# (PulseAudio, or PipeWire with its PulseAudio server) whose one output is a
# null sink; the sink's monitor is recorded while the real checker runs as
# that account on a private X server. With mail waiting the recording must
# hold sound, once for the theme's sound and once for a wave file chosen in
# the settings; with Received empty it must hold none.
# The checker is held to libcanberra's PulseAudio backend, the route the
# package recommends (libcanberra-pulse): its ALSA backend can reach the
# same server through the ALSA settings the pulseaudio package installs, and
# would hide a missing route here while a PipeWire desktop stays silent.
# Usage: arrival_sound.sh QUB QUB_Checker. Root only; exits 77 (skipped)
# and says why when it cannot run.
set -uo pipefail
. "$(dirname "$0")/../support/accounts.sh"

user=sachiko
sink=quill_test
rate=22050
# Sound is an RMS above -60 dBFS; silence is what a null sink gives when
# nothing plays: zero samples, far below that.
heard=0.001
silent=0.0001

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAILED: $*"
  for f in "${work:-/nonexistent}"/*.log; do
    [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -n 20 "$f"; }
  done
  exit 1
}

[ $# -eq 2 ] || { echo "usage: $0 QUB QUB_Checker"; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "running programs as the test account $user needs root"
for tool in useradd userdel setpriv Xvfb dbus-daemon pactl parec sox; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# PulseAudio where it is installed, else PipeWire; QUILL_SOUND_SERVER
# (pulseaudio or pipewire) asks for one.
have_pipewire() {
  command -v pipewire >/dev/null && command -v wireplumber >/dev/null \
    && command -v pipewire-pulse >/dev/null
}
case ${QUILL_SOUND_SERVER:-} in
  pulseaudio) command -v pulseaudio >/dev/null || skip "pulseaudio is not installed" ;;
  pipewire) have_pipewire || skip "pipewire, wireplumber or pipewire-pulse is not installed" ;;
  '') ;;
  *) echo "QUILL_SOUND_SERVER is pulseaudio or pipewire"; exit 2 ;;
esac
if [ "${QUILL_SOUND_SERVER:-pulseaudio}" = pulseaudio ] && command -v pulseaudio >/dev/null; then
  server=pulseaudio
elif have_pipewire; then
  server=pipewire
else
  skip "no sound server: install pulseaudio, or pipewire, wireplumber and pipewire-pulse"
fi

pids=()
work=
prog=
# ours NAME: the ids of the test account's processes that run this test's
# copy of the program NAME (an account that was reused may run its own).
ours() {
  local pid
  [ -n "$prog" ] || return 0
  for pid in $(pgrep -u "$user" -x "$1"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$prog/$1" ] && echo "$pid"
  done
}
cleanup() {
  # What the checker started (the mailbox) first, then the servers, newest
  # first, each by the id it was given when this test started it.
  if id -u "$user" >/dev/null 2>&1; then
    for pid in $(ours QUB_Checker; ours QUB); do
      kill -9 "$pid" 2>/dev/null
    done
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    for _ in $(seq 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -9 "${pids[i]}" 2>/dev/null
  done
  wait 2>/dev/null
  remove_added_accounts
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

add_account "$user" || fail "useradd $user"
uid=$(id -u "$user")
gid=$(id -g "$user")

work=$(mktemp -d /tmp/quill-sound.XXXXXX) || fail "no temporary folder"
chmod 0755 "$work"
runtime=$work/runtime
config=$work/config
for d in "$runtime" "$config"; do
  mkdir -m 0700 "$d"
  chown "$user:" "$d"
done
# A program folder every account can read, with its mail tree beside the
# programs, as an installation has it.
prog=$work/prog
mkdir -m 0755 "$prog"
install -m 0755 "$1" "$prog/QUB"
install -m 0755 "$2" "$prog/QUB_Checker"
mkdir -m 1777 "$prog/UserMail"
chmod 1777 "$prog/UserMail"
received=$prog/UserMail/$user/Received

Xvfb -displayfd 3 -ac -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
display=:$(head -n1 "$work/display")

bus=unix:path=$runtime/bus
# "${as[@]}" COMMAND...: the command as the test account in its own session
# (runtime folder, D-Bus, display, settings). setpriv and env each replace
# themselves with the next, so with & $! is the command's own process id
# (a shell function in the background would be a shell of its own).
as=(setpriv --reuid="$uid" --regid="$gid" --init-groups --
  env -i PATH=/usr/bin:/bin HOME="$(getent passwd "$user" | cut -d: -f6)" LANG=C.UTF-8
  XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$config" DBUS_SESSION_BUS_ADDRESS="$bus"
  DISPLAY="$display" QT_QPA_PLATFORM=xcb CANBERRA_DRIVER=pulse
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}")
as_user() { "${as[@]}" "$@"; }
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
  local n=$(($1 * 10))
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# alive PID: running, not a zombie waiting for this shell to collect it.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
gone() { ! alive "$1"; }
has_sink() { as_user pactl list sinks short | grep -qw "$sink"; }
recording() { as_user pactl list source-outputs short | grep -q .; }

"${as[@]}" dbus-daemon --session --nofork --address="$bus" >"$work/dbus.log" 2>&1 &
pids+=($!)
wait_for 30 test -S "$runtime/bus" || fail "the account's D-Bus session did not start"

if [ "$server" = pulseaudio ]; then
  # No default script: only the native socket and the null sink. Without
  # norewinds the start of a short sound is lost from the monitor.
  "${as[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=stderr -L module-native-protocol-unix \
    -L "module-null-sink sink_name=$sink norewinds=1" >"$work/pulseaudio.log" 2>&1 &
  pids+=($!)
  wait_for 30 as_user pactl info || fail "PulseAudio did not start"
else
  "${as[@]}" pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  "${as[@]}" wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=($!)
  "${as[@]}" pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
  pids+=($!)
  wait_for 30 as_user pactl info || fail "PipeWire's PulseAudio server did not start"
  as_user pactl load-module module-null-sink sink_name="$sink" >/dev/null \
    || fail "no null sink in PipeWire"
fi
wait_for 30 has_sink || fail "the null sink $sink did not appear"
as_user pactl set-default-sink "$sink" || fail "could not make $sink the default sink"

# rms FILE: the RMS amplitude of a raw recording, 0 to 1; empty when sox
# cannot measure it.
rms() {
  sox -t raw -r "$rate" -e signed -b 16 -c 1 "$1" -n stat 2>&1 \
    | awk '/^RMS +amplitude:/ && $3 ~ /^[0-9.]+$/ { print $3 }'
}
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# record NAME: records the sink's monitor into $work/NAME.raw until
# stop_recording; returns once the recorder is connected.
recorder=
record() {
  rec=$work/$1.raw
  "${as[@]}" parec -d "$sink.monitor" --raw --format=s16le --rate="$rate" --channels=1 \
    --latency-msec=20 >"$rec" 2>"$work/parec.log" &
  recorder=$!
  pids+=("$recorder")
  wait_for 30 recording || fail "the recorder did not connect"
}
stop_recording() {
  kill "$recorder" 2>/dev/null
  wait "$recorder" 2>/dev/null
}

# The checker, in the background from an unrelated folder; finish_checker
# waits for it to end and fails unless it ended well.
checker=
start_checker() {
  "${as[@]}" sh -c 'cd "$0" && exec "$1"' "$work" "$prog/QUB_Checker" >"$work/checker.log" 2>&1 &
  checker=$!
}
finish_checker() {
  local status
  wait_for 60 gone "$checker" || fail "the checker did not end within 60 s"
  wait "$checker"
  status=$?
  [ "$status" -eq 0 ] || fail "the checker ended with status $status"
}
mailbox_started() { [ -n "$(ours QUB)" ]; }
end_mailbox() {
  local qub
  wait_for 60 mailbox_started || fail "the checker did not start the mailbox"
  for qub in $(ours QUB); do
    kill "$qub"
    wait_for 30 gone "$qub" || kill -9 "$qub"
  done
}
settings() {
  as_user sh -c 'mkdir -p "$XDG_CONFIG_HOME/Brindlewood" && cat >"$XDG_CONFIG_HOME/Brindlewood/QUB.conf"'
}
mail_waiting() {
  as_user sh -c 'printf "Date: 2001/11/05\r\n\r\nhello\r\n" >"$0/[2001115-93745]hanako.TXT"' \
    "$received" || fail "could not put a mail into $received"
}

# sounded NAME: the checker runs with mail waiting; its sound must be heard
# while it runs (the mailbox it starts later makes none).
sounded() {
  local level=0
  mail_waiting
  record "$1"
  start_checker
  for _ in $(seq 300); do
    level=$(rms "$rec")
    above "$level" "$heard" && break
    alive "$checker" || break
    sleep 0.1
  done
  level=$(rms "$rec")
  finish_checker
  end_mailbox
  stop_recording
  above "$level" "$heard" || fail "$1: nothing heard while the checker ran (RMS $level)"
  echo "$1: heard, RMS $level over $(($(stat -c %s "$rec") / 2)) samples"
}

# 1. Received empty, the theme's sound chosen: silence, for as long as the
# checker runs and a second after it.
printf '[ReceiveWave]\nWinBeep=1\n' | settings
record empty
start_checker
finish_checker
sleep 1
stop_recording
[ -n "$(ours QUB)" ] && fail "the checker started the mailbox with no mail"
[ -d "$received" ] || fail "the checker did not make $received"
samples=$(($(stat -c %s "$rec") / 2))
[ "$samples" -ge "$rate" ] || fail "the recorder took only $samples samples"
level=$(rms "$rec")
[ -n "$level" ] || fail "sox could not measure the recording"
above "$level" "$silent" && fail "something sounded with Received empty (RMS $level)"
echo "empty Received: silent, RMS $level over $samples samples"

# 2. Mail waiting, the theme's sound.
sounded "theme sound"

# 3. Mail waiting, a wave file chosen in the settings: a tone of its own.
wave=$work/chime.wav
sox -n -r "$rate" -c 1 -b 16 "$wave" synth 1.5 sine 660 vol 0.5 || fail "could not make $wave"
chmod 0644 "$wave"
printf '[ReceiveWave]\nWinBeep=0\nFileName=%s\n' "$wave" | settings
sounded "chosen wave file"

echo "PASSED: the arrival sound heard through $server for the theme and a chosen wave file, silence with no mail"
