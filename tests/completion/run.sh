#!/usr/bin/env bash
# The shell completions of completions/, run as a shell runs them.
#   bash: sources the completion, sets COMP_WORDS/COMP_CWORD as readline
#         would, calls the function and reads COMPREPLY.
#   zsh:  syntax, registration through compinit, and real completions typed
#         into an interactive zsh on a pseudo-terminal.
# Given the built program, also checks that every command word and option of
# its usage text is offered, so a new command or option cannot be forgotten.
# Usage: tests/completion/run.sh [path/to/quorvel]
# Exit: 0 all passed, 1 a check failed, 77 bash passed but zsh is missing.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${1:-}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-completion.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

checks=0
failures=0
pass() { checks=$((checks + 1)); }
fail() {
  checks=$((checks + 1))
  failures=$((failures + 1))
  echo "FAIL: $*" >&2
}

# A folder to complete in: two folders (one with a space) and a file.
mkdir -p "$WORK/tree/reports 2026" "$WORK/tree/results"
: >"$WORK/tree/notes.txt"

# --- bash -------------------------------------------------------------------

# shellcheck source=/dev/null
source "$ROOT/completions/quorvel.bash"
if [ "$(complete -p quorvel 2>/dev/null)" != "complete -F _quorvel quorvel" ]; then
  fail "bash: quorvel is not registered with complete -F _quorvel"
fi

# Completes the words given, the last one being the word under the cursor;
# prints the candidates one per line.
offered() {
  COMP_WORDS=(quorvel "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _quorvel quorvel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}"
}

# case name | words to complete, the last being the word under the cursor
# (space-separated; a trailing space leaves an empty current word) |
# candidates that must be offered | candidates that must not be (both
# comma-separated)
CASES=(
  "command words| |login,logout,push,pull,ls,status,verify,update,version,help|"
  "command prefix|p|pull,push|ls,status"
  "push options|push --|--to,--workers,--limit,--exclude,--checksum,--dry-run,--json|--from,--sent"
  "pull options|pull --|--from,--workers,--limit,--exclude,--checksum,--dry-run,--json|--to"
  "verify options|verify --|--to,--from,--exclude,--json|--checksum,--dry-run,--workers"
  "ls option|ls --|--sent|--to"
  "login option|login --|--url=|--to"
  "pull offers folders only|pull |reports 2026,results|notes.txt"
  "pull folder prefix|pull r|reports 2026,results|notes.txt"
  "push offers folders and files|push |reports 2026,results,notes.txt|"
  "verify offers folders and files|verify --json |results,notes.txt|"
  "option value skipped before the path|push --limit 5M |results,notes.txt|"
  "--to takes a bridge path|push --to ||results,notes.txt"
  "--from takes a bridge path|pull --from ||results"
  "--exclude takes a pattern|push --exclude ||results,notes.txt"
  "--workers takes a number|pull --workers ||results"
  "one path per command|push results ||results,notes.txt"
  "options after the path|push results --ch|--checksum|"
  "status takes nothing|status ||results,notes.txt"
)
cd "$WORK/tree"
for c in "${CASES[@]}"; do
  IFS='|' read -r name words want reject <<<"$c"
  read -r -a argv <<<"$words"
  [[ -z $words || $words == *' ' ]] && argv+=("")
  got=$(offered "${argv[@]}")
  ok=1
  IFS=',' read -r -a wanted <<<"$want"
  IFS=',' read -r -a rejected <<<"$reject"
  for w in "${wanted[@]}"; do
    grep -qxF -- "$w" <<<"$got" || {
      fail "bash: $name: '$w' not offered (got: $(paste -sd' ' <<<"$got"))"
      ok=0
    }
  done
  for w in "${rejected[@]}"; do
    grep -qxF -- "$w" <<<"$got" && { fail "bash: $name: '$w' offered"; ok=0; }
  done
  ((ok)) && pass
done
cd "$ROOT"

# Every command word and option of the usage text is completed somewhere.
if [ -n "$BIN" ]; then
  help=$("$BIN" --help)
  words=$(sed -n 's/^  quorvel \([a-z]*\).*/\1/p' <<<"$help")
  opts=$(grep -o -- '--[a-z-]*' <<<"$help" | sort -u)
  [ -n "$words" ] && [ -n "$opts" ] || fail "usage text: no command words or options found"
  first=$(offered "")
  all_opts=$( (offered push --; offered pull --; offered verify --) | sort -u)
  for w in $words; do
    grep -qxF "$w" <<<"$first" || fail "bash: command '$w' of the usage text is not completed"
    grep -q "'$w:" "$ROOT/completions/_quorvel" || fail "zsh: command '$w' of the usage text is not completed"
  done
  for o in $opts; do
    grep -qxF -- "$o" <<<"$all_opts" || fail "bash: option '$o' of the usage text is not completed"
    grep -q -- "'[*]*$o\[" "$ROOT/completions/_quorvel" || fail "zsh: option '$o' of the usage text is not completed"
  done
  pass
fi

# --- zsh --------------------------------------------------------------------

if ! command -v zsh >/dev/null && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends zsh >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq --no-install-recommends zsh >/dev/null 2>&1; }
fi
if ! command -v zsh >/dev/null; then
  echo "$checks checks, $failures failed (bash); zsh is not installed, so its completion was not checked"
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi

zsh -n "$ROOT/completions/_quorvel" || fail "zsh: syntax error in completions/_quorvel"
reg=$(zsh -f -c 'fpath=("$1" $fpath); autoload -U compinit; compinit -u -D; print -r -- $_comps[quorvel]' \
  zsh "$ROOT/completions")
[ "$reg" = "_quorvel" ] && pass || fail "zsh: compinit does not register _quorvel for quorvel (got '$reg')"

# An interactive zsh on a pseudo-terminal: each line is typed with a Tab (two
# for a listing), and what the terminal shows is searched for the words. The
# wait for an answer is bounded and ends as soon as the words are there.
cat >"$WORK/typing.zsh" <<'ZSH'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='> '; fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -D; cd ${(q)2}; print RE''ADY"
zpty -r z _ '*READY*'
shift 2
rc=0
n=0
while (( $# >= 4 )); do
  name=$1 keys=$2 want=$3 reject=$4
  shift 4
  # A fresh line, and everything the last case left on the screen read
  # away: the shell prints a number that the typed line does not hold.
  (( n++ ))
  zpty -w z $'\C-u'"print SYNC\$((1000 + $n))"
  zpty -r z _ "*SYNC$((1000 + n))*"
  zpty -w -n z "$keys"
  screen=''
  for i in {1..50}; do
    while zpty -r -t z chunk; do screen+=$chunk; done
    ok=1
    for w in ${(s: :)want}; do [[ $screen == *$w* ]] || ok=0; done
    (( ok )) && break
    sleep 0.2
  done
  for w in ${(s: :)want}; do
    [[ $screen == *$w* ]] || { print -r -- "FAIL: zsh: $name: '$w' not shown"; rc=1; }
  done
  for w in ${(s: :)reject}; do
    [[ $screen == *$w* ]] && { print -r -- "FAIL: zsh: $name: '$w' shown"; rc=1; }
  done
done
zpty -d z
exit $rc
ZSH
zout=$(zsh -f "$WORK/typing.zsh" "$ROOT/completions" "$WORK/tree" \
  "command prefix" $'quorvel pu\t' "pull push" "status" \
  "push options" $'quorvel push --\t\t' "--checksum --dry-run --exclude --json --limit --to --workers" "--from --sent" \
  "pull options" $'quorvel pull --\t\t' "--from --checksum" "--to --sent" \
  "pull offers folders only" $'quorvel pull \t\t' "results/" "notes.txt" \
  "push offers files too" $'quorvel push \t\t' "results/ notes.txt" "" \
  "--to takes a bridge path" $'quorvel push --to \t\t' "quorvel push --to" "results notes.txt" 2>&1)
zstatus=$?
if [ $zstatus -eq 0 ]; then pass; else
  failures=$((failures + 1))
  checks=$((checks + 1))
  echo "$zout" >&2
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
