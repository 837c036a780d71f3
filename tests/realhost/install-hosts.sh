#!/usr/bin/env bash
# Installs the Debian packages of the real hosts the plug-in is tried in.
# Idempotent; quiet when everything is in place. Exit 0: installed; exit 77:
# the packages can not be installed here (no root, no archive), so callers skip.
set -uo pipefail

PACKAGES=(ardour jalv jackd2 jack-capture libsndfile1)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if sudo -n true 2>/dev/null; then sudo="sudo -n"; else
        echo "install-hosts: not root and no sudo; can not install ${missing[*]}" >&2; exit 77
    fi
fi

# jackd2 asks about real-time priority; the dummy driver needs none.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $sudo debconf-set-selections 2>/dev/null || true
export DEBIAN_FRONTEND=noninteractive
apt_install() { $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; }

echo "install-hosts: installing ${missing[*]}" >&2
if ! apt_install; then
    $sudo apt-get update -qq >/dev/null 2>&1
    apt_install || { echo "install-hosts: apt-get could not install ${missing[*]}" >&2; exit 77; }
fi
