#!/usr/bin/env bash
# The listing of suites that ctest runs, from canned gtest listings: every
# kind of suite gtest lists becomes a test, and a program that fails to list
# or lists nothing fails the build instead of its tests going missing.
# Usage: gtest_suites_test.sh CMAKE SCRIPT
set -uo pipefail
cmake=$1 script=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

# list NAME STATUS: writes a stand-in test program printing $work/NAME.listing.
list() {
  printf '#!/bin/sh\ncat %q\nexit %s\n' "$work/$1.listing" "$2" >"$work/$1"
  chmod +x "$work/$1"
  "$cmake" -D EXECUTABLE="$work/$1" -D OUTPUT="$work/$1.cmake" -D TIMEOUT=600 -P "$script" \
    >"$work/$1.log" 2>&1
}

cat >"$work/kinds.listing" <<'LISTING'
Running main() from ./googletest/src/gtest_main.cc
Plain.
  First
  Second
Cases/Parameterised.
  Decodes/tiny_png
  Decodes/wide_bmp  # GetParam() = 0x1234
Typed/0.  # TypeParam = unsigned char
  Widens
LISTING
if ! list kinds 0; then
  echo "FAIL: a good listing was refused:"; cat "$work/kinds.log"; failed=1
else
  got=$(grep -o '^add_test(\[==\[[^]]*\]==\] \[==\[[^]]*\]==\] \[==\[[^]]*\]==\])' "$work/kinds.cmake" |
        sed "s|$work/||")
  want='add_test([==[Plain]==] [==[kinds]==] [==[--gtest_filter=Plain.*]==])
add_test([==[Cases/Parameterised]==] [==[kinds]==] [==[--gtest_filter=Cases/Parameterised.*]==])
add_test([==[Typed/0]==] [==[kinds]==] [==[--gtest_filter=Typed/0.*]==])'
  if [ "$got" != "$want" ]; then
    printf 'FAIL: suites listed as\n%s\ninstead of\n%s\n' "$got" "$want"; failed=1
  fi
fi

printf 'Running main() from gtest_main.cc\n' >"$work/empty.listing"
printf 'Plain.\n  First\n' >"$work/crashed.listing"
for refused in "empty 0" "crashed 134"; do
  # shellcheck disable=SC2086
  if list $refused; then echo "FAIL: listing '$refused' was taken"; failed=1; fi
done

[ "$failed" = 0 ] && echo "every listing handled"
exit "$failed"
