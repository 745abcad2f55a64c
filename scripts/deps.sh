#!/usr/bin/env bash
# Installs the Debian packages named as arguments that are not installed yet (apt-get, as root).
# Sourced by the other scripts; does nothing on a machine that has them all.
install_missing() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building, testing and the tool need (libjpeg and libpng: the toolkit's own JPEG and PNG codecs;
# libcurl and OpenSSL: the detector's model downloads and their hashes).
BUILD_PACKAGES=(cmake g++ make pkg-config libopencv-dev libgtest-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  libjpeg-dev libpng-dev libcurl4-openssl-dev libssl-dev)
# What the Python module, its tests and its examples need (Debian's python3, not another one on PATH).
PYTHON_PACKAGES=(python3-dev pybind11-dev python3-numpy python3-pytest python3-opencv python3-distributed
  python3-pip python3-venv)
