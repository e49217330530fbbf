#!/usr/bin/env bash
# On a hosted Mac runner: answers the speech-recognition and microphone questions
# before anything asks them, so that no prompt is ever needed. Nobody is there to
# answer one, and the processes that macOS holds responsible for a step's
# commands (the runner's own agents, which started the step) carry no usage
# strings: a prompt on their behalf ends the asking child with SIGABRT, or waits
# for ever. The image grants the microphone to those agents already, speech
# recognition to nobody; this grants both to every process above this step,
# whichever of them macOS holds responsible, to the agents the image names, and
# to each executable given (by its resolved path: where the listener is its own
# responsible process, the grant is its own), in the user's privacy database and
# in the system's (the image leaves that one writable with sudo; where it is
# not, that is said and the step goes on). Prints what the databases hold for
# both after.
# Usage: mac-permissions.sh [EXECUTABLE...]
set -euo pipefail
user_db="$HOME/Library/Application Support/com.apple.TCC/TCC.db"
system_db="/Library/Application Support/com.apple.TCC/TCC.db"

clients=(/usr/local/opt/runner/provisioner/provisioner /opt/hca/hosted-compute-agent)
for exe in "$@"; do
  clients+=("$(python3 -c 'import os, sys; print(os.path.realpath(sys.argv[1]))' "$exe")")
done
pid=$$
while [[ "$pid" -gt 1 ]]; do
  exe=$(ps -o comm= -p "$pid" | sed 's/^ *//')
  [[ "$exe" == /* ]] && clients+=("$exe")
  pid=$(ps -o ppid= -p "$pid" | tr -d ' ')
done

echo "the executables given, the processes above this step, and the image's agents:"
printf '  %s\n' "${clients[@]}"

grant() {  # database, then the command that runs sqlite3 on it
  local db=$1
  shift
  # Named columns, with those that newer systems added only where the table has them.
  local now="CAST(strftime('%s','now') AS INTEGER)"
  local names="service, client, client_type, auth_value, auth_reason, auth_version,
    indirect_object_identifier, flags, last_modified"
  local columns extra_names="" extra_values=""
  columns=$("$@" "$db" "SELECT group_concat(name) FROM pragma_table_info('access');") || return 1
  echo "columns of the access table of $db: $columns"
  if [[ ",$columns," == *",boot_uuid,"* && ",$columns," == *",last_reminded,"* ]]; then
    extra_names=", boot_uuid, last_reminded"
    extra_values=", 'UNUSED', $now"
  fi
  local client service
  for client in "${clients[@]}"; do
    for service in kTCCServiceSpeechRecognition kTCCServiceMicrophone; do
      # client_type 1: a path; auth_value 2: allowed; auth_reason 4: set by the system.
      "$@" "$db" "INSERT OR REPLACE INTO access ($names$extra_names)
        VALUES ('$service', '$client', 1, 2, 4, 1, 'UNUSED', 0, $now$extra_values);" || return 1
    done
  done
}

grant "$user_db" sqlite3
grant "$system_db" sudo sqlite3 || echo "the system's database is not writable here; the user's holds the grants"

held() {  # database, then the command that runs sqlite3 on it
  local db=$1
  shift
  echo "$db:"
  "$@" "$db" "SELECT service, client, auth_value FROM access
    WHERE service IN ('kTCCServiceSpeechRecognition', 'kTCCServiceMicrophone');" ||
    echo "  (not readable here)"
}
held "$user_db" sqlite3
held "$system_db" sudo sqlite3
