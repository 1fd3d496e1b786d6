# Real accounts for the test scripts run as root; source this file.
#
#   add_account NAME [-M]   adds NAME unless it exists, with a home folder
#                           (none with -M), trying again for ten seconds:
#                           useradd waits for no lock, and other tests may
#                           be adding accounts at the same time. The
#                           accounts it adds are kept in added_accounts.
#   remove_added_accounts   removes those again, homes too; forced, since
#                           a program of theirs that was ended may linger
#                           as a zombie where nothing collects orphans.
added_accounts=()

add_account() {
  local home=${2:--m} _
  id -u "$1" >/dev/null 2>&1 && return 0
  for _ in $(seq 50); do
    if useradd "$home" -s /bin/bash "$1" >/dev/null 2>&1; then
      added_accounts+=("$1")
      return 0
    fi
    sleep 0.2
  done
  return 1
}

remove_added_accounts() {
  local u
  for u in "${added_accounts[@]}"; do userdel -f -r "$u" >/dev/null 2>&1; done
  added_accounts=()
}
