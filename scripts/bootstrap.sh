#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to the point where the project builds:
# the -dev packages JUCE and the tests need, and JUCE 8.0.8 from a local copy
# of its release archive, checked against its hash and unpacked into a cache
# outside the clone. Idempotent and quiet when everything is already in place.
# Prints the JUCE source folder on its last line of stdout: the archive's,
# or without an archive the cache an earlier run unpacked and stamped with
# the release's hash; an empty line when neither is at hand (CMake then
# fetches the 8.0.8 tag upstream); with neither and no network it says what
# to do and exits 1.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

JUCE_VERSION="8.0.8"
JUCE_SHA256="acefacddf96180fc1881cf73292121b3ce102b4dc4533b8eada287f453263fbf"
JUCE_GIT="https://github.com/juce-framework/JUCE.git" # as cmake/KestruneJuce.cmake fetches it
CACHE="${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune-monitor}"
JUCE_DIR="$CACHE/juce-$JUCE_VERSION"
# The archive's one documented place is the cache folder (or
# KESTRUNE_JUCE_ARCHIVE); a copy in ../shared/juce beside the clone, as the
# development machine keeps it, is taken when the cache folder has none.
JUCE_ARCHIVE="${KESTRUNE_JUCE_ARCHIVE:-$CACHE/JUCE-$JUCE_VERSION.tar.xz}"
SHARED_ARCHIVE="$here/../../shared/juce/JUCE-$JUCE_VERSION.tar.xz"
if [ -z "${KESTRUNE_JUCE_ARCHIVE:-}" ] && [ ! -f "$JUCE_ARCHIVE" ] && [ -f "$SHARED_ARCHIVE" ]; then
  JUCE_ARCHIVE="$(cd "$(dirname "$SHARED_ARCHIVE")" && pwd)/JUCE-$JUCE_VERSION.tar.xz"
fi

# Messages fit 80 columns: words wrap, and a path stands whole on a line of
# its own (log_path), so that it can be copied.
log() {
  local words word line="bootstrap:"
  read -ra words <<< "$*"
  for word in "${words[@]}"; do
    if [ $((${#line} + 1 + ${#word})) -gt 80 ]; then
      echo "$line" >&2
      line="  $word"
    else
      line="$line $word"
    fi
  done
  echo "$line" >&2
}
log_path() { echo "    $*" >&2; }

PACKAGES=(g++ cmake ninja-build pkgconf xz-utils ccache git
  zlib1g-dev libpng-dev libjpeg-dev libfreetype-dev libfontconfig-dev
  libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libxrender-dev libxcomposite-dev libflac-dev libvorbis-dev libogg-dev libasound2-dev
  libgtest-dev libbenchmark-dev libsndfile1-dev libsamplerate0-dev fonts-wqy-microhei fontconfig clang libclang-rt-14-dev clang-format-14 python3
  xvfb openbox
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

# The stamp holds the hash of the archive the cache was unpacked from, so a
# cache of another content is never mistaken for the release.
cache_is_stamped() {
  [ "$(cat "$JUCE_DIR/.kestrune-sha256" 2>/dev/null)" = "$JUCE_SHA256" ]
}

# Unpacks the archive once, checked against the release's hash.
unpack_juce() {
  cache_is_stamped && return 0
  echo "$JUCE_SHA256  $JUCE_ARCHIVE" | sha256sum -c --quiet - >/dev/null 2>&1 || {
    log "this archive is not JUCE $JUCE_VERSION (its sha256 is not the release's):"
    log_path "$JUCE_ARCHIVE"
    exit 1; }
  log "unpacking JUCE $JUCE_VERSION into"
  log_path "$JUCE_DIR"
  local tmp="$CACHE/juce.tmp"; rm -rf "$tmp" "$JUCE_DIR"; mkdir -p "$tmp"
  tar -xf "$JUCE_ARCHIVE" -C "$tmp" --strip-components=1
  echo "$JUCE_SHA256" > "$tmp/.kestrune-sha256"
  mv "$tmp" "$JUCE_DIR"
}

install_packages
mkdir -p "$CACHE"
if [ -f "$JUCE_ARCHIVE" ]; then
  unpack_juce
  echo "$JUCE_DIR"
elif cache_is_stamped; then
  # Checked when it was unpacked: the network and the archive are not needed again.
  echo "$JUCE_DIR"
else
  # CMake's fetch would try three clones and fail without naming the remedy:
  # without the archive and without the network, say it here, first.
  if ! timeout 60 git ls-remote --exit-code "$JUCE_GIT" "refs/tags/$JUCE_VERSION" >/dev/null 2>&1; then
    log "JUCE $JUCE_VERSION is not at hand: no archive at"
    log_path "$JUCE_ARCHIVE"
    log "no JUCE $JUCE_VERSION unpacked and stamped in"
    log_path "$JUCE_DIR"
    log "and it cannot be fetched (no network?) from"
    log_path "$JUCE_GIT"
    log "Put the release archive JUCE-$JUCE_VERSION.tar.xz in the cache folder,"
    log_path "$CACHE/"
    log "or set KESTRUNE_JUCE_ARCHIVE=/path/to/JUCE-$JUCE_VERSION.tar.xz,"
    log "or connect to the network; then run this again."
    echo ""
    exit 1
  fi
  log "no JUCE archive at"
  log_path "$JUCE_ARCHIVE"
  log "and none unpacked: CMake fetches JUCE $JUCE_VERSION upstream"
  echo ""
fi
