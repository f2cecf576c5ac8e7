# Sourced by the build scripts: keeps what the tools print (apt, pip, cmake, ninja) in a log file
# under build/logs/ and shows it only when a step fails.
#
#   open_log NAME      starts build/logs/NAME.log afresh and makes it the log of the steps after it
#                      (its absolute path is $log, so steps may change folders)
#   quietly CMD...     runs CMD with its output appended to the log; when CMD fails, prints the log's
#                      last lines and its path on stderr and exits with CMD's status

open_log() {
  mkdir -p build/logs
  log=$PWD/build/logs/$1.log
  : >"$log"
}

quietly() {
  local status=0
  echo "\$ $*" >>"$log"
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  if ((status != 0)); then
    {
      echo "failed with status $status: $*"
      echo "---- the last 40 lines of $log ----"
      tail -n 40 "$log"
      echo "---- the whole output is in $log ----"
    } >&2
    exit "$status"
  fi
}
