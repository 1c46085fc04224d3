#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# igmpctl's bash completion, loaded as bash-completion loads it (its own
# _completion_loader, which sources the file from inside a function) and run
# as bash runs it on a TAB: what each line offers.
#   completion_test.sh FILE    the completion made by the build
set -u
loader=/usr/share/bash-completion/bash_completion
if [ ! -r "$loader" ]; then
  echo "SKIP: bash-completion is not installed ($loader; Debian package bash-completion)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Where bash-completion looks first: $BASH_COMPLETION_USER_DIR/completions.
dir=$tmp/user
mkdir -p "$dir/completions"
cp "$1" "$dir/completions/igmpctl" || exit 1
touch "$tmp/batch1" "$tmp/batch2" "$tmp/other" "$tmp/with blank"

# What the completion offers for the last word of LINE (a trailing blank:
# an empty word), sorted, on one line, the words separated by '|'.
offers() {
  BASH_COMPLETION_USER_DIR=$dir XDG_DATA_DIRS=$tmp/none HOME=$tmp bash --norc --noprofile -c '
    source "$1"
    line=$2
    _completion_loader igmpctl
    read -ra COMP_WORDS <<< "$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    loaded=$(complete -p igmpctl 2>/dev/null) || { echo "no completion loaded"; exit 0; }
    fn=${loaded#*-F }
    fn=${fn%% *}
    "$fn" igmpctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd "|" -' _ "$loader" "$1"
}

failed=0
check() {
  local got
  got=$(offers "$1" | tr '|' ' ')
  if [ "$got" != "$2" ]; then
    echo "FAIL: '$1' offers '$got', not '$2'"
    failed=1
  fi
}

check "igmpctl " "acl fwd help mvlan port system vlan"
check "igmpctl p" "port"
check "igmpctl port " "1 2 3 4 help set show subscriptions"
check "igmpctl -j port 1 " "help set show subscriptions"
check "igmpctl port 1 set rob" "robustness"
check "igmpctl port 1 set immediate-leave " "off on"
check "igmpctl system set xpon-mode " "epon gpon"
check "igmpctl port subscriptions " "group help"
# What is given is not offered again, nor a second list.
check "igmpctl vlan 1 switch vid 3 " "help switch-vid"
check "igmpctl acl 1 show dynamic " "help"
check "igmpctl acl 1 add static key 1 part 0 k" ""
check "igmpctl fwd show group 239.1.1.1 " "help vlan"
check "igmpctl fwd show " "group help vlan"
# help OBJECT [COMMAND]
check "igmpctl help " "acl fwd mvlan port system vlan"
check "igmpctl help fwd " "add clear del groups mode set show"
# File names after -batch; nothing to offer after -ports.
check "igmpctl -batch $tmp/ba" "$tmp/batch1 $tmp/batch2"
check "igmpctl -b $tmp/o" "$tmp/other"
got=$(offers "igmpctl -b $tmp/wi")
[ "$got" = "$tmp/with blank" ] || { echo "FAIL: a file name with a blank offered as '$got'"; failed=1; }
check "igmpctl -j -ports " ""
check "igmpctl -ports 1-2 v" "vlan"
# Port numbers where an ID goes, and as a forwarding entry's port: those of
# -ports, else of XPON_IGMP_PORTS, else 1 to 4.
check "igmpctl acl " "1 2 3 4 add clear del help show"
check "igmpctl -ports 2,6-7 vlan " "2 6 7 add clear del help pairs show switch"
check "igmpctl fwd add group 239.1.1.1 key-a " "1 2 3 4"
check "igmpctl vlan 3 " "add clear del help pairs show switch"
XPON_IGMP_PORTS=5,9 check "igmpctl port " "5 9 help set show subscriptions"
XPON_IGMP_PORTS=1-65535 check "igmpctl port 1" "1 10 11 12 13 14 15 16 17 18 19"
exit $failed
