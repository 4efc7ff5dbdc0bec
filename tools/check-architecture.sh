#!/usr/bin/env bash
# Holds docs/ARCHITECTURE.md to the tree: every file or folder it names exists, every code name
# it puts in backticks occurs as a word in some source, every limit of its table has, at the
# name in the file the row gives, the value the row gives, and its prose is wrapped at 100 columns.
#   tools/check-architecture.sh [PAGE]   (PAGE defaults to docs/ARCHITECTURE.md; run from anywhere)
# Prints one plain line per fault and exits 1 when there is any.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
page=${1:-$root/docs/ARCHITECTURE.md}
shown=${1:-docs/ARCHITECTURE.md}
cd "$root"

# Every word of the sources a page may speak of; build folders are not sources.
words=$(mktemp)
trap 'rm -f "$words"' EXIT
find app net platform tools tests bench fuzz CMakeLists.txt -type f -not -path '*/build/*' -print0 |
  xargs -0 grep -IohE '[A-Za-z_][A-Za-z0-9_]*' | sort -u > "$words"

awk -v shown="$shown" -v words="$words" '
function fail(text) { print text; faults++ }
# The value of a C++ or CMake expression made of numbers, casts, *, + and <<; "" when it is
# anything else.
function evaluate(e,   n, t, i, v, acc, op, x) {
  gsub(/[A-Za-z_][A-Za-z0-9_]*\(/, "(", e)      # casts such as int64_t(1)
  gsub(/[()]/, " ", e); gsub(/\*/, " * ", e); gsub(/\+/, " + ", e); gsub(/<</, " << ", e)
  n = split(e, t, " ")
  acc = ""; op = "="
  for (i = 1; i <= n; i++) {
    if (t[i] == "*" || t[i] == "+" || t[i] == "<<") { op = t[i]; continue }
    x = number(t[i]); if (x == "") return ""
    if (op == "=") acc = x; else if (op == "*") acc *= x; else if (op == "+") acc += x
    else acc *= 2 ^ x
    op = ""
  }
  return acc
}
# A literal: decimal, hexadecimal, or octal with a leading 0; suffixes u, l dropped.
function number(s,   v, i, d) {
  sub(/[uUlL]+$/, "", s)
  if (s ~ /^0[xX][0-9A-Fa-f]+$/) {
    v = 0
    for (i = 3; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", tolower(substr(s, i, 1))) - 1
    return v
  }
  if (s ~ /^0[0-7]+$/) { v = 0; for (i = 2; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
  if (s ~ /^[0-9]+$/) return s + 0
  return ""
}
# A value as the page writes it: "3,600,000 ms", "300 KiB", "0x7FFFFFFF ms", "0644".
function pagevalue(s,   n, t, v) {
  gsub(/,/, "", s)
  n = split(s, t, " ")
  v = number(t[1]); if (v == "" || n > 2) return ""
  if (t[2] == "KiB") v *= 1024; else if (t[2] == "MiB") v *= 1048576; else if (t[2] == "GiB") v *= 1073741824
  else if (t[2] == "s") v *= 1000; else if (n == 2 && t[2] != "ms" && t[2] != "bytes") return ""
  return v
}
# The value given to Name in File: "Name = expr;" or "Name{expr}" in C++, "set(Name value)" in CMake.
function codevalue(name, file,   line, rest, found) {
  found = ""
  while ((getline line < file) > 0) {
    if (match(line, "set\\(" name " [^)]*\\)")) {
      rest = substr(line, RSTART + length(name) + 5, RLENGTH - length(name) - 6); raw = rest; found = evaluate(rest); break
    }
    if (match(line, "(^|[^A-Za-z0-9_])" name "[ ]*(=[^=]|\\{)")) {
      rest = substr(line, RSTART + RLENGTH - 1); sub(/^[={ ]+/, "", rest); sub(/[;}].*/, "", rest)
      sub(/ *\/\/.*/, "", rest); sub(/ +$/, "", rest); raw = rest; found = evaluate(rest); break
    }
  }
  close(file)
  return found
}
BEGIN { while ((getline w < words) > 0) known[w] = 1 }
/^```/ { fenced = !fenced }
{
  line = $0
  # Prose is wrapped; a table row cannot be.
  chars = line; gsub(/[\200-\277]/, "", chars)
  if (line !~ /^\|/ && length(chars) > 100) fail(shown ":" NR " runs to " length(chars) " columns; wrap it at 100")
  # Files and folders: a path that starts at one of the top folders.
  rest = line
  while (match(rest, /(^|[^A-Za-z0-9_.\/-])(app|net|platform|tools|tests|bench|fuzz|docs)\/[A-Za-z0-9_.+\/-]*/)) {
    path = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
    sub(/^[^a-z]/, "", path); sub(/[.]+$/, "", path)
    if (path ~ /[*<>]/) continue
    if (!(path in seenpath)) {
      seenpath[path] = 1
      if (system("test -e \"" path "\"") != 0) fail(shown " names " path ", which does not exist")
    }
  }
  if (fenced) next
  # Code names: what stands in backticks and looks like one; quoted texts and other spans are
  # not names.
  rest = line
  while (match(rest, /`[^`]+`/)) {
    span = substr(rest, RSTART + 1, RLENGTH - 2); rest = substr(rest, RSTART + RLENGTH)
    name = span; sub(/\(\)$/, "", name)
    if (name !~ /^[A-Za-z_][A-Za-z0-9_]*((::|->|\.)[A-Za-z_][A-Za-z0-9_]*)*$/) continue
    n = split(name, part, /::|->|\./)
    for (i = 1; i <= n; i++)
      if (!(part[i] in known) && !(part[i] in told)) {
        told[part[i]] = 1; fail(shown " names `" part[i] "`, which no product source uses")
      }
  }
  # The limits: | `A`, `B` | value, value | file | why |
  if (line ~ /^\| *`/) {
    split(line, col, "|")
    names = col[2]; values = col[3]; file = col[4]; gsub(/^ +| +$/, "", file)
    if (names !~ /^ *`[A-Za-z_][A-Za-z0-9_]*`( *, *`[A-Za-z_][A-Za-z0-9_]*`)* *$/) next
    gsub(/[` ]/, "", names); gsub(/^ +| +$/, "", values)
    n = split(names, nm, ","); m = split(values, vl, /, /)
    if (n != m) { fail(shown " gives " m " values for " n " names in the row of `" nm[1] "`"); next }
    if (system("test -f \"" file "\"") != 0) next   # told above as a missing file
    for (i = 1; i <= n; i++) {
      want = pagevalue(vl[i]); have = codevalue(nm[i], file)
      if (want == "") fail(shown " gives `" nm[i] "` the value \"" vl[i] "\", which is no number")
      else if (have == "") fail(shown " says `" nm[i] "` is set in " file ", which sets no such constant")
      else if (want != have) fail(shown " gives `" nm[i] "` as " vl[i] "; " file " sets it to " raw)
    }
  }
}
END { exit faults > 0 }
' "$page"
