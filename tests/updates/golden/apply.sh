#!/bin/sh
# Puts a prepared KestroHTTP engine in the place of the installed one, after the program that
# prepared it has exited, and records the outcome in a JSON result file.
#
# Arguments: WAIT_SECONDS SYSTEMCTL LOCK TARGET CANDIDATE BACKUP PACKAGE RESULT OLD_SHA256
# NEW_SHA256 TARGET_JSON BACKUP_JSON [UNIT...]. TARGET_JSON and BACKUP_JSON are the two paths
# written as JSON strings. Descriptor 3 is the read end of a pipe whose write end only the
# preparing program holds: its end of file means that program has exited.
set -u
umask 077
if [ "$#" -lt 12 ]; then
  exit 2
fi
wait_seconds=$1
systemctl=$2
lock=$3
target=$4
candidate=$5
backup=$6
package=$7
result=$8
old_sha256=$9
shift 9
new_sha256=$1
target_json=$2
backup_json=$3
shift 3
target_dir=${target%/*}
result_dir=${result%/*}

# The result document: written whole under a temporary name, flushed, then renamed.
write_result() {
  rm -f -- "$result.tmp" &&
    printf '%s\n' "$1" >"$result.tmp" &&
    sync -- "$result.tmp" &&
    mv -f -T -- "$result.tmp" "$result" &&
    sync -- "$result_dir"
}

# What the stage no longer needs: the package always, the candidate unless it was installed.
clean_stage() {
  rm -f -- "$package" "$candidate"
}

# A failure before anything was changed.
refuse() {
  write_result "{\"applied\":false,\"error\":\"$1\",\"rolled_back\":false}"
  clean_stage
  exit 1
}

sha256_of() {
  sum=$(sha256sum <"$1") || return 1
  printf '%s' "${sum%% *}"
}

is_sha256() {
  case $1 in
    *[!0-9a-f]*) return 1 ;;
  esac
  [ "${#1}" -eq 64 ]
}

case $wait_seconds in
  '' | *[!0-9]*) refuse 'Invalid updater arguments' ;;
esac
if ! is_sha256 "$old_sha256" || ! is_sha256 "$new_sha256"; then
  refuse 'Invalid updater arguments'
fi
for unit do
  case $unit in
    '' | *[!A-Za-z0-9:_.@-]*) refuse 'Invalid updater arguments' ;;
  esac
done

if ! timeout "$wait_seconds" cat <&3 >/dev/null 2>&1; then
  refuse 'Updater parent did not exit'
fi
exec 3<&-

if [ -L "$lock" ] || [ ! -f "$lock" ] || [ ! -r "$lock" ]; then
  refuse 'Installation lock unavailable'
fi
exec 9<"$lock"
if ! flock -n 9; then
  refuse 'Installation lock unavailable'
fi

if [ "$(sha256_of "$target")" != "$old_sha256" ]; then
  refuse 'Installed executable changed'
fi
if [ "$(sha256_of "$candidate")" != "$new_sha256" ]; then
  refuse 'Candidate changed'
fi

# Only the units that still run are stopped and started again.
for unit do
  shift
  if "$systemctl" is-active --quiet -- "$unit" >/dev/null 2>&1; then
    set -- "$@" "$unit"
  fi
done

swapped=0

# A failure inside the swap, given its text and the units: the previous engine goes back in place
# (by a new link renamed over the target, never by copying into it), the units are started again,
# and the outcome is recorded.
fail() {
  error_text=$1
  shift
  rolled_back=false
  if [ "$swapped" -eq 1 ]; then
    restore="$backup.restore"
    if rm -f -- "$restore" &&
      ln -T -- "$backup" "$restore" &&
      mv -f -T -- "$restore" "$target" &&
      sync -- "$target" "$target_dir"; then
      rolled_back=true
    fi
  fi
  for unit do
    timeout 180 "$systemctl" start --no-block -- "$unit" >/dev/null 2>&1
  done
  write_result "{\"applied\":false,\"error\":\"$error_text\",\"rolled_back\":$rolled_back}"
  clean_stage
  exit 1
}

for unit do
  if ! timeout 180 "$systemctl" stop -- "$unit" >/dev/null 2>&1; then
    fail 'Service stop failed' "$@"
  fi
done
if ! chown --reference="$target" -- "$candidate" || ! chmod --reference="$target" -- "$candidate"; then
  fail 'Candidate attributes could not be set' "$@"
fi
if ! ln -T -- "$target" "$backup"; then
  fail 'Backup could not be made' "$@"
fi
if ! mv -f -T -- "$candidate" "$target"; then
  fail 'Executable swap failed' "$@"
fi
swapped=1
sync -- "$target" "$backup" "$target_dir"
if [ "$(sha256_of "$target")" != "$new_sha256" ]; then
  fail 'Installed hash mismatch' "$@"
fi
for unit do
  if ! timeout 180 "$systemctl" start -- "$unit" >/dev/null 2>&1 ||
    ! "$systemctl" is-active --quiet -- "$unit" >/dev/null 2>&1; then
    fail 'Service start failed' "$@"
  fi
done

services=
for unit do
  services="$services${services:+,}\"$unit\""
done
if ! write_result "{\"applied\":true,\"backup\":$backup_json,\"binary_sha256\":\"$new_sha256\",\"executable\":$target_json,\"services_restarted\":[$services]}"; then
  exit 1
fi
rm -f -- "$package"
exit 0
