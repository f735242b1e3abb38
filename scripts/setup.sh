#!/usr/bin/env bash
# Installs the Debian packages of the named lists that are missing:
#   scripts/setup.sh build    scripts/packages.txt (the build and the SQLite demo)
#   scripts/setup.sh deb      the above and scripts/packages-deb.txt (the
#                             packaging tools, the client libraries'
#                             development packages) for make deb
#   scripts/setup.sh test     the build's, scripts/packages-test.txt,
#                             scripts/packages-deb.txt and
#                             scripts/packages-engines.txt (servers, client
#                             libraries, ODBC) for the tests and benchmarks
# With --check first, installs nothing: names what is missing, and exits 0.
# Needs root (or sudo) only when something is to be installed.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi
case "${1:-build}" in
  build) lists="scripts/packages.txt" ;;
  deb)   lists="scripts/packages.txt scripts/packages-deb.txt" ;;
  test)  lists="scripts/packages.txt scripts/packages-test.txt scripts/packages-deb.txt scripts/packages-engines.txt" ;;
  *) echo "usage: scripts/setup.sh [--check] build|deb|test" >&2; exit 1 ;;
esac

wanted=$(cat $lists | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ $check -eq 1 ]; then
  echo "Note: these Debian packages are missing: ${missing[*]}"
  echo "      'make setup' installs them (nothing is installed without it)."
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then sudo="sudo"; else
    echo "These Debian packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
# Servers installed here must not start on their own: the tests start their own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
# The services a package enables start at the next boot (PostgreSQL and
# MariaDB on their standard ports): every service and socket whose start
# link the installation adds is disabled again, so the machine boots as
# before.  (Timers, such as man-db's, are left as the packages set them.)
start_links() {
  find /etc/systemd/system -path '*.wants/*' \( -name '*.service' -o -name '*.socket' \) -printf '%f\n' 2>/dev/null
  find /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d -name 'S*' -printf '%f\n' 2>/dev/null
  return 0
}
links_before=$(start_links | sort -u)
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
disabled=()
for link in $(comm -13 <(echo "$links_before") <(start_links | sort -u)); do
  case $link in
    S[0-9][0-9]?*)
      # An init script: update-rc.d disables it and the systemd unit of its name.
      name=${link#S??}
      [ -e "/etc/init.d/$name" ] && { $sudo update-rc.d "$name" disable >/dev/null 2>&1 || true; }
      disabled+=("$name") ;;
    *)
      command -v systemctl >/dev/null && { $sudo systemctl --quiet disable "$link" >/dev/null 2>&1 || true; }
      # Without systemd (a minimal root) the links are removed by hand.
      $sudo find /etc/systemd/system -path "*.wants/$link" -delete
      disabled+=("${link%.service}") ;;
  esac
done
if [ ${#disabled[@]} -gt 0 ]; then
  echo "Not started at boot (the installation had enabled them): $(printf '%s\n' "${disabled[@]}" | sort -u | tr '\n' ' ')"
fi
