#!/usr/bin/env bash
# `cmake --install` of a finished build directory, three ways (run as root):
#   into a prefix, by root, no DESTDIR   the binary gets cap_net_raw+ep
#   staged with DESTDIR                  no capability; the setcap command for
#                                        the final path is printed
#   into a prefix, by an ordinary user   no capability; the command is printed
# Each time every file lands under the prefix at its place.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d /tmp/trelvix-install.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=1; }

layout() { # layout ROOT: every installed file under ROOT
  local f
  for f in bin/trelvix share/man/man1/trelvix.1.gz share/man/man1/trelvix-ping.1.gz \
           share/man/man1/trelvix-arping.1.gz share/man/man1/trelvix-tracepath.1.gz \
           share/man/man1/trelvix-clockdiff.1.gz share/bash-completion/completions/trelvix \
           share/zsh/vendor-completions/_trelvix share/fish/vendor_completions.d/trelvix.fish \
           share/doc/trelvix/README.md share/doc/trelvix/trelvix-events.schema.json; do
    [[ -f $1/$f ]] || fail "not installed: $1/$f"
  done
}

out=$(cmake --install "$build" --prefix "$work/root-prefix" 2>&1)
layout "$work/root-prefix"
[[ $(getcap "$work/root-prefix/bin/trelvix") == *"cap_net_raw=ep"* ]] || fail "root's install has no capability: $out"

out=$(DESTDIR=$work/stage cmake --install "$build" --prefix /opt/trelvix 2>&1)
layout "$work/stage/opt/trelvix"
[[ -z $(getcap "$work/stage/opt/trelvix/bin/trelvix") ]] || fail "a staged install got a capability"
grep -qF "setcap cap_net_raw+ep /opt/trelvix/bin/trelvix" <<<"$out" || fail "no setcap command printed: $out"

# Runs a command as uid 65534 in a private mount namespace where every
# directory on the way to each of the colon-separated paths that this user
# may not search (a clone under /root, 0700) is replaced by a searchable
# tmpfs holding bind mounts of all its entries. Nothing changes outside the
# namespace.
as_user() {
  STASH=$work/stash unshare --mount --propagation private bash -c '
    set -e
    shopt -s dotglob nullglob
    IFS=: read -r -a targets <<<"$1"; shift
    mkdir -p "$STASH"
    n=0
    for target in "${targets[@]}"; do
      path=/
      IFS=/ read -r -a parts <<<"${target#/}"
      for part in "" "${parts[@]}"; do
        path=${path%/}/$part
        [[ -n $part ]] || path=/
        setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$path" && continue
        n=$((n + 1))
        mkdir "$STASH/$n"
        mount --bind "$path" "$STASH/$n"
        mount -t tmpfs -o mode=0755 tmpfs "$path"
        for entry in "$STASH/$n"/*; do
          name=${entry##*/}
          if [[ -L $entry ]]; then
            cp -P "$entry" "$path/$name"
          elif [[ -d $entry ]]; then
            mkdir "$path/$name" && mount --bind "$entry" "$path/$name"
          else
            touch "$path/$name" && mount --bind "$entry" "$path/$name"
          fi
        done
      done
    done
    exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  ' as_user "$@"
}

# An ordinary user installing into a directory of their own. The build
# directory is root's here, so the last step, writing install_manifest.txt
# into it, fails; nothing else may.
mkdir "$work/user" && chown 65534:65534 "$work/user"
if ! out=$(as_user "$build:$source" cmake --install "$build" --prefix "$work/user/p" 2>&1); then
  errors=$(grep -A2 "CMake Error" <<<"$out" | grep -v "install_manifest.txt\|CMake Error\|file failed to open\|^--$\|^ *$" || true)
  [[ -z $errors ]] || fail "an ordinary user's install failed: $out"
fi
layout "$work/user/p"
[[ -z $(getcap "$work/user/p/bin/trelvix") ]] || fail "an ordinary user's install got a capability"
grep -qF "setcap cap_net_raw+ep $work/user/p/bin/trelvix" <<<"$out" || fail "no setcap command printed: $out"

[[ $failures -eq 0 ]] && echo "install: prefix, DESTDIR and capability as expected"
exit $failures
