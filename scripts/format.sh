#!/usr/bin/env bash
# Formats the C++ sources with clang-format and the tree's .clang-format.
#
#   scripts/format.sh [--check] [FILE...]
#
# Without --check it rewrites the files (clang-format -i: each file written whole, then moved over
# the old one); with --check it changes nothing, names each file that would change and how many of
# its lines, and exits 1 if any would. Without FILEs: every C++ file git tracks (.cpp, .hpp, .h).
# Exit status 2 for a bad argument.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '4,9p' "$0" | sed 's/^# \{0,1\}//'; }

check=false
files=()
for arg in "$@"; do
  case "$arg" in
    --check) check=true ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "format.sh: unknown option '$arg' (see scripts/format.sh --help)" >&2; exit 2 ;;
    *)
      [ -f "$arg" ] || { echo "format.sh: no file '$arg'" >&2; exit 2; }
      files+=("$arg") ;;
  esac
done

source scripts/deps.sh
install_missing clang-format
command -v clang-format >/dev/null || { echo "format.sh: clang-format is not installed" >&2; exit 2; }

if [ ${#files[@]} -eq 0 ]; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h')
fi

if ! $check; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 clang-format -i --style=file
  exit 0
fi

# A file's count is the larger of the lines it would lose and the lines it would gain: a line
# broken in two counts once, a blank line put in counts too.
formatted=$(mktemp)
trap 'rm -f "$formatted"' EXIT
changed=0
lines=0
for file in "${files[@]}"; do
  clang-format --style=file "$file" >"$formatted"  # a file it cannot read stops the check, saying why
  n=$({ diff -- "$file" "$formatted" || true; } |
    awk '/^</ { lost++ } /^>/ { gained++ } END { print (lost > gained ? lost : gained) + 0 }')
  if [ "$n" -gt 0 ]; then
    echo "$file: $n lines would change"
    changed=$((changed + 1))
    lines=$((lines + n))
  fi
done
if [ "$changed" -gt 0 ]; then
  echo "format.sh: $lines lines in $changed of ${#files[@]} files would change (scripts/format.sh rewrites them)"
  exit 1
fi
echo "format.sh: nothing to change in ${#files[@]} files"
