#!/usr/bin/env bash
# The API reference's configuration catches what it is there to catch: the real headers pass,
# and a copy of them with one fault planted fails, naming it. Each case runs doxygen with the
# build's own Doxyfile on a copy of include/ and docs/, with only the output folder moved.
#
#   reference_test.sh DOXYGEN DOXYFILE SOURCE_DIR
# Exits 77 (skipped) when the build has no doxygen.
set -uo pipefail
doxygen=$1 doxyfile=$2 source=$3
if [ -z "$doxygen" ] || [ ! -x "$doxygen" ] || [ ! -f "$doxyfile" ]; then
  echo "reference_test: SKIPPED: doxygen is missing, so the build has no docs target" \
    "(Debian: apt-get install doxygen, or scripts/install-deps.sh; then configure again)"
  exit 77
fi
# Each run starts in its own copy of the tree.
doxyfile=$(realpath "$doxyfile")
source=$(realpath "$source")
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-reference.XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
fail() {
  echo "FAILED: $case: $*"
  failed=$((failed + 1))
}

# reference CASE: a fresh copy of the headers in $tree, for the case to change.
fresh_tree() {
  tree="$work/$1"
  mkdir -p "$tree"
  cp -a "$source/include" "$source/docs" "$tree/"
}
# Runs doxygen on $tree; its status in $status, its warnings in $out.
run_doxygen() {
  out=$(cd "$tree" && { cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $tree/out"; } | "$doxygen" - 2>&1)
  status=$?
}

case="the real headers"
fresh_tree real
run_doxygen
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  fail "doxygen exited $status: $out"
elif [ ! -f "$tree/out/html/classpipewire_1_1core.html" ] || [ ! -f "$tree/out/html/index.html" ]; then
  fail "no page for pipewire::core or no index page in $(ls "$tree/out/html" | head -20)"
elif ls "$tree/out/html" | grep -q detail || grep -rqs 'bind_through\|make_pending' "$tree/out/html"; then
  fail "the pages show pipewire::detail: $(ls "$tree/out/html" | grep detail) $(grep -rls 'bind_through\|make_pending' "$tree/out/html")"
else
  passed=$((passed + 1))
fi

# Each fault: a name, the header it goes into, the text appended (or the sed script run on
# it), and what doxygen's complaint must name.
plant() {
  case=$1
  local header=$2 change=$3 named=$4
  fresh_tree "$(echo "$case" | tr -c 'a-z0-9\n' '-')"
  case $change in
  s/*) sed -i "$change" "$tree/include/tolvane/$header" ;;
  *) printf '%s\n' "$change" >>"$tree/include/tolvane/$header" ;;
  esac
  cmp -s "$tree/include/tolvane/$header" "$source/include/tolvane/$header" && {
    fail "the plant changed nothing in $header"
    return
  }
  run_doxygen
  if [ "$status" -eq 0 ]; then
    fail "doxygen passed: $out"
  elif ! grep -q "$named" <<<"$out"; then
    fail "doxygen failed without naming $named: $out"
  else
    passed=$((passed + 1))
  fi
}
plant "an undocumented function in namespace pipewire" core.hpp \
  $'namespace pipewire\n{\n    void planted_undocumented();\n}' planted_undocumented
plant "an undocumented public member" param_info.hpp \
  's/^\(\s*\)std::uint32_t flags{};.*$/&\n\1int planted_member{};/' planted_member
plant "an undocumented class in namespace pipewire::spa" spa/dict.hpp \
  $'namespace pipewire::spa\n{\n    struct planted_class\n    {\n        int planted_size() const;\n    };\n}' planted_class
plant "a reference to nothing" core.hpp \
  $'namespace pipewire\n{\n    /// Does what @ref planted_missing_name says.\n    void planted_documented();\n}' \
  planted_missing_name

# What the reference leaves out on purpose stays out without a word.
case="an undocumented function in pipewire::detail"
fresh_tree detail
printf '%s\n' 'namespace pipewire::detail' '{' '    void planted_detail();' '}' >>"$tree/include/tolvane/core.hpp"
run_doxygen
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  fail "doxygen exited $status: $out"
else
  passed=$((passed + 1))
fi

echo "reference_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
