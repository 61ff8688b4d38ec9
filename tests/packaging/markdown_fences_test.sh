#!/usr/bin/env bash
# The documents' code blocks: a fence (```) stands alone on its line (an
# opening one may name the language), so that no block runs on and swallows
# the text and headings after it, and every block that opens also closes.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: markdown_fences_test.sh FILE.md..."; exit 2; }
fail=0
for doc in "$@"; do
  if ! awk -v doc="$doc" '
      /```/ {
        if (open && $0 !~ /^```[ \t]*$/) { printf "FAIL %s:%d: a closing fence shares its line: %s\n", doc, NR, $0; bad = 1 }
        else if (!open && $0 !~ /^```[A-Za-z0-9_+-]*[ \t]*$/) { printf "FAIL %s:%d: a fence shares its line: %s\n", doc, NR, $0; bad = 1 }
        open = !open; line = NR
      }
      END {
        if (open) { printf "FAIL %s:%d: a code block never closes\n", doc, line; bad = 1 }
        exit bad
      }' "$doc"; then
    fail=1
  else
    echo "ok   $doc"
  fi
done
exit $fail
