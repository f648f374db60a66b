#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, with apt-get, where missing.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libpcre2-dev libssl-dev libgtest-dev libgmock-dev
          libbenchmark-dev nginx-light curl python3 python3-websockets clang libclang-rt-dev clang-format
          groff-base lintian logrotate openssl ssl-cert prometheus)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The package starts a system nginx on port 80; the tests run their own.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl stop nginx 2>/dev/null || true; fi
# prometheus is there for promtool, which checks the status page; its server stays off.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl stop prometheus 2>/dev/null || true; fi
