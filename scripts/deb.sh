#!/usr/bin/env bash
# Builds the Debian packages in a build folder of their own (default
# build-deb/): configured for the prefix /usr, without the tests, with
# Debian's hardening flags (dpkg-buildflags), in the packages' layout
# (VL_DEB_LAYOUT).  Ends by naming the packages built and the driver
# packages that were not, with the reason.
#   scripts/deb.sh [<build folder>]
# JOBS sets the number of compile jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian's flags for a package build, every hardening feature on.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DVL_BUILD_TESTS=OFF -DVL_DEB_LAYOUT=ON \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
cmake --build "$build" -j"$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)

# CPack gives every package with a shared object under /usr/lib maintainer
# scripts that run ldconfig.  The drivers in /usr/lib/velmor are modules the
# tool loads by their path, not libraries the dynamic linker looks up, so
# the packages are rebuilt without those scripts.
for deb in "$build"/*.deb; do
  tree=$(mktemp -d "$build/repack.XXXXXX")
  chmod 755 "$tree"
  dpkg-deb -R "$deb" "$tree"
  rm -f "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm"
  dpkg-deb --root-owner-group -Zxz -b "$tree" "$deb" >/dev/null
  rm -rf "$tree"
done

echo
echo "Debian packages in $build/:"
for deb in "$build"/*.deb; do echo "  $(basename "$deb")"; done
missing=0
for entry in "pgsql libpq-dev" "mysql libmariadb-dev" "odbc unixodbc-dev"; do
  set -- $entry
  if ! ls "$build"/vldbmgr-"$1"_*.deb >/dev/null 2>&1; then
    [ $missing -eq 0 ] && echo "Driver packages not built:"
    missing=1
    if dpkg-query -W -f='${Status}' "$2" 2>/dev/null | grep -q 'install ok installed'; then
      echo "  vldbmgr-$1: its driver was not built although $2 is installed (see the CMake output above)"
    else
      echo "  vldbmgr-$1: $2 (the client library's development package) is not installed; 'make setup-deb' installs it"
    fi
  fi
done
exit 0
