#!/usr/bin/env bash
# The demo on the simulator, as a newcomer runs it: it succeeds, shows the
# data file it downloaded and says why frames went unanswered, and leaves
# nothing behind; options given run in the caller's folder, where a downloaded
# file stays. VONDREL_BUILD names the build to use.
set -u
demo=$1
fail=0
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
check() {  # what, pattern, output file
  grep -qE "$2" "$3" || { echo "$1: no line matching /$2/ in:"; cat "$3"; fail=1; }
}
cd "$here"
if ! "$demo" >out 2>&1; then echo "the demo failed:"; cat out; exit 1; fi
check "the demo" '^\$ vondrel -c com1 -b -l$' out
check "the demo" '^The data file D24-0008\.KRX \([0-9]+ lines; deleted with the scratch folder\):$' out
unanswered=$(sed -n 's/^(\([0-9]*\) frames went unanswered)$/\1/p' out)
[ -n "$unanswered" ] && [ "$unanswered" -gt 0 ] || { echo "no count of unanswered frames"; cat out; fail=1; }
check "the demo" "^# $unanswered of them are the scan asking the [0-9]+ addresses where no device sits" out
[ "$(ls -A "$here")" = out ] || { echo "the demo left files in the caller's folder:"; ls -A "$here"; fail=1; }

if ! "$demo" -a 12 -d 12 >given 2>&1; then echo "the demo with options failed:"; cat given; exit 1; fi
check "options given" '^\$ vondrel -c com1 -a 12 -d 12$' given
check "options given" "^The data file M24-0012\.KRX \([0-9]+ lines; kept in $here\):$" given
[ -s "$here/M24-0012.KRX" ] || { echo "the downloaded file is not in the caller's folder"; fail=1; }
check "options given" '^\(0 frames went unanswered\)$' given
exit $fail
