#!/usr/bin/env bash
# The Debian package as an administrator meets it: lintian's verdict; an
# install and purge with no mail; the installed files, entries, units and
# modes; fs.protected_hardlinks, said; folders of their own for every
# login account, also one added after the install; the real-accounts flow
# run from the installed program folder; a removal that keeps every mail;
# a reinstall over a tree with a folder an older version's sender made,
# given to its user with its waiting mail narrowed to her; a reinstall
# that finds and uses the same mail; a purge that keeps the mail and says
# so. Root only, on a machine without quillbox installed; it leaves the
# machine as it found it (but for the accounts taro, hanako and jiro).
# Usage: install_test.sh PACKAGE.deb
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../accounts/x_session.sh"

[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 PACKAGE.deb"; exit 2; }
deb=$(realpath "$1")
prog=/usr/lib/quillbox
tree=/var/lib/quillbox
setup=/usr/libexec/quillbox/quillbox-setup
units=(/lib/systemd/system/quillbox-setup.{path,service})
# Accounts this test adds and removes: one made after the install, one
# whose folder an older version's composer made.
newcomer=qbpkg-newcomer
oldtree=qbpkg-oldtree
autostart=/etc/xdg/autostart/org.quillbox.QUB_Checker.desktop
watch_autostart=/etc/xdg/autostart/org.quillbox.QUB_Watch.desktop
entries=(/usr/share/applications/org.quillbox.{QUB,QUB_S,QUB_Checker}.desktop "$autostart" "$watch_autostart")

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in apt-get dpkg-query lintian desktop-file-validate sha256sum getfacl systemd-analyze; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if dpkg-query -W -f='${Status}' quillbox 2>/dev/null | grep -q 'installed'; then
  skip "quillbox is installed on this machine; this test needs a machine without it"
fi
[ -e "$tree" ] && skip "$tree exists on this machine; this test needs a machine without it"

# The protections against hard links to other accounts' files rest on the
# kernel's own (Debian's default). Said, and a warning only: the package
# does not set kernel parameters, and the rest of this test proves the
# package, not the machine's administration.
hardlinks=$(cat /proc/sys/fs/protected_hardlinks 2>/dev/null || echo unknown)
echo "fs.protected_hardlinks = $hardlinks"
[ "$hardlinks" = 1 ] || echo "WARNING: fs.protected_hardlinks is not 1 on this machine: an account may link others' files into the tree"

log=$(mktemp /tmp/quill-package.XXXXXX) || fail "no temporary file"
cleanup() {
  cleanup_session
  if dpkg-query -W -f='${Status}' quillbox 2>/dev/null | grep -q 'installed\|config-files'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quillbox >/dev/null 2>&1
  fi
  for u in "$newcomer" "$oldtree"; do
    id -u "$u" >/dev/null 2>&1 && userdel "$u"
  done
  rm -rf "$tree" "$log"
}
trap cleanup EXIT

# apt ACTION...: apt-get as an administrator runs it, its output in $log.
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -y "$@" >"$log" 2>&1 || {
    cat "$log"
    fail "apt-get $*"
  }
}
said() { grep -qF "$1" "$log" || { cat "$log"; fail "apt-get did not say: $1"; }; }
mode_link() { stat -c '%a %U:%G %F' "$1" 2>/dev/null; }
# key ENTRY KEY: the first value of KEY in a desktop entry.
key() { sed -n "s/^$2=//p" "$1" | head -n1; }
# login_accounts: the names the programs list (uid from UID_MIN to UID_MAX
# of login.defs, 1000 to 60000 without it; shell not nologin or false).
login_accounts() {
  local min max
  min=$(awk '$1 == "UID_MIN" { v = $2 } END { print v ? v : 1000 }' /etc/login.defs 2>/dev/null)
  max=$(awk '$1 == "UID_MAX" { v = $2 } END { print v ? v : 60000 }' /etc/login.defs 2>/dev/null)
  getent passwd | awk -F: -v min="${min:-1000}" -v max="${max:-60000}" \
    '$3 >= min && $3 <= max && $7 !~ /(nologin|false)$/ { print $1 }' | sort -u
}
# folders_of USER: that account's folders are its own, with Received's ACL.
folders_of() {
  local u=$1 uid group
  uid=$(id -u "$u") group=$(id -gn "$u")
  expect "$u's folder" "$(stat -c '%a %U:%G %F' "$tree/$u")" "711 $u:$group directory"
  expect "$u's Received" "$(stat -c '%a %U:%G %F' "$tree/$u/Received")" "1733 $u:$group directory"
  expect "$u's Received's default ACL" "$(default_acl "$tree/$u/Received")" \
    "user::rw- user:$uid:r-- group::--- mask::r-- other::---"
  for d in Saved Sended; do
    expect "$u's $d" "$(stat -c '%a %U:%G %F' "$tree/$u/$d")" "700 $u:$group directory"
  done
}
# snapshot: every file of the mail tree with its checksum.
snapshot() { (cd "$tree" && find . -type f -print0 | sort -z | xargs -0r sha256sum); }

# 1. lintian finds no error and no warning (the few it would raise are
# explained in the package's own override file).
lintian --fail-on error,warning "$deb" >"$log" 2>&1 || { cat "$log"; fail "lintian"; }

# 2. With no mail, a purge leaves nothing behind; configuring twice is safe.
apt install "$deb"
expect "the mail tree" "$(mode_link "$tree")" "1777 root:root directory"
chmod 1770 "$tree"
apt install --reinstall "$deb"
expect "an administrator's mode, kept on reinstall" "$(mode_link "$tree")" "1770 root:root directory"
chmod 1777 "$tree"
mkdir -p "$tree/nobody/Received"
apt purge quillbox
said "held no mail and has been removed"
[ -e "$tree" ] && fail "purging left the empty mail tree"
[ -e "$autostart" ] && fail "purging left the autostart entry"

# 3. The installed files, entries and modes.
apt install "$deb"
expect "program folder" "$(mode_link "$prog")" "755 root:root directory"
for f in QUB QUB_S QUB_Checker QUB_Watch; do
  expect "$f" "$(mode_link "$prog/$f")" "755 root:root regular file"
done
expect "help file" "$(mode_link "$prog/QUB.HLP")" "644 root:root regular file"
expect "UserMail" "$(mode_link "$prog/UserMail")" "777 root:root symbolic link"
expect "UserMail's target" "$(readlink "$prog/UserMail")" "$tree"
expect "the mail tree" "$(mode_link "$tree")" "1777 root:root directory"
expect "the setup command" "$(mode_link "$setup")" "755 root:root regular file"
for u in "${units[@]}"; do
  expect "$u" "$(mode_link "$u")" "644 root:root regular file"
done
systemd-analyze verify "${units[@]}" >"$log" 2>&1 || { cat "$log"; fail "systemd-analyze verify"; }
# Enabled as debhelper would, also where systemd does not run (CI's
# containers): the links that start them at boot are there.
[ -L /etc/systemd/system/paths.target.wants/quillbox-setup.path ] || fail "the path unit is not enabled"
[ -L /etc/systemd/system/multi-user.target.wants/quillbox-setup.service ] \
  || fail "the setup service is not enabled"
# Every login account got its folders at install.
accounts=$(login_accounts)
[ -n "$accounts" ] || fail "no login account on this machine"
for u in $accounts; do folders_of "$u"; done
# An account added later. Where systemd runs, the path unit starts the
# service on the change of /etc/passwd; CI's containers run no systemd, so
# there the command the service runs (its ExecStart) is run by hand.
exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/quillbox-setup.service)
expect "the service's command" "$exec_start" "$setup $tree"
useradd -M -s /bin/bash "$newcomer" || fail "useradd $newcomer"
if [ -d /run/systemd/system ]; then
  given() { [ "$(stat -c %U "$tree/$newcomer/Sended" 2>/dev/null)" = "$newcomer" ]; }
  for _ in $(seq 300); do given && break; sleep 0.2; done
  given || fail "the path unit did not set up $newcomer's folders"
else
  [ -e "$tree/$newcomer" ] && fail "$newcomer has folders before the setup ran"
  $exec_start >"$log" 2>&1 || { cat "$log"; fail "$exec_start"; }
fi
folders_of "$newcomer"
dpkg-query -W -f='${Conffiles}\n' quillbox | grep -q "^ $autostart " \
  || fail "the autostart entry is not a conffile"
dpkg-query -W -f='${Conffiles}\n' quillbox | grep -q "^ $watch_autostart " \
  || fail "the watcher's autostart entry is not a conffile"
depends=$(dpkg-query -W -f='${Depends}' quillbox)
for d in libqt6widgets6 libqt6dbus6 libcanberra0 libxapian30 fonts-ipafont-gothic sound-theme-freedesktop hicolor-icon-theme; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
# The arrival sound's way to PulseAudio and to PipeWire's PulseAudio server.
recommends=$(dpkg-query -W -f='${Recommends}' quillbox)
for r in qt6-wayland libcanberra-pulse; do
  [[ $recommends == *"$r"* ]] || fail "Recommends lacks $r: $recommends"
done
for e in "${entries[@]}"; do
  expect "$e" "$(mode_link "$e")" "644 root:root regular file"
  desktop-file-validate "$e" || fail "desktop-file-validate $e"
  for k in Exec TryExec; do
    cmd=$(key "$e" "$k")
    [ -z "$cmd" ] || [ -x "$cmd" ] || fail "$e: $k $cmd is not an installed program"
  done
done
expect "mailbox menu name" "$(key "${entries[0]}" Name)" "Quillbox"
expect "mailbox categories" "$(key "${entries[0]}" Categories)" "Network;Email;"
expect "composer menu name" "$(key "${entries[1]}" Name)" "メールを書く"
expect "autostart program" "$(key "$autostart" Exec)" "$prog/QUB_Checker"
expect "autostart TryExec" "$(key "$autostart" TryExec)" "$prog/QUB_Checker"
expect "autostart notification" "$(key "$autostart" StartupNotify)" "false"
expect "watcher's autostart program" "$(key "$watch_autostart" Exec)" "$prog/QUB_Watch"
for icon in org.quillbox.QUB org.quillbox.QUB_S org.quillbox.QUB_Checker; do
  png=/usr/share/icons/hicolor/48x48/apps/$icon.png
  # PNG signature, then the IHDR width and height (big-endian).
  expect "$icon 48x48" "$(od -An -tx1 -j12 -N12 "$png" 2>/dev/null | tr -d ' \n')" \
    "494844520000003000000030"
  [ -s /usr/share/icons/hicolor/scalable/apps/$icon.svg ] || fail "no scalable $icon"
done

# 4. Real accounts send, check, read and archive from the installed folder.
"$here/../accounts/accounts_real.sh" --installed "$prog" "$setup" || fail "the accounts flow from $prog"
before=$(snapshot)
[ "$(grep -c . <<<"$before")" -ge 8 ] || fail "too little mail after the accounts flow"

# 5. Removing the package keeps every mail, byte for byte (the folders
# that hold nothing go, and come back at the next install).
apt remove quillbox
said "has been kept"
said "empty folders from $tree"
[ -e "$prog" ] && fail "removing left $prog"
[ -e "${entries[0]}" ] && fail "removing left the menu entry"
expect "mail after removal" "$(snapshot)" "$before"

# 6. An older version's composer made a folder for a user who had none:
# the sender's, open to all, with a mail waiting. Installing gives it to
# its user with the mail in it.
useradd -M -s /bin/bash "$oldtree" || fail "useradd $oldtree"
runuser -u taro -- sh -c "umask 0; mkdir -m 0777 '$tree/$oldtree' '$tree/$oldtree/Received' \
  && printf 'From : taro\r\n' >'$tree/$oldtree/Received/[2001115-93745]taro.TXT'" \
  || fail "taro could not make $oldtree's folder as an older composer did"
with_old=$(snapshot)
apt install "$deb"
folders_of "$oldtree"
expect "$oldtree's waiting mail" "$(stat -c '%a %U' "$tree/$oldtree/Received/[2001115-93745]taro.TXT")" "640 taro"
runuser -u jiro -- cat "$tree/$oldtree/Received/[2001115-93745]taro.TXT" >/dev/null 2>&1 \
  && fail "jiro can read the mail that waited for $oldtree in the older tree"

# 7. Reinstalled, the programs find the same mail and go on with it: taro
# and jiro send again, hanako's checker opens her mailbox, and she archives
# the new mail beside the old.
expect "mail after reinstall" "$(snapshot)" "$with_old"
saved=$(mails "$tree/hanako/Saved")
start_session
send_to_all taro 077
send_to_all jiro 022
run_as hanako 022 "$prog/QUB_Checker"
read_and_close hanako
expect "hanako's Saved after the reinstall" "$(mails "$tree/hanako/Saved")" $((saved + 2))
(cd "$tree" && sha256sum --quiet -c <<<"$before") || fail "old mail changed after the reinstall"

# 8. Purging keeps the mail and says so.
apt purge quillbox
said "it has been kept and nothing in it was deleted"
[ -e "$autostart" ] && fail "purging left the autostart entry"
[ -e "$watch_autostart" ] && fail "purging left the watcher's autostart entry"
[ -n "$(find /etc/systemd/system -name 'quillbox-setup.*')" ] && fail "purging left links to the units"
(cd "$tree" && sha256sum --quiet -c <<<"$before") || fail "purging changed the mail"

echo "PASSED: package installed, checked, used by three accounts, removed, reinstalled and purged; $(grep -c . <<<"$before") mail files kept throughout"
