# Sourced by the scripts: one line on the terminal per stage of work, the
# stage's own output (the package manager's, the build's, the tests') in a log
# file under build/logs/. A stage that fails names its log and shows its last
# lines, so a failure needs no second run to be read; one that passes says
# only how long it took.
#
#   step <what it does> <log name> <command> [<argument>...]
#
# The lines go to standard error unless STEP_FD names another descriptor
# (scripts/test-all.sh uses 1), so that the standard output of
# scripts/run-race.sh is the race program's alone. STEP_TAIL is the number of
# lines shown of a failed stage's log (default 40).
#
# The command runs in the context of a `||`, where bash ignores `set -e`: give
# a program or a script, not a shell function that relies on stopping at its
# first failed command.

step_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
step_logs="$step_root/build/logs"
: "${STEP_FD:=2}"
: "${STEP_TAIL:=40}"

# step_say <text>: a line of the scripts' own.
step_say() {
  printf '%s\n' "$*" >&"$STEP_FD"
}

# step_log <log name>: the path of a stage's log.
step_log() {
  printf '%s/%s.log' "$step_logs" "$1"
}

step() {
  local what="$1" log
  log="$(step_log "$2")"
  shift 2
  mkdir -p "$step_logs"
  printf '%s ... ' "$what" >&"$STEP_FD"
  local start=$SECONDS status=0
  "$@" >"$log" 2>&1 </dev/null || status=$?
  if ((status == 0)); then
    printf 'done (%ds)\n' $((SECONDS - start)) >&"$STEP_FD"
    return 0
  fi
  printf 'FAILED (status %d after %ds)\n' "$status" $((SECONDS - start)) >&"$STEP_FD"
  step_show_failure "$log"
  return "$status"
}

# step_show_failure <log>: the part of a failed stage's log that tells why,
# and its name. A build log is shown from the first step that Ninja reports
# failed (the jobs still running go on writing after it, so the error can sit
# well above the log's end); any other log by its last lines.
step_show_failure() {
  local log="$1" first
  first="$(grep -n -m1 '^FAILED: ' "$log" | cut -d: -f1 || true)"
  {
    if [[ -n "$first" ]]; then
      printf -- '--- %s from its first failed build step (at most %d lines):\n' "$log" $((2 * STEP_TAIL))
      tail -n "+$first" "$log" | head -n $((2 * STEP_TAIL))
    else
      printf -- '--- the last %d lines of %s:\n' "$STEP_TAIL" "$log"
      tail -n "$STEP_TAIL" "$log"
    fi
    printf -- '--- the whole log: %s\n' "$log"
  } >&"$STEP_FD"
}
