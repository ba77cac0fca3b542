#!/usr/bin/env bash
# On Windows a path in UTF-8 must not reach a narrow C runtime or libstdc++
# file call: those read it in the ANSI code page, and a name beyond that
# code page is then not found, or another file is. Paths reach the system
# through src/platform only, which calls the UTF-16 functions (or builds
# std::filesystem::path from char8_t). This finds, outside src/platform,
# what would get around that: std::filesystem, file streams, and the CRT's
# narrow file functions. Each hit is printed; any hit fails. (The
# algorithm std::remove is caught as well: std::erase and std::ranges::remove
# do its work without the name.)
#
# scripts/narrow-paths.allowed lists hits known and left to another change
# ("file: text of the line"); every other hit fails, and so does an entry
# that no longer matches anything (so that the list shrinks as they go).
#
#   bash scripts/narrow-paths.sh
set -euo pipefail
cd "$(dirname "$0")/.."

calls='fopen|freopen|_fsopen|remove|rename|tmpnam|tmpfile|unlink|_unlink|mkdir|_mkdir|rmdir|_rmdir'
calls+='|chdir|_chdir|_stat|_stat64|stat64|access|_access|_open|_sopen|opendir|getcwd|_getcwd'
calls+='|realpath|_fullpath|truncate|utime|_utime|LoadLibraryA|CreateFileA|ShellExecuteA'
pattern='#include <(filesystem|fstream)>|std::filesystem|std::(w?ifstream|w?ofstream|w?fstream|filebuf)\b'
pattern+="|(^|[^[:alnum:]_.>:])(std::)?($calls)[[:space:]]*\\("
# A declaration or definition of a member of that name is not a call, nor
# is a comment line that names one.
declared="(void|bool|int|auto|Status)[[:space:]]+($calls)[[:space:]]*\\("

hits=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.in' "$pattern" src |
  grep -v '^src/platform/' | grep -vE "^[^:]+:[0-9]+:[[:space:]]*($declared|//)" || true)

allowed=scripts/narrow-paths.allowed
fail=0
while IFS= read -r hit; do
  [ -n "$hit" ] || continue
  file=${hit%%:*}
  text=$(echo "$hit" | cut -d: -f3- | sed 's/^[[:space:]]*//')
  if [ -f "$allowed" ] && grep -qxF "$file: $text" "$allowed"; then
    echo "narrow path call (known, left to another change): $hit"
  else
    echo "narrow path call outside src/platform: $hit" >&2
    fail=1
  fi
done <<<"$hits"
if [ -f "$allowed" ]; then
  while IFS= read -r entry; do
    case "$entry" in '' | '#'*) continue ;; esac
    file=${entry%%: *}
    text=${entry#*: }
    if ! echo "$hits" | grep -E "^$file:[0-9]+:" | cut -d: -f3- | sed 's/^[[:space:]]*//' |
      grep -qxF "$text"; then
      echo "$allowed: no longer found, take it out: $entry" >&2
      fail=1
    fi
  done <"$allowed"
fi
[ "$fail" -eq 0 ] && echo "no narrow path call outside src/platform"
exit "$fail"
