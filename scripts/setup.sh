#!/usr/bin/env bash
# Installs everything korvane needs to build, test and run on Debian 12.
# Idempotent: packages already present are not touched, so a second run is quick.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build
  cmake ninja-build g++ pkg-config make
  libvulkan-dev libshaderc-dev glslang-dev glslang-tools spirv-tools
  nlohmann-json3-dev libstb-dev libglm-dev libspdlog-dev libfmt-dev
  libfreetype-dev libglu1-mesa-dev libglfw3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run and test
  mesa-vulkan-drivers vulkan-validationlayers ffmpeg curl xvfb xauth xdotool
)
# The machine image brings Node.js with its own npm; Debian's npm is only a fallback.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
# `--bench` (passed by `make bench` only): the tools benchmarks compare against.
# `--fuzz` (passed by `make fuzz` and .ci/run only): clang 16 with its libFuzzer and sanitizer
# runtimes, and llvm 16 for the symbolizer that names the frames of a crash report. Debian's
# default clang 14 cannot build the code (libstdc++ 12's <expected> wants C++20 concepts support
# that clang 14 does not announce); the regular build never needs clang.
for arg in "$@"; do
  case "$arg" in
    --bench) packages+=(openscad) ;;
    --fuzz) packages+=(clang-16 libclang-rt-16-dev llvm-16) ;;
    *) echo "setup: unknown option $arg" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Khronos glTF validator checks every GLB we write; tests run it through
# tests/support/validate_glb.mjs from tools/node. The package is a library without a program,
# so its package.json tells whether it is there.
validator="$here/tools/node/node_modules/gltf-validator/package.json"
if [ ! -f "$validator" ]; then
  echo "setup: installing gltf-validator into tools/node"
  mkdir -p "$here/tools/node"
  if ! npm install --prefix "$here/tools/node" --no-audit --no-fund --loglevel=error gltf-validator; then
    echo "setup: warning: could not install gltf-validator; GLB validation tests will fail" >&2
  fi
fi

# The embedded fonts (scripts/fonts.txt): each package fetched with `npm pack`, the pinned files
# taken out of it and checked against their SHA-256 before they go into third_party/fonts/.
# Nothing is fetched when every file is already there with the right sum.
fonts_list="$here/scripts/fonts.txt"
fonts_dir="$here/third_party/fonts"
sum_of() { sha256sum "$1" | cut -d' ' -f1; }
declare -A font_packages=()
while read -r name pkg file sum; do
  [[ -z "${name:-}" || "$name" == \#* ]] && continue
  dest="$fonts_dir/$name/$(basename "$file")"
  if [ ! -f "$dest" ] || [ "$(sum_of "$dest")" != "$sum" ]; then font_packages[$pkg]=1; fi
done <"$fonts_list"

if [ ${#font_packages[@]} -gt 0 ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for pkg in "${!font_packages[@]}"; do
    echo "setup: fetching fonts from $pkg (npm pack)"
    slot="$work/$(echo "$pkg" | tr '/@' '__')"
    mkdir -p "$slot"
    if ! (cd "$slot" && npm pack --silent --loglevel=error "$pkg" >/dev/null); then
      echo "setup: error: could not fetch $pkg with npm pack; the build needs its fonts" >&2
      exit 1
    fi
  done
  while read -r name pkg file sum; do
    [[ -z "${name:-}" || "$name" == \#* ]] && continue
    [ -n "${font_packages[$pkg]:-}" ] || continue
    slot="$work/$(echo "$pkg" | tr '/@' '__')"
    tarball=$(ls "$slot"/*.tgz)
    tar -xzf "$tarball" -C "$slot" "package/$file"
    got=$(sum_of "$slot/package/$file")
    if [ "$got" != "$sum" ]; then
      echo "setup: error: $file from $pkg has SHA-256 $got, expected $sum; not installed" >&2
      exit 1
    fi
    mkdir -p "$fonts_dir/$name"
    dest="$fonts_dir/$name/$(basename "$file")"
    cp "$slot/package/$file" "$dest.part"
    mv -f "$dest.part" "$dest"
  done <"$fonts_list"
  echo "setup: fonts installed in third_party/fonts"
fi
