#!/usr/bin/env bash
# The bash completion: it registers for both programs, offers the options, the
# channels that exist (serial links in TESSARK_COMDIR, adapters the kernel's
# FTDI driver holds, net) and file names after -f.
set -uo pipefail
script=${1:?usage: completion_test.sh COMPLETION_SCRIPT}
fail=0
check() {  # name, expected, actual
    if [[ "$2" != "$3" ]]; then
        printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        fail=1
    else
        printf 'ok   %s\n' "$1"
    fi
}

source /usr/share/bash-completion/bash_completion
source "$script"

check "registered for vondrel" "complete -F _vondrel vondrel" "$(complete -p vondrel)"
check "registered for vondrel-sim" "complete -F _vondrel_sim vondrel-sim" "$(complete -p vondrel-sim)"
check "registered for vondrel-export" "complete -F _vondrel_data vondrel-export" "$(complete -p vondrel-export)"
check "registered for vondrel-plot" "complete -F _vondrel_data vondrel-plot" "$(complete -p vondrel-plot)"
check "registered for vondrel-collect" "complete -F _vondrel_collect vondrel-collect" "$(complete -p vondrel-collect)"
check "registered for vondrel-mkfw" "complete -F _vondrel_mkfw vondrel-mkfw" "$(complete -p vondrel-mkfw)"

complete_line() {  # the words of a command line; the last one is completed
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _vondrel vondrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/ports" "$tmp/sys/bus/usb-serial/drivers/ftdi_sio" "$tmp/work"
touch "$tmp/ports/com1" "$tmp/ports/com3"
touch "$tmp/sys/bus/usb-serial/drivers/ftdi_sio/ttyUSB0" "$tmp/sys/bus/usb-serial/drivers/ftdi_sio/ttyUSB1"
touch "$tmp/work/pico.bin" "$tmp/work/other.bin"

export TESSARK_COMDIR="$tmp/ports" TESSARK_SYSROOT="$tmp"
check "channels" "com1 com3 net rfc2217 usb0 usb1 " "$(complete_line vondrel -c '')"
check "channels by prefix" "usb0 usb1 " "$(complete_line vondrel -c u)"
check "options by prefix" "-b -b+ -bd " "$(complete_line vondrel -b)"
check "firmware file" "pico.bin " "$(cd "$tmp/work" && complete_line vondrel -f p)"
check "no completion of an address" "" "$(complete_line vondrel -a '')"

# Every option that a program's usage names is offered.
complete_with() {  # function, words...
    local function=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
check "vondrel-sim options" "--bus-rate --com --help --log --no-line-time --pty --tcp --version -V -h " \
  "$(complete_with _vondrel_sim vondrel-sim -)"
check "vondrel-mkfw options" \
  "--build --controller --help --revision --seed --size --subtype --svn --type --version -V -h " \
  "$(complete_with _vondrel_mkfw vondrel-mkfw -)"
data_line() {  # like complete_line, for the data-file programs
    complete_with _vondrel_data "$@"
}
touch "$tmp/work/D24-0008.KRX"
check "vondrel-collect options" "--archive --channel --dry-run --help --json --report --status --verbose -h -j -v " \
  "$(complete_with _vondrel_collect vondrel-collect -)"
check "export formats" "csv jsonl " "$(data_line vondrel-export --format '')"
check "export options" "--format --help --light-curves --model " "$(data_line vondrel-export --)"
check "fit models" "eilers-peeters platt tanh " "$(data_line vondrel-export --model '')"
check "data files" "D24-0008.KRX " "$(cd "$tmp/work" && data_line vondrel-plot D)"

exit $fail
