#!/usr/bin/env bash
# On a hosted Mac runner: answers the speech-recognition and microphone questions
# before anything asks them, so that no prompt is ever needed. Nobody is there to
# answer one, and the processes that macOS holds responsible for a step's
# commands (the runner's own agents, which started the step) carry no usage
# strings: a prompt on their behalf ends the asking child with SIGABRT, or waits
# for ever. The image grants the microphone to those agents already, speech
# recognition to nobody; this grants both, in the user's privacy database, to
# every process above this step, whichever of them macOS holds responsible, and
# to the agents the image names. Prints what the databases hold for both after.
set -euo pipefail
db="$HOME/Library/Application Support/com.apple.TCC/TCC.db"

clients=(/usr/local/opt/runner/provisioner/provisioner /opt/hca/hosted-compute-agent)
pid=$$
while [[ "$pid" -gt 1 ]]; do
  exe=$(ps -o comm= -p "$pid" | sed 's/^ *//')
  [[ "$exe" == /* ]] && clients+=("$exe")
  pid=$(ps -o ppid= -p "$pid" | tr -d ' ')
done

echo "processes above this step, and the image's agents:"
printf '  %s\n' "${clients[@]}"
# Named columns, with those that newer systems added only where the table has them.
now="CAST(strftime('%s','now') AS INTEGER)"
names="service, client, client_type, auth_value, auth_reason, auth_version,
  indirect_object_identifier, flags, last_modified"
columns=$(sqlite3 "$db" "SELECT group_concat(name) FROM pragma_table_info('access');")
echo "columns of its access table: $columns"
extra_names="" extra_values=""
if [[ ",$columns," == *",boot_uuid,"* && ",$columns," == *",last_reminded,"* ]]; then
  extra_names=", boot_uuid, last_reminded"
  extra_values=", 'UNUSED', $now"
fi
for client in "${clients[@]}"; do
  for service in kTCCServiceSpeechRecognition kTCCServiceMicrophone; do
    # client_type 1: a path; auth_value 2: allowed; auth_reason 4: set by the system.
    sqlite3 "$db" "INSERT OR REPLACE INTO access ($names$extra_names)
      VALUES ('$service', '$client', 1, 2, 4, 1, 'UNUSED', 0, $now$extra_values);"
  done
done

for file in "$db" "/Library/Application Support/com.apple.TCC/TCC.db"; do
  echo "$file:"
  sqlite3 "$file" "SELECT service, client, auth_value FROM access
    WHERE service IN ('kTCCServiceSpeechRecognition', 'kTCCServiceMicrophone');" ||
    echo "  (not readable here)"
done
