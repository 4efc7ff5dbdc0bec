#!/usr/bin/env bash
# The page check passes on the page as it stands and names each kind of drift plainly: a code
# name, a file, a limit's value and an unwrapped line, each changed in a copy of the page.
#   check-architecture-test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
check="$src/tools/check-architecture.sh"
page="$src/docs/ARCHITECTURE.md"
mkdir -p "$work"
failed=0

"$check" || { echo "the page as it stands fails its check"; failed=1; }

# Each case: a sed program applied to a copy of the page, and the one line the check must print.
expect() {
  local name=$1 edit=$2 want=$3 copy="$work/$1.md" out
  sed "$edit" "$page" > "$copy"
  if cmp -s "$copy" "$page"; then echo "$name: the edit changed nothing"; failed=1; return; fi
  if out=$("$check" "$copy"); then echo "$name: the check passed a changed page"; failed=1; return; fi
  if [ "$out" != "$copy$want" ]; then
    printf '%s: expected\n  %s\ngot\n%s\n' "$name" "$copy$want" "$out"; failed=1
  fi
}
# Made of two words here, so that this file does not give the sources the changed name.
changed=FConnect; changed+=Pending
expect name "s/\`FConnectWaiting\`/\`$changed\`/" \
  " names \`$changed\`, which no product source uses"
expect path 's|platform/msg/posix/Queue\.h|platform/msg/posix/Queues.h|' \
  ' names platform/msg/posix/Queues.h, which does not exist'
expect value 's/^| `MaxExchanges` | 20 |/| `MaxExchanges` | 21 |/' \
  ' gives `MaxExchanges` as 21; net/http/HttpClient.h sets it to 20'
expect octal 's/^| `FreshMode` | 0644 |/| `FreshMode` | 0664 |/' \
  ' gives `FreshMode` as 0664; platform/rtl/posix/Rtl.cpp sets it to 0644'
expect place 's/^| `MaxHead` | 64 KiB | platform\/trust\/Follower.cpp/| `MaxHead` | 64 KiB | platform\/trust\/Der.cpp/' \
  ' says `MaxHead` is set in platform/trust/Der.cpp, which sets no such constant'
expect wrap '3s/$/ And this sentence was pasted on, so the line runs on past its hundredth column./' \
  ':3 runs to 169 columns; wrap it at 100'
exit $failed
