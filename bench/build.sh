# shellcheck shell=bash
# Sourced by the benchmark scripts, with $top set, for the one way they build what they run:
#   build_missing NAME PROGRAM TARGET [PROGRAM TARGET]...
# builds the CMake target of each PROGRAM that is not there yet, all in one go, in $BUILD
# (default <top>/build) configured by the gcc preset, which has the benchmark programs on.
BUILD=${BUILD:-$top/build}

build_missing() {
  local name=$1 targets=() dir
  shift
  while (($# >= 2)); do
    [ -x "$1" ] || targets+=("$2")
    shift 2
  done
  ((${#targets[@]} > 0)) || return 0
  echo "$name: building ${targets[*]} in $BUILD" >&2
  dir=$(realpath -m "$BUILD")
  # The preset's own folder builds by the preset; another one is configured by it all the same.
  (
    cd "$top" || exit 1
    cmake --preset gcc -B "$dir" >/dev/null
    if [ "$dir" = "$top/build" ]; then
      cmake --build --preset gcc -j6 --target "${targets[@]}" >/dev/null
    else
      cmake --build "$dir" -j6 --target "${targets[@]}" >/dev/null
    fi
  )
}
