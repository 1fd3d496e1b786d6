# Shared by the tests that run the real programs as the real accounts
# taro, hanako and jiro on a private X server (root only). Source it, have
# cleanup_session run at exit, call start_session, and set $prog to the
# program folder before a send.

. "$(dirname "${BASH_SOURCE[0]}")/../support/accounts.sh"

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

pids=()
cleanup_session() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for u in taro hanako jiro; do
    for pid in $(pgrep -u "$u" -x QUB; pgrep -u "$u" -x QUB_S; pgrep -u "$u" -x QUB_Checker); do
      kill -9 "$pid" 2>/dev/null
    done
  done
  [ -n "${work:-}" ] && rm -rf "$work"
}

# start_session: makes $work, the accounts with private settings and
# runtime folders there, and a private X server that the three accounts
# may use, with a window manager so that windows can be given the focus.
start_session() {
  [ "$(id -u)" -eq 0 ] || skip "creating the accounts taro, hanako and jiro needs root"
  for tool in useradd runuser Xvfb xdotool xprop import md5sum openbox stat getfacl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  work=$(mktemp -d /tmp/quill-accounts.XXXXXX) || fail "no temporary folder"
  chmod 0755 "$work"
  for u in taro hanako jiro; do
    add_account "$u" || fail "useradd $u"
    for d in config runtime; do
      mkdir -p "$work/env/$u/$d"
      chown "$u:" "$work/env/$u/$d"
      chmod 0700 "$work/env/$u/$d"
    done
  done
  chmod 0755 "$work/env" "$work/env/"*

  Xvfb -displayfd 3 -ac -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=:$(head -n1 "$work/display")
  wm_starts=0
  start_wm
  until_true 60 wm_up || fail "openbox did not take the display"
}

# A fresh Xvfb now and then turns its first client away (openbox then ends
# at once, "Failed to open the display") and takes the next: a few starts
# at most.
start_wm() {
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  pids+=("$wm_pid")
  wm_starts=$((wm_starts + 1))
}
wm_up() {
  wm_ready && return 0
  kill -0 "$wm_pid" 2>/dev/null || [ "$wm_starts" -ge 5 ] || start_wm
  return 1
}

# until_true SECONDS COMMAND...: waits for a state, not for a time.
until_true() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
no_window() { [ -z "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ]; }
# A digest of what a window shows.
picture() { import -window "$1" rgb:- 2>/dev/null | md5sum; }
# changed_and_steady WINDOW BEFORE: it shows something else than BEFORE, and
# the same in three pictures in a row.
changed_and_steady() {
  local a b c
  a=$(picture "$1"); sleep 0.2; b=$(picture "$1"); sleep 0.2; c=$(picture "$1")
  [ "$a" != "$2" ] && [ "$a" = "$b" ] && [ "$b" = "$c" ]
}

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
  until_true 30 no_window '^送信先選択$' || fail "$1: the recipient dialog did not close"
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
# default_acl FOLDER: its default ACL on one line, numeric ids.
default_acl() { getfacl -cnd "$1" 2>/dev/null | grep . | tr '\n' ' ' | sed 's/ $//'; }
expect() { [ "$2" = "$3" ] || fail "$1: expected '$3', found '$2'"; }
mails() { find "$1" -maxdepth 1 -type f -name '*.TXT' | wc -l; }

# read_and_close USER: the user's mailbox, already open, reads every mail
# (the list has the focus) and is closed; its mail moves to Saved.
read_and_close() {
  local main qub
  main=$(wait_window '^Quillbox -MainForm-$' 40) || fail "$1's mailbox did not open"
  qub=$(pgrep -u "$1" -x QUB | head -n1)
  [ -n "$qub" ] || fail "no mailbox process of $1"
  xdotool windowactivate --sync "$main"
  local before
  before=$(picture "$main")
  xdotool key --window "$main" --delay 300 Down Up
  # Handled once the marks of the two rows read are gone from the picture.
  until_true 60 changed_and_steady "$main" "$before" || fail "$1's mailbox did not take the keys"
  kill -TERM "$qub"
  wait_gone "$qub" 30 || fail "$1's mailbox did not close (an error box may be open)"
}
