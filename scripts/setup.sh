#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the engine need.
# Idempotent: packages already installed are skipped, and the package lists
# are refreshed only when something is missing. Run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpoco-dev libjsoncpp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  docker.io busybox-static curl
  podman catatonit
  clang libclang-rt-14-dev
  iproute2 procps
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  golang-github-containerd-containerd-dev golang-github-gogo-protobuf-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg -s "$package" >/dev/null 2>&1; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: every package is installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
