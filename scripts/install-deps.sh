#!/usr/bin/env bash
# Installs the Debian packages that building and testing trelvix needs.
# Quick when nothing is missing: apt-get runs only for absent packages.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev libcli11-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libcap-dev
  prometheus-cpp-dev libcivetweb-dev
  libgtest-dev googletest
  iproute2 util-linux procps
  # Man pages (scdoc source, checked with man), completions tested in each
  # shell, the JSON schema checked with python3-jsonschema, the Debian
  # package built by CPack (dpkg-shlibdeps, file) and checked with lintian.
  scdoc man-db bash-completion zsh fish python3 python3-jsonschema
  dpkg-dev file lintian libcap2-bin
  # The metrics tests: promtool checks the exposition, and a real
  # Prometheus scrapes a run.
  prometheus
)
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(fping traceroute valgrind time bc gcc curl) ;;
    # Fuzzing (scripts/fuzz.sh): clang 19 is the first Debian 12 clang that
    # compiles libstdc++ 12's std::expected; libFuzzer's runtime is only a
    # Recommends of it, so it is named here.
    --fuzz) packages+=(clang-19 libclang-rt-19-dev) ;;
    # Regenerating the fuzz seed corpus (fuzz/capture-corpus.sh).
    --capture) packages+=(tcpdump) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
