#!/usr/bin/env bash
# The real programs, run as three real accounts on one mail tree under a
# private X server: taro and jiro send to everyone while hanako has never
# run anything; hanako's checker finds the mail and starts her mailbox; she
# reads and closes it; her Saved and Sended stay closed to the others; a
# link taro plants in her Received does not lead her mailbox to her files.
# Usage: accounts_real.sh QUB QUB_S QUB_Checker
set -uo pipefail

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAILED: $*"
  # The windows on the screen tell what a program was showing.
  for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "  window: $(xdotool getwindowname "$w" 2>/dev/null)"
  done
  [ -n "${QUILL_ACCOUNTS_SHOT:-}" ] && import -window root "$QUILL_ACCOUNTS_SHOT" 2>/dev/null
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "creating the accounts taro, hanako and jiro needs root"
for tool in useradd runuser Xvfb xdotool openbox stat; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ $# -eq 3 ] || fail "usage: $0 QUB QUB_S QUB_Checker"

work=$(mktemp -d /tmp/quill-accounts.XXXXXX) || fail "no temporary folder"
chmod 0755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for u in taro hanako jiro; do
    for pid in $(pgrep -u "$u" -x QUB; pgrep -u "$u" -x QUB_S; pgrep -u "$u" -x QUB_Checker); do
      kill -9 "$pid" 2>/dev/null
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A program folder every account can read, as an installation would be.
prog=$work/prog
mkdir -m 0755 "$prog"
install -m 0755 "$1" "$prog/QUB"
install -m 0755 "$2" "$prog/QUB_S"
install -m 0755 "$3" "$prog/QUB_Checker"
# As the package installs it: UserMail is root's link to a shared folder
# of root, the one link the programs follow.
mkdir -m 1777 "$work/var"
chmod 1777 "$work/var"
ln -s "$work/var" "$prog/UserMail"
tree=$prog/UserMail

for u in taro hanako jiro; do
  id -u "$u" >/dev/null 2>&1 || useradd -m -s /bin/bash "$u" || fail "useradd $u"
  for d in config runtime; do
    mkdir -p "$work/env/$u/$d"
    chown "$u:" "$work/env/$u/$d"
    chmod 0700 "$work/env/$u/$d"
  done
done
chmod 0755 "$work/env" "$work/env/"*
home_hanako=$(getent passwd hanako | cut -d: -f6)

# A private X server that the three accounts may use, with a window
# manager so that windows can be given the focus.
Xvfb -displayfd 3 -ac -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

# run_as USER UMASK PROGRAM: the program as that account, in the background.
run_as() {
  local user=$1 mask=$2
  shift 2
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$(getent passwd "$user" | cut -d: -f6)" \
    DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 \
    XDG_CONFIG_HOME="$work/env/$user/config" XDG_RUNTIME_DIR="$work/env/$user/runtime" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    sh -c 'umask "$0"; exec "$@"' "$mask" "$@" &
}

# wait_window TITLE SECONDS: prints the id of the visible window.
wait_window() {
  local id
  for _ in $(seq $(($2 * 5))); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

# wait_gone PID SECONDS
wait_gone() {
  for _ in $(seq $(($2 * 5))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.2
  done
  return 1
}

# send_to_all USER UMASK: a new mail to every account in the recipient
# dialog ("&All"), typed into the real composer.
send_to_all() {
  run_as "$1" "$2" "$prog/QUB_S"
  local pid=$! win dlg
  if ! win=$(wait_window '^Quillbox -SendForm-$' 30); then
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "$1: the composer ended at once with status $?"; }
    fail "$1: the compose window did not appear"
  fi
  xdotool windowactivate --sync "$win"
  xdotool mousemove --window "$win" 150 84 click --repeat 2 --delay 80 1
  dlg=$(wait_window '^送信先選択$' 15) || fail "$1: the recipient dialog did not appear"
  xdotool windowactivate --sync "$dlg"
  xdotool key --delay 100 alt+a alt+o
  sleep 0.5
  xdotool windowactivate --sync "$win"
  xdotool key --delay 50 Tab
  xdotool type --delay 20 "from $1"
  xdotool key --delay 50 Tab
  xdotool type --delay 20 "hello from $1"
  xdotool keydown shift keydown ctrl keyup ctrl keyup shift
  xdotool key space
  wait_gone "$pid" 30 || fail "$1: the composer did not end after the send"
  wait "$pid" || fail "$1: the composer ended with an error"
}

# mode_owner PATH: "<octal mode> <owner>".
mode_owner() { stat -c '%a %U' "$1"; }
expect() { [ "$2" = "$3" ] || fail "$1: expected '$3', found '$2'"; }
mails() { find "$1" -maxdepth 1 -type f -name '*.TXT' | wc -l; }

# 1. taro (umask 077) sends first: hanako and jiro never ran anything.
send_to_all taro 077
expect "taro's folder" "$(mode_owner "$tree/taro")" "711 taro"
expect "taro's Sended" "$(mode_owner "$tree/taro/Sended")" "700 taro"
expect "hanako's folder, made by taro" "$(mode_owner "$tree/hanako")" "777 taro"
expect "hanako's Received, made by taro" "$(mode_owner "$tree/hanako/Received")" "777 taro"
expect "mail waiting for hanako" "$(mails "$tree/hanako/Received")" 1

# 2. jiro (umask 022) sends from a folder taro made for him.
send_to_all jiro 022
expect "jiro's Received, adopted" "$(mode_owner "$tree/jiro/Received")" "1733 jiro"
expect "jiro's Sended" "$(mode_owner "$tree/jiro/Sended")" "700 jiro"
expect "taro's mail and jiro's own copy" "$(mails "$tree/jiro/Received")" 2
expect "mail waiting for hanako" "$(mails "$tree/hanako/Received")" 2

# 3. hanako's checker (umask 077) finds the mail and starts her mailbox.
run_as hanako 077 "$prog/QUB_Checker"
checker=$!
main=$(wait_window '^Quillbox -MainForm-$' 40) || fail "hanako's checker did not start her mailbox"
wait_gone "$checker" 20 || fail "the checker did not end"
qub=$(pgrep -u hanako -x QUB | head -n1)
[ -n "$qub" ] || fail "no mailbox process of hanako"
expect "hanako's Received, adopted" "$(mode_owner "$tree/hanako/Received")" "1733 hanako"
expect "hanako's mail, moved in" "$(mails "$tree/hanako/Received")" 2
# She reads both mails (the list has the focus) and closes the mailbox.
xdotool windowactivate --sync "$main"
xdotool key --window "$main" --delay 300 Down Up
sleep 0.5
kill -TERM "$qub"
wait_gone "$qub" 30 || fail "hanako's mailbox did not close on SIGTERM"
expect "hanako's Saved" "$(mode_owner "$tree/hanako/Saved")" "700 hanako"
expect "archived mail" "$(mails "$tree/hanako/Saved")" 2
expect "mail left in Received" "$(mails "$tree/hanako/Received")" 0

# 4. hanako (umask 022) sends too: her Sended is made in taro's folder.
send_to_all hanako 022
expect "hanako's Sended" "$(mode_owner "$tree/hanako/Sended")" "700 hanako"

# 5. Nobody else can list or read her Saved or Sended.
saved_mail=$(find "$tree/hanako/Saved" -type f | head -n1)
sent_mail=$(find "$tree/hanako/Sended" -type f | head -n1)
for u in taro jiro; do
  for f in "$saved_mail" "$sent_mail"; do
    runuser -u "$u" -- cat "$f" >/dev/null 2>&1 && fail "$u can read $f"
  done
  for d in Saved Sended; do
    runuser -u "$u" -- ls "$tree/hanako/$d" >/dev/null 2>&1 && fail "$u can list hanako's $d"
    runuser -u "$u" -- touch "$tree/hanako/$d/planted.TXT" 2>/dev/null && fail "$u can write into hanako's $d"
  done
  runuser -u "$u" -- ls "$tree/hanako/Received" >/dev/null 2>&1 && fail "$u can list hanako's Received"
done

# 6. taro plants a link to a private file of hanako in her Received, named
# to list first; her mailbox must neither list nor archive it.
secret=$home_hanako/quill-private.txt
echo "SECRET of hanako" >"$secret"
chown hanako: "$secret"
chmod 0600 "$secret"
runuser -u taro -- ln -s "$secret" "$tree/hanako/Received/[1]taro.TXT" || fail "taro could not plant the link"
expect "her own copy waiting" "$(mails "$tree/hanako/Received")" 1
send_to_all jiro 077
expect "her own copy and jiro's second mail" "$(mails "$tree/hanako/Received")" 2
run_as hanako 022 "$prog/QUB"
qub=$!
main=$(wait_window '^Quillbox -MainForm-$' 40) || fail "hanako's mailbox did not start"
xdotool windowactivate --sync "$main"
xdotool key --window "$main" --delay 300 Down Up
sleep 0.5
real_qub=$(pgrep -u hanako -x QUB | head -n1)
[ -n "$real_qub" ] && kill -TERM "$real_qub"
wait_gone "$qub" 30 || fail "hanako's mailbox did not close (an error box may be open)"
grep -rqs SECRET "$tree/hanako/Saved" && fail "the private file was archived"
[ -z "$(find "$tree/hanako/Saved" ! -type f ! -type d)" ] || fail "a non-file reached Saved"
expect "archived mail" "$(mails "$tree/hanako/Saved")" 4
[ -L "$tree/hanako/Received/[1]taro.TXT" ] || fail "the planted link was moved"
expect "private file untouched" "$(cat "$secret")" "SECRET of hanako"
expect "private file mode" "$(mode_owner "$secret")" "600 hanako"
rm -f "$secret"

echo "PASSED: delivery, adoption, archiving and privacy between taro, hanako and jiro"
