#!/usr/bin/env bash
# Fetches the photos the detector's tests and its reference script use (darknet's sample photos,
# from Debian's darknet package: only the photo files are extracted, nothing is installed or run)
# into ${XDG_CACHE_HOME:-$HOME/.cache}/velmori/photos, as scripts/quality.sh does for its photos.
# Each photo is moved into place whole, so parallel runs never see half a file. Never committed.
set -euo pipefail

photos="${XDG_CACHE_HOME:-$HOME/.cache}/velmori/photos"
wanted=(usr/share/darknet/data/dog.jpg usr/share/darknet/data/horses.jpg usr/share/darknet/data/kite.jpg)

missing=0
for path in "${wanted[@]}"; do [ -f "$photos/$path" ] || missing=1; done
[ "$missing" -eq 0 ] && exit 0

mkdir -p "$photos"
tmp=$(mktemp -d "$photos/.fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
echo "fetching darknet's photos into $photos" >&2
# apt-get download needs the package lists: fetch them once if it finds nothing.
if ! (cd "$tmp" && apt-get download darknet >"$tmp/log" 2>&1); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  (cd "$tmp" && apt-get download darknet >"$tmp/log" 2>&1) || { cat "$tmp/log" >&2; exit 1; }
fi
mkdir -p "$tmp/root"
dpkg-deb --fsys-tarfile "$tmp"/darknet_*.deb | tar -x -C "$tmp/root" "${wanted[@]/#/./}"
for path in "${wanted[@]}"; do
  mkdir -p "$(dirname "$photos/$path")"
  mv -f "$tmp/root/$path" "$photos/$path"
done
