#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# where they are missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-wayland
  libgtest-dev libgmock-dev libbenchmark-dev
  libcanberra-dev libacl1-dev zlib1g-dev libxapian-dev acl sound-theme-freedesktop hicolor-icon-theme
  fonts-ipafont-gothic
  librsvg2-bin
  xvfb xauth openbox x11-utils xdotool imagemagick
  faketime passwd
  clang libclang-rt-14-dev
  dpkg-dev file lintian desktop-file-utils systemd
  # The sound test: a user sound server with a null sink, its recorder,
  # the measure, and the package's route from libcanberra to the server.
  dbus pulseaudio-utils sox libcanberra-pulse
  # The shared-tree test: a GlusterFS volume on loopback, mounted twice.
  glusterfs-server glusterfs-client
  # The attack on the close's writes: a small ext4 volume, loop-mounted.
  e2fsprogs mount
  # getfattr, which reads back the writer each copy in Saved records.
  attr
  # The composer's test of Japanese typed through an input method: fcitx5,
  # Mozc and fcitx5's module for Qt 6.
  fcitx5 fcitx5-mozc fcitx5-frontend-qt6
  # The composer's test of the session's end plays the session manager.
  libsm-dev
)
# A desktop that runs PipeWire's PulseAudio server keeps it (the sound test
# then uses PipeWire); everywhere else PulseAudio is the server.
if dpkg-query -W -f='${Status}' pipewire-pulse 2>/dev/null | grep -q 'install ok installed'; then
  packages+=(pipewire wireplumber)
else
  packages+=(pulseaudio)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
