#!/usr/bin/env bash
# One mail tree for several computers: the programs installed on a
# GlusterFS volume as the package lays them out, the volume mounted twice
# on this machine as two computers would mount it, and two real accounts
# sending, listing and archiving across the two mounts. Then the real
# windows: the checker and the mailbox of one computer on mail sent from the
# other, and the same account's mailbox on two desktops at once. Then the
# volume is stopped and started again in the middle of a send loop, and once
# more in the middle of an archive.
#
# Usage: gluster_test.sh QUB QUB_S QUB_Checker quillbox-setup mail_sender
#        mail_archiver gluster_probe
# Root only. Starts its own glusterd (loopback only, a working folder of its
# own), its brick and two FUSE clients, two private X servers with a window
# manager each, and stops exactly those again by process id; removes the
# volume, the host name it added and the accounts it created.
set -uo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  # The windows on the desktops tell what a program was showing.
  local n w
  for n in "${!display[@]}"; do
    for w in $(on "$n" xdotool search --onlyvisible --name . 2>/dev/null); do
      echo "  desktop $n: window \"$(on "$n" xdotool getwindowname "$w" 2>/dev/null)\""
    done
  done
  exit 1
}
note() { echo "== $*"; }

[ $# -eq 7 ] || { echo "usage: $0 QUB QUB_S QUB_Checker quillbox-setup mail_sender mail_archiver gluster_probe"; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "needs root: it starts glusterd, mounts the volume and creates accounts"
[ -c /dev/fuse ] || skip "/dev/fuse is missing: no FUSE mounts here"
for tool in glusterd gluster glusterfs useradd userdel runuser umount; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages glusterfs-server, glusterfs-client, passwd)"
done
. "$(dirname "$0")/volume.sh"
. "$(dirname "$0")/../support/accounts.sh"
gluster_port_taken && skip "port 24007 is taken: another glusterd runs on this machine"
# Only the windows' section needs these (Debian packages xvfb, xdotool,
# openbox, x11-utils, imagemagick).
no_windows=
for tool in Xvfb xdotool openbox xprop import md5sum; do
  command -v "$tool" >/dev/null || { no_windows="$tool is not installed"; break; }
done

qub=$1 qub_s=$2 checker=$3 setup=$4
# faketime preloads its library ahead of a sanitizer's runtime, which then
# has to be told that this is fine.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
vol=quill$$
host=quill-gluster-$$
accounts=(glsender glreader)
work=$(mktemp -d /tmp/quill-gluster.XXXXXX) || fail "no temporary folder"
chmod 0755 "$work"
m1=$work/computer1 m2=$work/computer2
mkdir -p "$work/bin" "$work/out"
loop_pid=
x_pids=()
declare -A display=()

# Seconds since a reading of date +%s.%N, to a tenth.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

cleanup() {
  set +e
  [ -n "$loop_pid" ] && { touch "$work/halt"; wait_for 60 bash -c "! kill -0 $loop_pid 2>/dev/null"; stop_pid "$loop_pid"; }
  # The accounts' programs first: they hold files on the volume and the
  # accounts cannot be removed while they run.
  local u name pid i
  for u in "${accounts[@]}"; do
    for name in QUB QUB_S QUB_Checker mail_sender mail_archiver gluster_probe; do
      for pid in $(pgrep -u "$u" -x "$name"); do kill -9 "$pid" 2>/dev/null; done
    done
  done
  # The window managers, then their X servers.
  for ((i = ${#x_pids[@]} - 1; i >= 0; i--)); do stop_pid "${x_pids[$i]}"; done
  volume_stop
  remove_added_accounts
  rm -rf "$work"
}
trap cleanup EXIT

for u in "${accounts[@]}"; do
  add_account "$u" || fail "useradd $u"
done
# The helpers run from a folder of this machine that both accounts can read.
install -m 0755 "$5" "$work/bin/mail_sender"
install -m 0755 "$6" "$work/bin/mail_archiver"
install -m 0755 "$7" "$work/bin/gluster_probe"

# 1. The volume: glusterd on loopback only, one brick, two mounts.
t0=$(date +%s.%N)
volume_start "$m1" "$m2"
note "volume $vol on 127.0.0.1, mounted twice, in $(since "$t0") s"

# 2. The package's layout on the volume: a program folder of root's with
# the programs, UserMail root's relative link to a shared 01777 tree
# beside it, so that it leads to the tree from either mount.
prog1=$m1/quillbox prog2=$m2/quillbox
mkdir -m 0755 "$prog1" && install -m 0755 "$qub" "$prog1/QUB" && install -m 0755 "$qub_s" "$prog1/QUB_S" \
  && install -m 0755 "$checker" "$prog1/QUB_Checker" || fail "installing the programs on the volume"
mkdir -m 1777 "$m1/quillbox-mail" && chmod 1777 "$m1/quillbox-mail"
ln -s ../quillbox-mail "$prog1/UserMail"
"$setup" "$m1/quillbox-mail" >/dev/null || fail "quillbox-setup on the volume"
for u in "${accounts[@]}"; do
  for d in "" /Received /Saved /Sended; do
    [ "$(stat -c %U "$prog2/UserMail/$u$d")" = "$u" ] || fail "$u's folder$d is not set up, seen from the second mount"
  done
done
[ -x "$prog2/QUB" ] && [ -x "$prog2/QUB_Checker" ] || fail "the programs are not seen from the second mount"
# Mounted with --acl, Received keeps the default ACL that makes delivered
# mail readable by its owner alone.
if command -v getfacl >/dev/null; then
  getfacl -cnd "$prog2/UserMail/glreader/Received" 2>/dev/null | grep -qx "user:$(id -u glreader):r--" \
    || fail "glreader's Received has no default ACL on the volume"
fi

# The senders append to a log in the program folder, which only root may
# create there.
make_log() { install -o glsender -m 0644 /dev/null "$prog1/sent-$1.log"; }

# send_all PREFIX COUNT [WRAPPER...]: two senders on each mount at once,
# all as glsender (the same account on two computers) to glreader.
send_all() {
  local prefix=$1 count=$2; shift 2
  local pids=() tags=()
  for m in 1 2; do
    for k in 1 2; do
      local tag=$prefix$m$k
      make_log "$tag" || fail "log for $tag"
      runuser -u glsender -- "$@" "$work/bin/mail_sender" "$work/computer$m/quillbox" glsender "$tag" "$count" glreader \
        >"$work/out/$tag.out" 2>&1 &
      pids+=($!) tags+=("$tag")
    done
  done
  local i
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || fail "sender ${tags[$i]} failed: $(cat "$work/out/${tags[$i]}.out")"
  done
}

# listed COMPUTER USER FOLDER: the folder as that account's programs list and
# read it on that computer, as "tag n sha1" lines in the order of the
# listing (with the collation of the windows' locale below). Fails (with
# the reason on stderr) when it cannot be listed or holds anything but whole
# mails.
listed() {
  if ! runuser -u "$2" -- env -i LANG=C.UTF-8 "$work/bin/gluster_probe" list "$work/computer$1/quillbox" "$2" "$3" >"$work/probe.out"; then
    echo "$2 cannot list $3 on computer $1: $(cat "$work/probe.out")" >&2
    return 1
  fi
  if grep '^BAD' "$work/probe.out" >&2; then
    echo "$2's $3 holds files that are not whole mails" >&2
    return 1
  fi
  cut -d' ' -f2- "$work/probe.out"
}
# probe COMPUTER USER FOLDER: the same, sorted.
probe() {
  local out
  out=$(listed "$@") || return 1
  [ -z "$out" ] || echo "$out" | sort
}
logged() { for tag in "$@"; do cat "$prog2/sent-$tag.log"; done | sort; }
ids() { cut -d' ' -f1,2; }

# 3. Concurrent senders on both computers, real and frozen clock: every
# logged mail once in glreader's Received and glsender's Sended, the copies
# byte-identical, nothing else.
real_count=100 frozen_count=50 archive_count=300
t=$(date +%s.%N)
send_all r "$real_count"
real_s=$(since "$t")
tags=(r11 r12 r21 r22)
if command -v faketime >/dev/null; then
  t=$(date +%s.%N)
  send_all f "$frozen_count" faketime -f "2026-01-01 00:00:00"
  frozen_s=$(since "$t")
  tags+=(f11 f12 f21 f22)
else
  echo "faketime is not installed: no frozen-clock senders"
  frozen_s=-
fi
expected=$(logged "${tags[@]}")
sent_total=$(echo "$expected" | wc -l)
received=$(probe 2 glreader Received) || fail "see above"
sended=$(probe 1 glsender Sended) || fail "see above"
[ "$(echo "$received" | ids)" = "$expected" ] || fail "glreader's Received differs from the senders' logs: $(diff <(echo "$received" | ids) <(echo "$expected") | head)"
[ "$(echo "$sended" | ids)" = "$expected" ] || fail "glsender's Sended differs from the senders' logs"
[ "$received" = "$sended" ] || fail "a Received copy differs from its Sended copy"
# The other computer lists the same.
other=$(probe 1 glreader Received) || fail "see above"
[ "$other" = "$received" ] || fail "the two computers list glreader's Received differently"
note "sent $sent_total mails from both computers at once: real clock ${real_s} s for $((4 * real_count)), frozen clock ${frozen_s} s for $((4 * frozen_count)); every one once, byte-exact"

# 4. glreader archives on computer 1, mail sent from both; computer 2 then
# finds it all in Saved, unchanged, and Received empty.
t=$(date +%s.%N)
runuser -u glreader -- "$work/bin/mail_archiver" "$prog1" glreader >"$work/out/archive.out" \
  || fail "archiving failed: $(cat "$work/out/archive.out")"
archive_s=$(since "$t")
saved=$(probe 2 glreader Saved) || fail "see above"
[ "$saved" = "$received" ] || fail "Saved, seen from computer 2, is not what was archived"
left=$(probe 2 glreader Received) || fail "see above"
[ -z "$left" ] || fail "mail left in Received after archiving"
# Each copy records who wrote it, and the other computer reads that back.
saved_files=("$prog2/UserMail/glreader/Saved/"*)
recorded=$(getfattr -n user.quillbox.writer --absolute-names -- "${saved_files[@]}" 2>/dev/null \
  | grep -cx "user.quillbox.writer=\"$(id -u glsender)\"")
[ "$recorded" -eq "${#saved_files[@]}" ] \
  || fail "$recorded of ${#saved_files[@]} copies in Saved record glsender as their writer, seen from computer 2"
note "archived $sent_total mails on computer 1 in ${archive_s} s; computer 2 sees them all in Saved, each with its writer"

# 5. The real windows of two computers, as glreader: on desktop 1 the
# checker and the mailbox from computer 1's program folder, on mail that
# glsender sent from computer 2; then her mailbox on a desktop of each
# computer at once. Each desktop is a private X server with a window
# manager and a runtime folder of its own, as each computer gives her.

# on DESKTOP COMMAND...: the command on that desktop's display.
on() { local n=$1; shift; DISPLAY=${display[$n]} "$@"; }
start_desktop() {
  local n=$1 d=$work/desktop$1 f
  mkdir -p "$d"
  chmod 0755 "$d"
  for f in config runtime; do
    install -d -o glreader -g "$(id -g glreader)" -m 0700 "$d/$f" || fail "$d/$f"
  done
  Xvfb -displayfd 3 -ac -nolisten tcp -screen 0 1024x768x24 3>"$d/display" 2>"$d/xvfb.log" &
  x_pids+=($!)
  wait_for 30 test -s "$d/display" || fail "Xvfb did not start: $(tail -3 "$d/xvfb.log")"
  display[$n]=:$(head -n1 "$d/display")
  x_pids+=("") # the window manager's
  wm_starts=0
  start_wm "$n"
  if ! wait_for 60 wm_up "$n"; then
    alive "${x_pids[-2]}" || echo "Xvfb of ${display[$n]} has ended: $(tail -3 "$d/xvfb.log")"
    fail "openbox did not take display ${display[$n]}: $(tail -3 "$d/openbox.log")"
  fi
}
# Started directly, so that $! is the window manager itself.
start_wm() {
  DISPLAY=${display[$1]} openbox >>"$work/desktop$1/openbox.log" 2>&1 &
  x_pids[-1]=$!
  wm_starts=$((wm_starts + 1))
}
wm_ready() { on "$1" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
# wm_up DESKTOP: the window manager has the display. A fresh Xvfb now and
# then turns its first client away (openbox then ends at once, "Failed to
# open the display") and takes the next; so a few starts at most.
wm_up() {
  wm_ready "$1" && return 0
  alive "${x_pids[-1]}" || [ "$wm_starts" -ge 5 ] || start_wm "$1"
  return 1
}
# as_glreader DESKTOP PROGRAM: glreader starts the program on that desktop,
# in the background, with her settings and runtime folder of that computer.
as_glreader() {
  local d=$work/desktop$1
  (cd / && exec runuser -u glreader -- env -i PATH=/usr/bin:/bin HOME="$(getent passwd glreader | cut -d: -f6)" \
    DISPLAY="${display[$1]}" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
    XDG_CONFIG_HOME="$d/config" XDG_RUNTIME_DIR="$d/runtime" \
    ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$2") &
}
# qubs_on DESKTOP: the ids of glreader's mailbox processes on that desktop.
qubs_on() {
  local pid
  for pid in $(pgrep -u glreader -x QUB); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "DISPLAY=${display[$1]}" && echo "$pid"
  done
}
# window_on DESKTOP TITLE: the id of a visible window of that title, if any.
window_on() { on "$1" xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n1 | grep .; }
# wait_window DESKTOP TITLE SECONDS: prints the window's id once it is up.
wait_window() { wait_for "$3" window_on "$1" "$2" >/dev/null && window_on "$1" "$2"; }
gone() { ! alive "$1"; }
main_title='^Quillbox -MainForm-$'
# click DESKTOP WINDOW X Y: the left button at X, Y of the main window's
# client area (the menu bar above it is the rest of the window's height).
click() {
  local h
  h=$(on "$1" xdotool getwindowgeometry --shell "$2" | sed -n 's/^HEIGHT=//p')
  on "$1" xdotool mousemove --window "$2" "$3" $(($4 + h - 529)) click 1
}
# keys DESKTOP WINDOW KEY...: the keys typed into that window, in order.
keys() {
  local n=$1 w=$2; shift 2
  on "$n" xdotool windowactivate --sync "$w" || fail "the window cannot take the focus"
  on "$n" xdotool key --delay 20 "$@"
}
# close_mailbox DESKTOP WINDOW PID: File > Exit from the keyboard, after
# every key sent before; the close archives. An error box left open by an
# earlier step keeps the window from closing.
close_mailbox() {
  keys "$1" "$2" alt+f
  on "$1" xdotool key --delay 200 x
  wait_for 60 gone "$3" || fail "glreader's mailbox on desktop $1 did not close (an error box may be open)"
}
saved_files() { find "$m2/quillbox-mail/glreader/Saved" -type f | wc -l; }
saved_count_is() { [ "$(saved_files)" -eq "$1" ]; }
lines_of() { grep -c . <<<"$1"; }
line_at() { sed -n "$2p" <<<"$1"; }

if [ -n "$no_windows" ]; then
  echo "SKIP (windows only): $no_windows"
  windows_note="skipped: $no_windows"
else
  t=$(date +%s.%N)
  start_desktop 1
  start_desktop 2
  desktops_s=$(since "$t")
  saved_before=$(probe 2 glreader Saved) || fail "see above"

  # 5a. Nothing waits for her yet: the checker shows its window, centred,
  # and ends without starting the mailbox.
  left=$(probe 1 glreader Received) || fail "see above"
  [ -z "$left" ] || fail "glreader's Received is not empty before the windows' section"
  as_glreader 1 "$prog1/QUB_Checker"
  checker=$!
  win=$(wait_window 1 '^QUB Mail Checker$' 60) || fail "the checker's window did not appear"
  at=$(on 1 xdotool getwindowgeometry --shell "$win" | grep -E '^(X|Y)=' | tr '\n' ' ')
  [ "$at" = "X=412 Y=360 " ] || fail "the checker's window is not centred on the 1024x768 screen: $at"
  wait_for 60 gone "$checker" || fail "the checker did not end with no mail waiting"
  wait "$checker" || fail "the checker ended with status $?"
  [ -z "$(qubs_on 1)" ] || fail "the checker started the mailbox with no mail waiting"

  # 5b. glsender sends from computer 2; computer 1 lists it for her.
  make_log w || fail "log for w"
  runuser -u glsender -- "$work/bin/mail_sender" "$prog2" glsender w 5 glreader >"$work/out/w.out" 2>&1 \
    || fail "sending from computer 2: $(cat "$work/out/w.out")"
  order=$(listed 1 glreader Received) || fail "see above"
  [ "$(ids <<<"$order" | sort)" = "$(logged w)" ] || fail "computer 1 does not list the mail sent from computer 2"
  w_sended=$(probe 2 glsender Sended | grep '^w ') || fail "glsender's Sended has none of the mail"
  [ "$(sort <<<"$order")" = "$w_sended" ] || fail "a mail in glreader's Received differs from glsender's Sended copy"
  # By position in her list: p[0] to p[4].
  p=()
  for i in 1 2 3 4 5; do p+=("$(line_at "$order" "$i")"); done

  # 5c. Now the checker finds the mail and starts her mailbox, computer 1's.
  t=$(date +%s.%N)
  as_glreader 1 "$prog1/QUB_Checker"
  checker=$!
  wait_window 1 '^QUB Mail Checker$' 60 >/dev/null || fail "the checker's window did not appear"
  main=$(wait_window 1 "$main_title" 90) || fail "glreader's checker did not start her mailbox"
  checker_s=$(since "$t")
  wait_for 60 gone "$checker" || fail "the checker did not end after starting the mailbox"
  wait "$checker" || fail "the checker ended with status $?"
  qub=$(qubs_on 1)
  [ "$(lines_of "$qub")" -eq 1 ] || fail "not one mailbox on desktop 1: $qub"
  [ "$(readlink "/proc/$qub/exe")" = "$prog1/QUB" ] || fail "the checker started $(readlink "/proc/$qub/exe"), not computer 1's mailbox"
  # She reads rows 2 and 3 with the arrow keys (a row selected is shown and
  # counts as read; the first, shown at the start, is not read until it is
  # selected) and quits from the File menu.
  t=$(date +%s.%N)
  keys 1 "$main" Down Down
  close_mailbox 1 "$main" "$qub"
  read_s=$(since "$t")
  saved=$(probe 2 glreader Saved) || fail "see above"
  left=$(probe 2 glreader Received) || fail "see above"
  expect_saved=$( (echo "$saved_before"; printf '%s\n' "${p[1]}" "${p[2]}") | sort)
  [ "$saved" = "$expect_saved" ] || fail "Saved, seen from computer 2, is not what she had read (rows 2 and 3): $(diff <(echo "$saved") <(echo "$expect_saved") | head)"
  [ "$left" = "$(printf '%s\n' "${p[0]}" "${p[3]}" "${p[4]}" | sort)" ] || fail "Received, seen from computer 2, is not her three unread mails: $left"

  # 5d. Her mailbox again, started by her: she reads row 2 of the three
  # unread mails, then deletes one of those archived before in Saved (mail
  # is deleted only in Saved and Sended, and no question is asked), and
  # quits.
  as_glreader 1 "$prog1/QUB"
  main=$(wait_window 1 "$main_title" 60) || fail "glreader's mailbox did not open"
  qub=$(qubs_on 1)
  [ "$(lines_of "$qub")" -eq 1 ] || fail "not one mailbox on desktop 1: $qub"
  keys 1 "$main" Down
  saved_order=$(listed 1 glreader Saved) || fail "see above"
  count=$(lines_of "$saved_order")
  row=$(grep -n -x -F "${p[1]}" <<<"$saved_order" | cut -d: -f1)
  [ -n "$row" ] || fail "the mail to delete is not in Saved"
  t=$(date +%s.%N)
  click 1 "$main" $((270 + 24)) 24   # SavedFolderBtn
  # A click into the list gives it the keys; then its first or last row,
  # and on to the row of the mail.
  click 1 "$main" 300 $((52 + 150))
  if [ $((row - 1)) -le $((count - row)) ]; then
    keys 1 "$main" ctrl+Home
    [ "$row" -eq 1 ] || on 1 xdotool key --delay 5 --repeat-delay 5 --repeat $((row - 1)) Down
  else
    keys 1 "$main" ctrl+End
    [ "$row" -eq "$count" ] || on 1 xdotool key --delay 5 --repeat-delay 5 --repeat $((count - row)) Up
  fi
  click 1 "$main" $((162 + 24)) 24   # DelBtn
  wait_for 120 saved_count_is $((count - 1)) || fail "nothing was deleted from Saved ($(saved_files) mails, $count before)"
  delete_s=$(since "$t")
  close_mailbox 1 "$main" "$qub"
  saved=$(probe 2 glreader Saved) || fail "see above"
  left=$(probe 2 glreader Received) || fail "see above"
  expect_saved=$( (echo "$saved_before"; printf '%s\n' "${p[2]}" "${p[3]}") | sort)
  [ "$saved" = "$expect_saved" ] || fail "Saved, seen from computer 2, is not her read mail less the deleted one: $(diff <(echo "$saved") <(echo "$expect_saved") | head)"
  unread=$(printf '%s\n' "${p[0]}" "${p[4]}" | sort)
  [ "$left" = "$unread" ] || fail "Received, seen from computer 2, is not her two unread mails: $left"
  # Deleted mail waits in her trash, and only there.
  holding=$(find "$m2/quillbox-mail/glreader" -type f -exec grep -l -F -e "mail ${p[1]% *}"$'\r' {} + || true)
  [ "$(lines_of "$holding")" -eq 1 ] && [[ $holding == "$m2/quillbox-mail/glreader/Trash/"* ]] \
    || fail "the deleted mail is not in her trash alone: $holding"
  # The archived copies are byte for byte the sender's.
  [ "$(grep '^w ' <<<"$saved")" = "$(grep -x -F -e "${p[2]}" -e "${p[3]}" <<<"$w_sended")" ] \
    || fail "an archived mail differs from glsender's Sended copy"

  # 5e. The same account on two computers: her mailbox from computer 1 on
  # desktop 1 and from computer 2 on desktop 2, both running at once.
  t=$(date +%s.%N)
  as_glreader 1 "$prog1/QUB"
  as_glreader 2 "$prog2/QUB"
  main1=$(wait_window 1 "$main_title" 60) || fail "the mailbox of desktop 1 did not open"
  main2=$(wait_window 2 "$main_title" 60) || fail "the mailbox of desktop 2 did not open while desktop 1 has one"
  both_s=$(since "$t")
  q1=$(qubs_on 1) q2=$(qubs_on 2)
  [ "$(lines_of "$q1")" -eq 1 ] && [ "$(lines_of "$q2")" -eq 1 ] || fail "not one mailbox on each desktop: '$q1' '$q2'"
  [ "$(readlink "/proc/$q1/exe")" = "$prog1/QUB" ] && [ "$(readlink "/proc/$q2/exe")" = "$prog2/QUB" ] \
    || fail "the mailboxes do not run from their computers' program folders"
  window_on 1 "$main_title" >/dev/null && window_on 2 "$main_title" >/dev/null || fail "the two mailboxes are not up at the same time"
  # A second start on desktop 1 hands over to the running copy, which comes
  # back from the task bar, and ends.
  on 1 xdotool windowminimize --sync "$main1" || fail "cannot minimize the mailbox of desktop 1"
  ! window_on 1 "$main_title" >/dev/null || fail "the minimized mailbox is still shown"
  t=$(date +%s.%N)
  as_glreader 1 "$prog1/QUB"
  second=$!
  wait_for 60 gone "$second" || fail "a second mailbox start on desktop 1 did not end"
  wait "$second" || fail "the second start ended with status $?"
  handover_s=$(since "$t")
  [ "$(wait_window 1 "$main_title" 60)" = "$main1" ] || fail "the running mailbox did not come back to the front"
  [ "$(qubs_on 1)" = "$q1" ] || fail "desktop 1 has other mailboxes than the running one: $(qubs_on 1)"
  [ "$(qubs_on 2)" = "$q2" ] || fail "the start on desktop 1 touched desktop 2's mailbox"
  kill -TERM "$q1" "$q2"
  wait_for 60 gone "$q1" && wait_for 60 gone "$q2" || fail "the two mailboxes did not end"
  # Nothing was read: nothing moved.
  [ "$(probe 1 glreader Received)" = "$unread" ] || fail "closing unread mailboxes changed Received"

  # 5f. Her mailbox open on computer 2 while glsender sends from computer
  # 1: no event reaches computer 2, so the list follows by looking at the
  # folder's times. The new mail is listed without a click; she then reads
  # it by its row, and the close archives it.
  as_glreader 2 "$prog2/QUB"
  main2=$(wait_window 2 "$main_title" 60) || fail "the mailbox of desktop 2 did not open"
  q2=$(qubs_on 2)
  grid() { on 2 import -window "$main2" -crop 662x214+6+52 png:- 2>/dev/null | md5sum; }
  grid_settled() { local a; a=$(grid); sleep 1; [ "$a" = "$(grid)" ]; }
  wait_for 60 grid_settled || fail "the list of desktop 2 does not settle"
  shown=$(grid)
  make_log f || fail "log for f"
  t=$(date +%s.%N)
  runuser -u glsender -- "$work/bin/mail_sender" "$prog1" glsender f 1 glreader >"$work/out/f.out" 2>&1 \
    || fail "sending from computer 1: $(cat "$work/out/f.out")"
  grid_changed() { [ "$(grid)" != "$shown" ]; }
  wait_for 120 grid_changed || fail "the mail sent on computer 1 was not listed by the mailbox open on computer 2"
  follow_s=$(since "$t")
  f_order=$(listed 2 glreader Received) || fail "see above"
  f_mail=$(grep '^f ' <<<"$f_order")
  f_row=$(grep -n -x -F "$f_mail" <<<"$f_order" | cut -d: -f1)
  [ -n "$f_row" ] || fail "the new mail is not in her Received"
  keys 2 "$main2" ctrl+Home
  [ "$f_row" -eq 1 ] || on 2 xdotool key --delay 20 --repeat-delay 20 --repeat $((f_row - 1)) Down
  close_mailbox 2 "$main2" "$q2"
  grep -q -x -F "$f_mail" <<<"$(probe 1 glreader Saved)" \
    || fail "the mail listed without a click was not the one read at its row (not archived)"
  windows_note="desktops up in ${desktops_s} s; checker to mailbox ${checker_s} s; reading 2 rows and quitting (archive) ${read_s} s;"
  windows_note+=" Saved view of $count mails, on to row $row and a delete ${delete_s} s; both desktops' mailboxes up in ${both_s} s; hand-over ${handover_s} s;"
  windows_note+=" a mail sent on computer 1 listed by the mailbox open on computer 2 after ${follow_s} s"
fi
note "windows: ${windows_note}"

# 6. The volume stopped and started again while sends go on from computer 1,
# one process a mail (the probe's sender: it keeps its log here, not on the
# volume). Every send either delivers a whole mail or reports an error;
# none leaves a part under a mail name; sends work again after.
echo before >"$work/phase"
(
  for i in $(seq 1 1000); do
    [ -e "$work/halt" ] && break
    phase=$(cat "$work/phase")
    runuser -u glsender -- "$work/bin/gluster_probe" send "$prog1" glsender "s$i" 0 glreader >"$work/out/s$i.out" 2>&1
    echo "$i $? $phase" >>"$work/results"
  done
) &
loop_pid=$!
count() { awk -v rc="$1" -v ph="$2" '($2 == rc || (rc == "fail" && $2 != 0)) && $3 == ph' "$work/results" 2>/dev/null | wc -l; }
at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }
wait_for 120 at_least 0 before 3 || fail "no sends before the stop"
echo stopped >"$work/phase"
t=$(date +%s.%N)
"${gcli[@]}" volume stop "$vol" >/dev/null || fail "volume stop"
wait_for 120 at_least fail stopped 3 || fail "sends did not fail while the volume was stopped"
"${gcli[@]}" volume start "$vol" >/dev/null || fail "volume start"
echo after >"$work/phase"
wait_for 180 at_least 0 after 5 || fail "sends did not work again after the volume returned"
touch "$work/halt"
wait_for 120 bash -c "! kill -0 $loop_pid 2>/dev/null" || fail "the send loop did not end"
loop_pid=
outage_s=$(since "$t")
first_after=$(awk '$3 == "after" && $2 == 0 { print $1; exit }' "$work/results")
got=$(probe 2 glreader Received) || fail "see above"
sended=$(probe 2 glsender Sended) || fail "see above"
# The recipient's copy is written before the sender's own: a send that
# failed in between leaves the one without the other, and says so.
while read -r i rc phase; do
  copy=$(echo "$got" | grep "^s$i 0 ")
  own=$(echo "$sended" | grep "^s$i 0 ")
  n=$(echo "$copy" | grep -c .)
  case $rc in
    0) [ "$n" -eq 1 ] && [ "$copy" = "$own" ] || fail "send s$i reported success but arrived $n times or differs from its Sended copy" ;;
    1) [ "$n" -le 1 ] || fail "send s$i arrived $n times"
       [ -z "$own" ] || [ "$copy" = "$own" ] || fail "send s$i: the delivered copy differs from its Sended copy" ;;
    *) fail "send s$i ended with $rc: $(cat "$work/out/s$i.out" 2>/dev/null)" ;;
  esac
done <"$work/results"
temporaries=$(find "$m2/quillbox-mail/glreader/Received" -name '.quill-tmp-*' | wc -l)
errors=$(cat "$work"/out/s*.out 2>/dev/null | grep -vx sent | sort | uniq -c | sort -rn | head -5)
note "volume stop/start during $(wc -l <"$work/results") sends (${outage_s} s from stop to the end of the loop):" \
  "$(count 0 before) + $(count 0 stopped) + $(count 0 after) delivered before/while/after the stop," \
  "$(awk '$2 != 0' "$work/results" | wc -l) reported an error, first success after the start: send $first_after;" \
  "$(echo "$got" | grep -c .) whole mails in Received, none partial; $temporaries hidden temporaries left"
echo "$errors"

# 7. The volume stopped while glreader archives on computer 1 mail sent
# from computer 2: the archive stops with an error, every mail is in
# Received, in Saved or in both, whole; once the volume is back the next
# archive finishes the work and each mail is in Saved once.
make_log x || fail "log for x"
before=$(find "$m2/quillbox-mail/glreader/Saved" -type f | wc -l)
runuser -u glsender -- "$work/bin/mail_sender" "$prog2" glsender x "$archive_count" glreader >"$work/out/x.out" 2>&1 \
  || fail "sending the mail to archive: $(cat "$work/out/x.out")"
archived=$(logged x)
runuser -u glreader -- "$work/bin/mail_archiver" "$prog1" glreader >"$work/out/archive2.out" 2>&1 &
archiver_pid=$!
in_saved() { [ "$(find "$m2/quillbox-mail/glreader/Saved" -type f 2>/dev/null | wc -l)" -ge "$1" ]; }
wait_for 120 in_saved $((before + 20)) || fail "the archive did not start"
"${gcli[@]}" volume stop "$vol" >/dev/null || fail "volume stop"
wait "$archiver_pid"
archiver_rc=$?
"${gcli[@]}" volume start "$vol" >/dev/null || fail "volume start"
wait_for 60 test -d "$m1/quillbox-mail/." -a -d "$m2/quillbox-mail/." || fail "the mounts did not come back"
saved=$(probe 2 glreader Saved) || fail "see above"
left=$(probe 2 glreader Received) || fail "see above"
both=$( (echo "$saved"; echo "$left") | ids | grep '^x ' | sort -u)
[ "$both" = "$archived" ] || fail "mail lost by the interrupted archive: $(diff <(echo "$both") <(echo "$archived") | head)"
left_count=$(echo "$left" | grep -c .)
in_both=$(comm -12 <(echo "$saved" | ids | grep '^x ' | sort) <(echo "$left" | ids | grep '^x ' | sort) | wc -l)
wait_for 60 runuser -u glreader -- "$work/bin/mail_archiver" "$prog1" glreader >"$work/out/archive3.out" 2>&1 \
  || fail "archiving after the volume returned: $(cat "$work/out/archive3.out")"
saved=$(probe 2 glreader Saved) || fail "see above"
left=$(probe 2 glreader Received) || fail "see above"
[ -z "$left" ] || fail "mail left in Received after the second archive"
[ "$(echo "$saved" | ids | grep '^x ')" = "$archived" ] || fail "Saved does not hold each archived mail once"
sended=$(probe 2 glsender Sended) || fail "see above"
[ "$(echo "$saved" | grep '^x ')" = "$(echo "$sended" | grep '^x ')" ] || fail "an archived mail differs from its Sended copy"
note "volume stopped during an archive of $archive_count mails: the archiver ended with $archiver_rc ($(head -1 "$work/out/archive2.out"))," \
  "$left_count left in Received, $in_both of them also in Saved; the next archive finished: every mail in Saved once, whole"

echo "PASSED: one mail tree on GlusterFS, two computers, the volume stopped twice"
