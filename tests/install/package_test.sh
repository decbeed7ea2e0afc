#!/usr/bin/env bash
# Builds the Debian package with CPack from a finished build directory, looks
# inside it, and runs lintian on it.
#
#   package_test.sh BUILD_DIR VERSION
#
# Checked: the file name trelvix_VERSION_ARCH.deb; Depends from shlibdeps
# (libc6) plus libcap2-bin; the postinst gives the binary cap_net_raw+ep;
# every file at its place (binary, five man pages compressed with gzip -9n,
# the three completions, copyright, changelog, README, schema); the packaged
# binary reports VERSION; lintian reports no error and no warning.
set -euo pipefail
build=$1 version=$2
arch=$(dpkg --print-architecture)
out=$(mktemp -d /tmp/trelvix-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=1; }

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
deb=$out/trelvix_${version}_${arch}.deb
[[ -f $deb ]] || { echo "FAIL: no $deb; cpack wrote:"; ls "$out"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends == *libc6* ]] || fail "Depends lacks libc6 (shlibdeps): $depends"
[[ $depends == *libcap2-bin* ]] || fail "Depends lacks libcap2-bin: $depends"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version is not $version"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for f in /usr/bin/trelvix \
         /usr/share/man/man1/trelvix.1.gz /usr/share/man/man1/trelvix-ping.1.gz \
         /usr/share/man/man1/trelvix-arping.1.gz /usr/share/man/man1/trelvix-tracepath.1.gz \
         /usr/share/man/man1/trelvix-clockdiff.1.gz \
         /usr/share/bash-completion/completions/trelvix /usr/share/zsh/vendor-completions/_trelvix \
         /usr/share/fish/vendor_completions.d/trelvix.fish \
         /usr/share/doc/trelvix/copyright /usr/share/doc/trelvix/changelog.gz \
         /usr/share/doc/trelvix/README.md /usr/share/doc/trelvix/trelvix-events.schema.json; do
  grep -qxF "$f" <<<"$files" || fail "the package lacks $f"
done

mkdir "$out/root" "$out/control"
dpkg-deb -x "$deb" "$out/root"
dpkg-deb -e "$deb" "$out/control"
grep -q '^ *if setcap cap_net_raw+ep "$binary"' "$out/control/postinst" || fail "the postinst sets no capability"
[[ -x $out/control/postinst ]] || fail "the postinst is not executable"
# gzip -9n: no name, no time stamp (bytes 4-7), maximum compression (byte 8 = 2).
for gz in "$out/root/usr/share/man/man1/"*.gz "$out/root/usr/share/doc/trelvix/changelog.gz"; do
  header=$(od -An -tu1 -N9 "$gz" | tr -s ' ')
  read -r _ _ _ flags t1 t2 t3 t4 xfl <<<"$header"
  [[ $((flags & 8)) -eq 0 && "$t1$t2$t3$t4" == 0000 && $xfl -eq 2 ]] ||
    fail "${gz##*/} is not compressed with gzip -9n (header$header)"
done
got=$("$out/root/usr/bin/trelvix" --version)
[[ $got == "trelvix $version" ]] || fail "the packaged binary says '$got'"

echo "== lintian"
# Root runs lintian too; it only reads the package.
set +e
lintian --tag-display-limit 0 --display-info "$deb" 2>&1 | tee "$out/lintian.log"
set -e
if grep -E '^[EW]: ' "$out/lintian.log"; then fail "lintian reports errors or warnings"; fi

[[ $failures -eq 0 ]] && echo "package $(basename "$deb"): as expected"
exit $failures
