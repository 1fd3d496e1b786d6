#!/usr/bin/env bash
# The real programs, run as three real accounts on one mail tree laid out
# as the package installs it, under a private X server: root's setup
# command gives every account its folders; taro and jiro send to everyone
# while hanako has never run anything, and the mail waiting for her is
# hers alone; hanako's checker finds the mail and starts her mailbox; she
# reads and closes it; her Saved and Sended stay closed to the others; a
# link taro plants in her Received does not lead her mailbox to her files.
# Usage: accounts_real.sh QUB QUB_S QUB_Checker quillbox-setup (copied into
# a program folder of their own), or accounts_real.sh --installed
# PROGRAM_DIR SETUP (an installed package, whose UserMail link leads to a
# mail tree with no mail yet, and its setup command).
set -uo pipefail

. "$(dirname "$0")/x_session.sh"
trap cleanup_session EXIT

if [ $# -eq 3 ] && [ "$1" = --installed ]; then
  start_session
  prog=$2
  setup=$3
  [ -L "$prog/UserMail" ] || fail "$prog/UserMail is not the package's link"
  [ -z "$(find "$prog/UserMail/" -type f)" ] || fail "the installed mail tree already holds mail"
elif [ $# -eq 4 ]; then
  start_session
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
  setup=$4
else
  echo "usage: $0 QUB QUB_S QUB_Checker quillbox-setup | $0 --installed PROGRAM_DIR SETUP"
  exit 2
fi
tree=$prog/UserMail
home_hanako=$(getent passwd hanako | cut -d: -f6)

# 0. The accounts may be new: root gives them their folders, as the
# package's units do when the account database changes. In such a tree no
# composer makes another account's folder.
"$setup" "$(readlink -f "$tree")" >/dev/null || fail "the setup command failed"

# 1. taro (umask 077) sends first: hanako and jiro never ran anything.
send_to_all taro 077
expect "taro's folder" "$(mode_owner "$tree/taro")" "711 taro"
expect "taro's Sended" "$(mode_owner "$tree/taro/Sended")" "700 taro"
expect "hanako's folder" "$(mode_owner "$tree/hanako")" "711 hanako"
expect "hanako's Received" "$(mode_owner "$tree/hanako/Received")" "1733 hanako"
expect "hanako's Received's default ACL" "$(default_acl "$tree/hanako/Received")" \
  "user::rw- user:$(id -u hanako):r-- group::--- mask::r-- other::---"
for d in Saved Sended; do
  expect "hanako's $d" "$(mode_owner "$tree/hanako/$d")" "700 hanako"
done
expect "mail waiting for hanako" "$(mails "$tree/hanako/Received")" 1
# jiro knows (or guesses) its name but may not read it; hanako may.
waiting=$(find "$tree/hanako/Received" -maxdepth 1 -type f -name '*.TXT' | head -n1)
runuser -u jiro -- cat "$waiting" >/dev/null 2>&1 && fail "jiro can read mail waiting for hanako"
runuser -u hanako -- cat "$waiting" >/dev/null 2>&1 || fail "hanako cannot read her waiting mail"

# 2. jiro (umask 022) sends too.
send_to_all jiro 022
expect "jiro's Received" "$(mode_owner "$tree/jiro/Received")" "1733 jiro"
expect "jiro's Sended" "$(mode_owner "$tree/jiro/Sended")" "700 jiro"
expect "taro's mail and jiro's own copy" "$(mails "$tree/jiro/Received")" 2
expect "mail waiting for hanako" "$(mails "$tree/hanako/Received")" 2

# 3. hanako's checker (umask 077) finds the mail and starts her mailbox.
run_as hanako 077 "$prog/QUB_Checker"
checker=$!
wait_window '^Quillbox -MainForm-$' 40 >/dev/null || fail "hanako's checker did not start her mailbox"
wait_gone "$checker" 20 || fail "the checker did not end"
expect "hanako's Received, still hers" "$(mode_owner "$tree/hanako/Received")" "1733 hanako"
expect "hanako's mail, moved in" "$(mails "$tree/hanako/Received")" 2
# She reads both mails and closes the mailbox.
read_and_close hanako
expect "hanako's Saved" "$(mode_owner "$tree/hanako/Saved")" "700 hanako"
expect "archived mail" "$(mails "$tree/hanako/Saved")" 2
expect "mail left in Received" "$(mails "$tree/hanako/Received")" 0

# 4. hanako (umask 022) sends too, into her own Sended.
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
read_and_close hanako
grep -rqs SECRET "$tree/hanako/Saved" && fail "the private file was archived"
[ -z "$(find "$tree/hanako/Saved" ! -type f ! -type d)" ] || fail "a non-file reached Saved"
expect "archived mail" "$(mails "$tree/hanako/Saved")" 4
[ -L "$tree/hanako/Received/[1]taro.TXT" ] || fail "the planted link was moved"
expect "private file untouched" "$(cat "$secret")" "SECRET of hanako"
expect "private file mode" "$(mode_owner "$secret")" "600 hanako"
rm -f "$secret"

echo "PASSED: folders, delivery, archiving and privacy between taro, hanako and jiro"
