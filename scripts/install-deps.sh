#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Kelvora needs.
# Asks dpkg first and touches apt only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkgconf git
  # GUI toolkit and X11
  tcl8.6-dev tk8.6-dev libx11-dev libxext-dev libxcomposite-dev
  # image core
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libopencv-calib3d-dev libopencv-objdetect-dev libopencv-dnn-dev
  # the cut-out model's forward pass
  libdnnl-dev
  libgif-dev libpng-dev libjpeg62-turbo-dev libtiff-dev libwebp-dev
  libimagequant-dev zlib1g-dev libdeflate-dev
  # text, fonts and unicode
  libfreetype-dev libharfbuzz-dev libfontconfig-dev libutf8proc-dev libpcre2-dev
  fonts-noto-cjk fonts-symbola fonts-liberation2 fonts-dejavu-core
  # colour emoji, drawn by the themed layer into pictures (never handed to Tk)
  fonts-noto-color-emoji
  # network, data and digests
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libqrencode-dev
  # reading QR codes back (the scan pre-check)
  libzxing-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # OpenCV's thread pool, whose limit the benchmarks' every-CPU rows raise
  libtbb-dev
  xvfb xauth x11-utils x11-apps xdg-utils
  # a second QR reader for the round-trip tests (zbarimg)
  zbar-tools
  # benchmarks only: the GIF encoders our own are measured against (never used by the application)
  ffmpeg gifsicle
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
