#!/usr/bin/env bash
# Installs every Debian 12 package Selvane needs to build, test and run.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5svg5-dev qt5-image-formats-plugins
  libpq-dev libspdlog-dev libfmt-dev libsimpleini-dev libqcustomplot-dev libpng-dev
  libgtest-dev
  postgresql-15 postgresql-common postgresql-client-15 postgresql-15-partman pgbouncer
  fonts-dejavu-core fonts-wqy-microhei xvfb xauth x11-apps imagemagick libx11-dev libxtst6 xdotool
  locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# One test run uses a German locale (decimal comma) to prove that number texts ignore it.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
    sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
  grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen
fi

# The dark theme's style sheet comes from Debian's python3-qdarkstyle. Installing that
# package would pull in a whole Python Qt stack, so only its .deb is downloaded and the
# style sheet, its resource file, its images and its licence notice are unpacked into a
# cache that CMake compiles into the trend graph's resources.
qds_cache=${SELVANE_DEPS_CACHE:-/var/cache/selvane}
qds_dir=$qds_cache/qdarkstyle
if [ ! -f "$qds_dir/dark/darkstyle.qss" ] || [ ! -f "$qds_dir/copyright" ]; then
  mkdir -p "$qds_cache/debs"
  if ! ls "$qds_cache"/debs/python3-qdarkstyle_*.deb >/dev/null 2>&1; then
    # apt's unprivileged download user must be able to write the target folder.
    chmod 0777 "$qds_cache/debs" 2>/dev/null || true
    (cd "$qds_cache/debs" && apt-get download python3-qdarkstyle) ||
      { apt-get update -q && (cd "$qds_cache/debs" && apt-get download python3-qdarkstyle); }
  fi
  deb=$(ls "$qds_cache"/debs/python3-qdarkstyle_*.deb | head -n 1)
  unpack=$(mktemp -d)
  pkg=./usr/lib/python3/dist-packages/qdarkstyle
  dpkg-deb --fsys-tarfile "$deb" |
    tar -x -C "$unpack" --wildcards "$pkg/dark/darkstyle.qss" "$pkg/dark/darkstyle.qrc" "$pkg/dark/rc/*" \
      ./usr/share/doc/python3-qdarkstyle/copyright
  rm -rf "$qds_dir.new"
  mkdir -p "$qds_dir.new"
  cp -r "$unpack/$pkg/dark" "$qds_dir.new/dark"
  cp "$unpack/usr/share/doc/python3-qdarkstyle/copyright" "$qds_dir.new/copyright"
  basename "$deb" >"$qds_dir.new/SOURCE"
  rm -rf "$unpack" "$qds_dir"
  mv "$qds_dir.new" "$qds_dir"
  echo "unpacked the dark style sheet into $qds_dir"
fi
