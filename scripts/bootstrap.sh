#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to the point where the project builds:
# the -dev packages JUCE and the tests need, and JUCE itself from Debian's
# source package (trixie), unpacked and patched into a cache outside the clone.
# Idempotent and quiet when everything is already in place.
# Prints the JUCE source folder on its last line of stdout.
set -euo pipefail

JUCE_DEB_VERSION="8.0.6+ds-2"
JUCE_ORIG="juce_8.0.6+ds.orig.tar.xz"
JUCE_ORIG_SHA256="4126ec8066866a1ccbc9cdd2beac712fd51e55ac7f24d8fdc45077b187a358ef"
CACHE="${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune-monitor}"
JUCE_DIR="$CACHE/juce-8.0.6"

log() { echo "bootstrap: $*" >&2; }

PACKAGES=(g++ cmake ninja-build pkgconf xz-utils patch ccache
  zlib1g-dev libpng-dev libjpeg-dev libfreetype-dev libfontconfig-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libxrender-dev libxcomposite-dev libflac-dev libvorbis-dev libogg-dev libasound2-dev
  libgtest-dev libbenchmark-dev libsndfile1-dev fonts-wqy-microhei fontconfig clang libclang-rt-14-dev
  ${KESTRUNE_EXTRA_PACKAGES:-})

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The first Debian archive URI the machine itself is configured with.
archive_uri() {
  local uri=""
  if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
    uri=$(awk '/^URIs:/ {for (i = 2; i <= NF; i++) if ($i !~ /security/) {print $i; exit}}' /etc/apt/sources.list.d/*.sources | head -1)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list | head -1)
  fi
  [ -n "$uri" ] || { log "no Debian archive found in /etc/apt"; exit 1; }
  echo "$uri"
}

fetch_juce() {
  [ -f "$JUCE_DIR/.kestrune-ready" ] && return 0
  local work="$CACHE/apt"; rm -rf "$work" "$JUCE_DIR"; mkdir -p "$work/lists/partial" "$work/src"
  echo "deb-src $(archive_uri) trixie main" > "$work/sources.list"
  local apt=(apt-get -q -o Dir::Etc::sourcelist="$work/sources.list" -o Dir::Etc::sourceparts=-
             -o Dir::State::Lists="$work/lists" -o APT::Sandbox::User=root)
  log "fetching JUCE $JUCE_DEB_VERSION source from Debian"
  "${apt[@]}" update >/dev/null
  (cd "$work/src" && "${apt[@]}" source --download-only "juce=$JUCE_DEB_VERSION" >/dev/null 2>&1) || {
    log "the archive has no juce $JUCE_DEB_VERSION; it offers:"
    apt-cache "${apt[@]:2}" showsrc juce 2>/dev/null | awk '/^Version:/ {print "  " $2}' >&2
    exit 1; }
  local orig="$work/src/$JUCE_ORIG"
  echo "$JUCE_ORIG_SHA256  $orig" | sha256sum -c --quiet - || { log "checksum mismatch for $JUCE_ORIG"; exit 1; }
  local tmp="$CACHE/juce.tmp"; rm -rf "$tmp"; mkdir -p "$tmp"
  tar -xf "$orig" -C "$tmp" --strip-components=1
  tar -xf "$work/src"/juce_"${JUCE_DEB_VERSION}".debian.tar.* -C "$tmp"
  (cd "$tmp" && while read -r p _; do
     case "$p" in ''|'#'*) continue;; esac
     patch -p1 -s < "debian/patches/$p"
   done < debian/patches/series)
  mv "$tmp" "$JUCE_DIR"; touch "$JUCE_DIR/.kestrune-ready"
  rm -rf "$work"
}

install_packages
mkdir -p "$CACHE"
fetch_juce
echo "$JUCE_DIR"
