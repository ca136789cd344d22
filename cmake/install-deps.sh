#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when run as root;
# otherwise prints the apt-get line to run.
set -euo pipefail
packages=(cmake make g++ clang libclang-rt-14-dev clang-format
  googletest libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine64
  libopenimageio-dev openimageio-tools
  # The tools' options, JSON reports and formatting.
  libcli11-dev nlohmann-json3-dev libfmt-dev
  # morvalen-farm's tests boot a private Slurm cluster on the machine.
  slurmctld slurmd slurm-client munge
  # Imath's CMake package names its Python bindings; without them every configure warns.
  python3-imath)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
  apt-get install -y --no-install-recommends "${missing[@]}"
