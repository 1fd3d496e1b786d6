#!/usr/bin/env bash
# Makes the pictures of the README and docs/ under a private X server:
#   mailbox.png     the mailbox with a few Japanese mails, the first one shown
#   composer.png    the composer started as a reply to that mail
#   recipients.png  the composer's recipient dialog
#   checker.png     the new-mail checker's banner while mail is waiting
#   search-dialog.png, search.png
#                   the search dialog (Ctrl+F) and the mails of all three
#                   folders it found
#   forged-list.png the mailbox with a mail another account wrote under
#                   hanako's name, marked in the list
#   forged-pane.png the same mail selected, its writer named in the pane
#   (these two only when run as root, the one who can give a file to
#   another account: QUILL_SCREENSHOT_FORGER, default nobody)
#
# Usage: scripts/screenshots.sh [OUTDIR]
#   OUTDIR defaults to docs/screenshots in the repository; a relative OUTDIR
#   is taken from the current directory. The pictures replace those in
#   OUTDIR only when all were taken.
#   QUILL_SCREENSHOT_BUILD: the build folder to take the programs from
#   (default build in the repository; configured there when it is not yet,
#   and the three programs are built or brought up to date).
#
# Nothing of the user's own is touched: the programs run from a copy in a
# temporary program folder with their own mail tree, settings folder and
# runtime folder, on an Xvfb of their own with openbox as window manager,
# and all of it is removed at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 1 ]; then
  echo "usage: $0 [OUTDIR]" >&2
  exit 2
fi
outdir=${1:-$repo/docs/screenshots}
case $outdir in /*) ;; *) outdir=$PWD/$outdir ;; esac
build=${QUILL_SCREENSHOT_BUILD:-$repo/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac

fail() {
  echo "screenshots: FAILED: $*" >&2
  if [ -n "${DISPLAY:-}" ]; then
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
      echo "  window on the screen: $(xdotool getwindowname "$w" 2>/dev/null)" >&2
    done
  fi
  # What the programs said, without the sound library's complaints about
  # the missing sound card.
  if [ -s "${work:-}/programs.log" ] && grep -qv '^ALSA lib' "$work/programs.log"; then
    echo "  the programs said:" >&2
    grep -v '^ALSA lib' "$work/programs.log" | tail -n 20 | sed 's/^/    /' >&2
  fi
  if [ -n "${prog:-}" ] && [ -z "$(ours QUB)" ] \
    && grep -q "@quillbox-$(id -u)-Quillbox Main\$" /proc/net/unix 2>/dev/null; then
    echo "  a mailbox of $(id -un) outside this script is running and takes over new ones" >&2
  fi
  exit 1
}

# --- Tools ---------------------------------------------------------------
"$repo/scripts/deps.sh"
for tool in Xvfb openbox xdotool xprop xwininfo import identify iconv; do
  command -v "$tool" >/dev/null || fail "$tool is still missing after the installation"
done

# --- Programs ------------------------------------------------------------
# Built where missing, and brought up to date where already built, so that
# the pictures show the code as it stands.
programs=(QUB QUB_S QUB_Checker)
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" || fail "cmake could not configure $build"
fi
cmake --build "$build" -j"$(nproc)" --target "${programs[@]}" || fail "the programs did not build"
for f in "${programs[@]}" QUB.HLP; do
  [ -e "$build/bin/$f" ] || fail "$build/bin/$f was not built"
done

account=$(id -un)
uid=$(id -u)
# A mailbox of this account that is already running answers every new one,
# which would then hand over to it and end: ours would never show.
if grep -q "@quillbox-$uid-Quillbox Main\$" /proc/net/unix 2>/dev/null; then
  fail "a Quillbox mailbox of $account is running; close it and try again"
fi

# --- A temporary world -----------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/quill-screens.XXXXXX")
prog=$work/prog
pids=()
# ours PROGRAM: the ids of the processes that run PROGRAM from the
# temporary program folder (also those that another program started).
ours() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$prog/$1" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  set +e
  local pid
  for pid in $(ours QUB) $(ours QUB_S) $(ours QUB_Checker); do kill -9 "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$prog" "$work/shots" "$work/config" "$work/cache" "$work/data"
mkdir -m 0700 "$work/runtime"
for f in "${programs[@]}" QUB.HLP; do cp "$build/bin/$f" "$prog/"; done

# --- Mails waiting in this account's Received --------------------------------
tree=$prog/UserMail
mkdir -m 1777 "$tree"
mkdir -m 0711 "$tree/$account"
mkdir -m 1733 "$tree/$account/Received"
mkdir -m 0700 "$tree/$account/Saved" "$tree/$account/Sended"

# plant FOLDER STAMP SENDER TO DATE TIME SUBJECT BODY: one mail in Shift-JIS,
# six header lines and the body, lines ending with CR LF. Date and time are
# written as the composer writes them here (m/d/yy and H:mm:ss, a blank in
# front of a 7-byte text); the body ends without a line break.
plant() {
  local folder=$1 stamp=$2 sender=$3 to=$4 date=$5 time=$6 subject=$7 body=$8
  [ ${#date} -eq 7 ] && date=" $date"
  [ ${#time} -eq 7 ] && time=" $time"
  local file="$tree/$account/$folder/[$stamp]$sender.TXT"
  {
    printf 'From : %s\r\nTo : %s\r\nDate : %s\r\nTime : %s\r\nSubject : %s\r\n' \
      "$sender" "$to" "$date" "$time" "$subject"
    printf -- '----------------------------------------------\r\n'
    printf '%s' "$body" | sed 's/$/\r/' | head -c -1
  } | iconv -f UTF-8 -t CP932 >"$file" || fail "could not write $file in Shift-JIS"
  chmod 0600 "$file"
}

# Listed first (names sort by their stamp), so shown at start and answered.
reply_to="[20261210-103018457]hanako.TXT"
plant Received 20261210-103018457 hanako "$account" 12/10/26 10:30:18 会議の件 \
"お疲れさまです。花子です。

明日の定例会議ですが、会議室の都合により
開始時刻を10時から14時に変更させていただきます。
場所は3階の第2会議室です。

議題は次の3点です。
  1. 来期の予算案について
  2. 新しい受発注システムの導入時期
  3. 年末年始の当番表

資料は当日お配りします。
ご都合の悪い方はお知らせください。

よろしくお願いいたします。"

plant Received 20261210-174205312 taro "$account" 12/10/26 17:42:05 週末の予定 \
"こんにちは、太郎です。

今度の土曜日、天気が良ければみんなで
高尾山に登ろうと思っています。
朝8時に駅の改札前に集合です。

お弁当と飲み物は各自で持ってきてください。
雨の場合は日曜日に延期します。

参加できるかどうか、金曜日までに返事をください。"

plant Received 20261211-11154788 jiro "$account" 12/11/26 11:15:47 見積書の送付について \
"いつもお世話になっております。次郎です。

ご依頼のありましたコピー用紙の見積書を
共有フォルダの「見積書」に置きました。
A4とB5の2種類で、それぞれ500枚単位の価格です。

ご不明な点がありましたら、内線でご連絡ください。"

plant Received 20261214-83302905 hanako "$account , taro , jiro" 12/14/26 8:33:02 忘年会の出欠確認 \
"皆さま

今年の忘年会は12月25日(金)の18時30分から、
駅前の「さくら亭」で行います。
会費は4,000円です。

出欠を12月18日までにお知らせください。

花子"

# Kept mail that a search finds beside the waiting one.
plant Saved 20261130-16201533 taro "$account" 11/30/26 16:20:15 会議室の予約 \
"第2会議室を12月10日の午後に予約しました。"
plant Sended 20261211-9121002 "$account" hanako 12/11/26 9:12:10 "Re: 会議の件" \
"承知しました。14時に第2会議室へ伺います。"

# until_true SECONDS COMMAND...: runs COMMAND until it succeeds, false when
# SECONDS of wall-clock time pass first. Every wait below waits for the
# state it needs; the bounds are generous, for a busy machine.
until_true() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# --- A private X server with a window manager --------------------------------
: >"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
until_true 60 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=:$(head -n1 "$work/display")
export DISPLAY
# Only what the programs need: none of the caller's desktop settings.
progenv=(env -i PATH=/usr/bin:/bin HOME="$work" DISPLAY="$DISPLAY" LANG=C.UTF-8
  QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
  XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data")
# A fresh Xvfb now and then turns its first client away (openbox then ends
# at once, "Failed to open the display") and takes the next: a few starts
# at most.
wm_starts=0
start_wm() {
  "${progenv[@]}" openbox >>"$work/openbox.log" 2>&1 &
  wm_pid=$!
  pids+=("$wm_pid")
  wm_starts=$((wm_starts + 1))
}
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wm_up() {
  wm_ready && return 0
  kill -0 "$wm_pid" 2>/dev/null || [ "$wm_starts" -ge 5 ] || start_wm
  return 1
}
start_wm
until_true 60 wm_up || fail "openbox did not start: $(cat "$work/openbox.log")"

# start CWD PROGRAM ARGS...: a program in the background, its id in $started.
start() {
  local dir=$1
  shift
  (cd "$dir" && exec "${progenv[@]}" "$@") >>"$work/programs.log" 2>&1 &
  started=$!
  pids+=("$started")
}

# wait_window TITLE SECONDS WHAT [PID]: sets $window to the visible window
# with exactly that title; fails when it does not appear in time, or at
# once when PID, the program that should show it, has ended.
wait_window() {
  window=
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    window=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1) || true
    [ -n "$window" ] && return 0
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then
      local rc=0
      wait "$4" || rc=$?
      fail "$3 ended with status $rc before its window \"$1\" appeared"
    fi
    sleep 0.05
  done
  fail "$3: the window \"$1\" did not appear within $2 seconds"
}

# wait_gone PID SECONDS
gone() { ! kill -0 "$1" 2>/dev/null; }
wait_gone() { until_true "$2" gone "$1"; }

# settled WINDOW: the window looks the same in two pictures taken a moment
# apart (painted, and placed by the window manager).
settled() {
  import -silent -window "$1" -define png:exclude-chunks=date,time "$work/settle-a.png" 2>/dev/null \
    || return 1
  sleep 0.3
  import -silent -window "$1" -define png:exclude-chunks=date,time "$work/settle-b.png" 2>/dev/null \
    || return 1
  cmp -s "$work/settle-a.png" "$work/settle-b.png"
}

# on_screen WINDOW NAME: false when the window is gone; fails when it
# reaches beyond the screen, where its picture would come out cut.
on_screen() {
  local info x y w h
  info=$(xwininfo -id "$1" 2>/dev/null) || return 1
  x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$info")
  y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$info")
  w=$(awk '/^ *Width:/ {print $NF}' <<<"$info")
  h=$(awk '/^ *Height:/ {print $NF}' <<<"$info")
  ((x >= 0 && y >= 0 && x + w <= 1024 && y + h <= 768)) \
    || fail "the window of $2 stands at $x,$y, ${w}x$h: not all on the screen"
}

# shoot WINDOW FILE: the window with its frame, without time stamps in the
# file, so that an unchanged window gives an unchanged picture.
shoot() {
  on_screen "$1" "$(basename "$2")" || fail "the window of $(basename "$2") is gone"
  import -silent -window "$1" -frame -define png:exclude-chunks=date,time "$2" \
    || fail "could not capture $(basename "$2")"
}

# colours FILE: how many different colours the picture holds.
colours() { identify -format '%k' "$1"; }

# check FILE MIN_WIDTH MIN_HEIGHT MIN_COLOURS: fail on a blank or cut picture.
check() {
  local size w h k
  size=$(identify -format '%w %h' "$1") || fail "$(basename "$1") is not a picture"
  read -r w h <<<"$size"
  k=$(colours "$1") || fail "$(basename "$1") cannot be read"
  ((w >= $2 && h >= $3)) || fail "$(basename "$1") is ${w}x${h}, expected at least ${2}x${3}"
  ((w <= 1024 && h <= 768)) || fail "$(basename "$1") is ${w}x${h}, larger than the screen"
  ((k >= $4)) || fail "$(basename "$1") looks blank: only $k colours"
  echo "  $(basename "$1"): ${w}x${h}, $k colours"
}

shots=$work/shots
echo "Taking the pictures on display $DISPLAY"

# take WINDOW WHAT NAME MIN_WIDTH MIN_HEIGHT MIN_COLOURS: the window's
# picture NAME.png once it has settled, checked.
take() {
  until_true 60 settled "$1" || fail "$2 did not settle"
  shoot "$1" "$shots/$3.png"
  check "$shots/$3.png" "$4" "$5" "$6"
}

# --- The checker, and the mailbox it starts ---------------------------------------
# Its label blinks every 250 ms while the banner stands for three seconds.
# Pictures are taken one after another, as fast as the machine allows, until
# two of them differ in the label (one more colour where it shows), and the
# one that shows it is kept. A machine too busy to catch both states while
# the banner stands gets another run of the checker (the mailbox that the
# first one opened then only comes to the front), up to five in all.
best=0
worst=
pictures=0
for run in 1 2 3 4 5; do
  start "$work" "$prog/QUB_Checker"
  checker=$started
  wait_window 'QUB Mail Checker' 60 "the checker" "$checker"
  banner=$window
  on_screen "$banner" checker.png || true
  while ((best == 0 || best == worst)) && xwininfo -id "$banner" >/dev/null 2>&1; do
    pictures=$((pictures + 1))
    import -silent -window "$banner" -frame -define png:exclude-chunks=date,time \
      "$work/checker-$pictures.png" 2>/dev/null || continue
    k=$(colours "$work/checker-$pictures.png" 2>/dev/null) || continue
    if ((k > best)); then best=$k; cp "$work/checker-$pictures.png" "$shots/checker.png"; fi
    if [ -z "$worst" ] || ((k < worst)); then worst=$k; fi
  done
  wait_gone "$checker" 60 || fail "the checker did not end"
  ((best > worst)) && break
done
((best > worst)) || fail "the checker's label did not blink in $pictures pictures over five runs"
echo "  the label blinked: $worst and $best colours in $pictures pictures, $run run(s) of the checker"
check "$shots/checker.png" 200 48 40

wait_window 'Quillbox -MainForm-' 60 "the mailbox that the checker starts"
main=$window
take "$main" "the mailbox's window" mailbox 676 529 40
# --- Search: the dialog (Ctrl+F) and what it found in all three folders ---------
xdotool windowactivate --sync "$main" 2>/dev/null || true
xdotool key --window "$main" ctrl+f
wait_window '検索' 60 "the search dialog"
search=$window
xdotool windowactivate --sync "$search" 2>/dev/null || true
# xdotool types a character outside the keyboard's map by mapping a spare
# key to it first; a first character can be lost while that map changes,
# so each goes on its own and the field is checked in the picture.
for c in 会 議; do
  xdotool type --delay 200 "$c"
  sleep 0.3
done
take "$search" "the search dialog" search-dialog 329 76 20
xdotool key Return
search_gone() { ! xwininfo -id "$search" >/dev/null 2>&1 || ! xdotool search --onlyvisible --name '^検索$' >/dev/null 2>&1; }
until_true 60 search_gone || fail "the search dialog did not close"
take "$main" "the mailbox's window after the search" search 676 529 40
# Nothing was read, so closing archives nothing; end it like the desktop would.
for pid in $(ours QUB); do kill -TERM "$pid"; done
main_gone() { ! xdotool search --onlyvisible --name '^Quillbox -MainForm-$' >/dev/null 2>&1; }
until_true 60 main_gone || fail "the mailbox did not end"

# --- The composer as a reply, and its recipient dialog -----------------------------
# The command line the mailbox builds for Reply on the first mail: its path
# below the account's folder, the sender and the subject's words, all as
# the Shift-JIS bytes of the file.
first=$(find "$tree/$account/Received" -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort -f | head -n1)
[ "$first" = "$reply_to" ] || fail "the mail to answer, $reply_to, does not list first"
from_line=$(head -n1 "$tree/$account/Received/$first" | tr -d '\r')
subject_line=$(sed -n 5p "$tree/$account/Received/$first" | tr -d '\r')
read -r -a subject_words <<<"${subject_line#Subject : }"
start "$tree/$account/Received" "$prog/QUB_S" "\\Received\\$first" "${from_line#From : }" \
  "${subject_words[@]}"
composer=$started
wait_window 'Quillbox -SendForm-' 60 "the composer" "$composer"
compose=$window
take "$compose" "the composer's window" composer 646 484 40

xdotool windowactivate --sync "$compose" 2>/dev/null || true
xdotool mousemove --window "$compose" 150 84 click --repeat 2 --delay 80 1
wait_window '送信先選択' 60 "the recipient dialog" "$composer"
dialog=$window
xdotool windowactivate --sync "$dialog" 2>/dev/null || true
take "$dialog" "the recipient dialog" recipients 357 320 20
kill -TERM "$composer" 2>/dev/null
wait_gone "$composer" 60 || fail "the composer did not end"

# --- A mail another account wrote under hanako's name --------------------------
# The file's owner tells its writer, and only root can give a file to
# another account: without root there is no such mail to show.
forger=${QUILL_SCREENSHOT_FORGER:-nobody}
taken=(mailbox composer recipients checker search-dialog search)
if [ "$uid" -eq 0 ] && getent passwd "$forger" >/dev/null; then
  forged="[20261210-120512034]hanako.TXT"
  plant Received 20261210-120512034 hanako "$account" 12/10/26 12:05:12 至急：振込先の変更 \
"お疲れさまです。花子です。

取引先の振込先が本日から変わりました。
今日中に次の口座へ振り込んでください。

花子"
  chown "$forger" "$tree/$account/Received/$forged" || fail "could not give $forged to $forger"
  start "$work" "$prog/QUB"
  mailbox=$started
  wait_window 'Quillbox -MainForm-' 60 "the mailbox" "$mailbox"
  main=$window
  # The first mail is shown; the forged one, second, is drawn unselected.
  take "$main" "the mailbox's window" forged-list 676 529 40
  xdotool windowactivate --sync "$main" 2>/dev/null || true
  xdotool key --window "$main" Down
  pane_shows_it() { ! cmp -s "$shots/forged-list.png" <(import -silent -window "$main" -frame \
    -define png:exclude-chunks=date,time png:- 2>/dev/null); }
  until_true 60 pane_shows_it || fail "the forged mail was not shown"
  take "$main" "the mailbox's window" forged-pane 676 529 40
  kill -TERM "$mailbox" 2>/dev/null
  wait_gone "$mailbox" 60 || fail "the mailbox did not end"
  taken+=(forged-list forged-pane)
else
  echo "  no pictures of a forged sender: only root can give a mail to another account ($forger)"
fi

# --- Done: hand the pictures over ----------------------------------------------
mkdir -p "$outdir"
for f in "${taken[@]}"; do
  cp "$shots/$f.png" "$outdir/$f.png"
done
echo "Wrote ${taken[*]/%/.png} to $outdir"
