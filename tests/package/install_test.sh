#!/usr/bin/env bash
# The Debian package as an administrator meets it: lintian's verdict; an
# install and purge with no mail; the installed files, entries and modes;
# the real-accounts flow run from the installed program folder; a removal
# that keeps every mail; a reinstall that finds and uses the same mail; a
# purge that keeps the mail and says so. Root only, on a machine without
# quillbox installed; it leaves the machine as it found it.
# Usage: install_test.sh PACKAGE.deb
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../accounts/x_session.sh"

[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 PACKAGE.deb"; exit 2; }
deb=$(realpath "$1")
prog=/usr/lib/quillbox
tree=/var/lib/quillbox
autostart=/etc/xdg/autostart/org.quillbox.QUB_Checker.desktop
entries=(/usr/share/applications/org.quillbox.{QUB,QUB_S,QUB_Checker}.desktop "$autostart")

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in apt-get dpkg-query lintian desktop-file-validate sha256sum; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if dpkg-query -W -f='${Status}' quillbox 2>/dev/null | grep -q 'installed'; then
  skip "quillbox is installed on this machine; this test needs a machine without it"
fi
[ -e "$tree" ] && skip "$tree exists on this machine; this test needs a machine without it"

log=$(mktemp /tmp/quill-package.XXXXXX) || fail "no temporary file"
cleanup() {
  cleanup_session
  if dpkg-query -W -f='${Status}' quillbox 2>/dev/null | grep -q 'installed\|config-files'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quillbox >/dev/null 2>&1
  fi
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
for f in QUB QUB_S QUB_Checker; do
  expect "$f" "$(mode_link "$prog/$f")" "755 root:root regular file"
done
expect "help file" "$(mode_link "$prog/QUB.HLP")" "644 root:root regular file"
expect "UserMail" "$(mode_link "$prog/UserMail")" "777 root:root symbolic link"
expect "UserMail's target" "$(readlink "$prog/UserMail")" "$tree"
expect "the mail tree" "$(mode_link "$tree")" "1777 root:root directory"
dpkg-query -W -f='${Conffiles}\n' quillbox | grep -q "^ $autostart " \
  || fail "the autostart entry is not a conffile"
depends=$(dpkg-query -W -f='${Depends}' quillbox)
for d in libqt6widgets6 libcanberra0 fonts-ipafont-gothic sound-theme-freedesktop hicolor-icon-theme; do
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
for icon in org.quillbox.QUB org.quillbox.QUB_S org.quillbox.QUB_Checker; do
  png=/usr/share/icons/hicolor/48x48/apps/$icon.png
  # PNG signature, then the IHDR width and height (big-endian).
  expect "$icon 48x48" "$(od -An -tx1 -j12 -N12 "$png" 2>/dev/null | tr -d ' \n')" \
    "494844520000003000000030"
  [ -s /usr/share/icons/hicolor/scalable/apps/$icon.svg ] || fail "no scalable $icon"
done

# 4. Real accounts send, check, read and archive from the installed folder.
"$here/../accounts/accounts_real.sh" --installed "$prog" || fail "the accounts flow from $prog"
before=$(snapshot)
[ "$(grep -c . <<<"$before")" -ge 8 ] || fail "too little mail after the accounts flow"

# 5. Removing the package keeps every mail, byte for byte.
apt remove quillbox
said "has been kept"
[ -e "$prog" ] && fail "removing left $prog"
[ -e "${entries[0]}" ] && fail "removing left the menu entry"
expect "mail after removal" "$(snapshot)" "$before"

# 6. Reinstalled, the programs find the same mail and go on with it: taro
# and jiro send again, hanako's checker opens her mailbox, and she archives
# the new mail beside the old.
apt install "$deb"
expect "mail after reinstall" "$(snapshot)" "$before"
saved=$(mails "$tree/hanako/Saved")
start_session
send_to_all taro 077
send_to_all jiro 022
run_as hanako 022 "$prog/QUB_Checker"
read_and_close hanako
expect "hanako's Saved after the reinstall" "$(mails "$tree/hanako/Saved")" $((saved + 2))
(cd "$tree" && sha256sum --quiet -c <<<"$before") || fail "old mail changed after the reinstall"

# 7. Purging keeps the mail and says so.
apt purge quillbox
said "it has been kept and nothing in it was deleted"
[ -e "$autostart" ] && fail "purging left the autostart entry"
(cd "$tree" && sha256sum --quiet -c <<<"$before") || fail "purging changed the mail"

echo "PASSED: package installed, checked, used by three accounts, removed, reinstalled and purged; $(grep -c . <<<"$before") mail files kept throughout"
