#!/usr/bin/env bash
# The shell completions offer every command velk has and every option each
# command takes, as velk's own --help lists them, and (bash) no option a
# command does not take.
#   check_completion.sh VELK_BINARY COMPLETION_DIR
set -euo pipefail
velk=$1
dir=$2
failed=0
# shellcheck source=/dev/null
source "$dir/velk.bash"

# The words bash offers after "velk WORDS..." for the last (partial) word.
offered() {
  COMP_WORDS=("velk" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _velk
  printf '%s\n' "${COMPREPLY[@]}"
}

commands=$("$velk" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p')
[ -n "$commands" ] || { echo "completion check: no commands in velk --help" >&2; exit 1; }
top=$(offered "")
option_list() { grep -oE '^ +(-[a-zA-Z], ?)?--[a-z][-a-z]*' | tr ', ' '\n\n' | grep -- '^-' | sort -u; }
globals=$("$velk" --help | option_list)
for c in $commands; do
  if ! grep -qx "$c" <<<"$top"; then echo "bash completion lacks the command $c" >&2; failed=1; fi
  if ! grep -q "'$c:" "$dir/_velk"; then echo "zsh completion lacks the command $c" >&2; failed=1; fi
  [ "$c" = help ] && continue
  options=$("$velk" "$c" --help | option_list)
  got=$(offered "$c" -)
  for o in $got; do
    if ! grep -qx -- "$o" <<<"$options"$'\n'"$globals"; then echo "bash completion of velk $c offers $o, which it does not take" >&2; failed=1; fi
  done
  for o in $options; do
    if ! grep -qx -- "$o" <<<"$got"; then echo "bash completion of velk $c lacks $o" >&2; failed=1; fi
    [ "$o" = -h ] || [ "$o" = --help ] && continue
    # zsh: every long option of the command is named somewhere in the file.
    case $o in --*) grep -q -- "$o" "$dir/_velk" || { echo "zsh completion lacks $o ($c)" >&2; failed=1; } ;; esac
  done
done
[ "$failed" = 0 ] && echo "completion check: every command and option of velk is offered"
exit "$failed"
