#!/usr/bin/env bash
# Runs the generated completion of one shell the way an interactive shell
# would, as installed (found by each shell's own loader), and checks what
# it offers:
#   trelvix <TAB>              the subcommands
#   trelvix ping --js<TAB>     both JSON flags
#   trelvix arping -I <TAB>    the interfaces, lo among them
#   trelvix ping -f li<TAB>    the file names, list.txt of the working directory
#   trelvix ping -g <TAB>      no file name (a prefix is none)
#   trelvix tracepath -<TAB>   its options, -4 and -6 among them, none of ping's only (-c)
#   trelvix help <TAB>         the subcommands
#
#   completion_test.sh bash|zsh|fish COMPLETIONS_DIR TRELVIX_BINARY
set -euo pipefail
shell=$1 dir=$(realpath "$2") binary=$(realpath "$3")
work=$(mktemp -d /tmp/trelvix-completion.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The binary on PATH, as after an install (zsh and fish ask for commands).
mkdir "$work/bin"
ln -s "$binary" "$work/bin/trelvix"
export PATH=$work/bin:$PATH HOME=$work
# A working directory with one file to offer.
mkdir "$work/cwd" && touch "$work/cwd/list.txt" && cd "$work/cwd"

# complete LINE: prints the candidates for the end of LINE, one per line.
# bash-completion's loader finds completions/trelvix under its user directory.
mkdir -p "$work/share/bash-completion"
ln -s "$dir/bash" "$work/share/bash-completion/completions"
complete_bash() {
  BASH_COMPLETION_USER_DIR=$work/share/bash-completion bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion trelvix || { echo "bash-completion did not load it" >&2; exit 1; }
    read -ra COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1}
    spec=$(complete -p trelvix) && fn=${spec#*-F } && fn=${fn%% *}
    "$fn" trelvix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$1"
}

complete_zsh() {
  # An interactive zsh on a pseudo-terminal; compadd is wrapped to record
  # every candidate the completion offers into a file.
  out=$work/zsh.out
  : >"$out"
  timeout 30 zsh -f -c '
    zmodload zsh/zpty || exit 1
    zpty -b z zsh -f -i
    zpty -w z "PS1=; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -d $2/zcompdump"
    zpty -w z "zstyle \":completion:*\" list-prompt \"\"; zstyle \":completion:*\" menu no"
    zpty -w z "compadd() { local -a hits; builtin compadd -O hits \"\$@\"; print -rl -- \$hits >> $3; builtin compadd \"\$@\"; }"
    zpty -w z "done-marker() { print -r -- END >> $3 }; zle -N done-marker; bindkey \"^X\" done-marker"
    zpty -w z "$4"$'"'"'\t\x18'"'"'
    for i in {1..200}; do grep -qx END $3 && exit 0; sleep 0.1; done
    echo "zsh never finished the completion" >&2; exit 1' zsh "$dir/zsh" "$work" "$out" "$1"
  grep -vx END "$out" || true
}

complete_fish() {
  fish --no-config -c "source '$dir/fish/trelvix.fish'; complete -C '$1'" | cut -f1
}

failures=0
expect() { # expect LINE WORD... : every WORD is offered for LINE
  local line=$1; shift
  local got
  got=$("complete_$shell" "$line") || { echo "FAIL: '$line': the completion failed"; failures=1; return; }
  for word in "$@"; do
    if ! grep -qxF -- "$word" <<<"$got"; then
      echo "FAIL: '$line<TAB>' does not offer '$word'; it offers:"; sed 's/^/  /' <<<"$got"; failures=1
    fi
  done
}
refuse() { # refuse LINE WORD... : no WORD is offered for LINE
  local line=$1; shift
  local got
  got=$("complete_$shell" "$line") || { echo "FAIL: '$line': the completion failed"; failures=1; return; }
  for word in "$@"; do
    if grep -qxF -- "$word" <<<"$got"; then echo "FAIL: '$line<TAB>' offers '$word'"; failures=1; fi
  done
}

expect "trelvix " ping arping tracepath clockdiff help
expect "trelvix ping --js" --json --json-stream
expect "trelvix arping -I " lo
expect "trelvix ping -f li" list.txt
expect "trelvix ping 192.0.2.1 --file li" list.txt
refuse "trelvix ping -g " list.txt
expect "trelvix tracepath -" -4 -6 --json --json-stream -n
refuse "trelvix tracepath -" -c --count
expect "trelvix help " ping arping tracepath clockdiff
[[ $failures -eq 0 ]] && echo "$shell: every completion as expected"
exit $failures
