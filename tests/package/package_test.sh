#!/usr/bin/env bash
# The Debian packages as a user gets them: made from the build tree, unpacked
# into a scratch root, and checked there.
#   package_test.sh STEP BUILD_DIR SCRATCH_DIR VERSION
# STEP "make" packs and unpacks; the others check what "make" left.
set -uo pipefail
step=$1 build=$2 scratch=$3 version=$4
here=$(cd "$(dirname "$0")" && pwd)
root=$scratch/root
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_same WHAT EXPECTED ACTUAL: the two texts, line by line.
expect_same() {
  [[ $2 == "$3" ]] || fail "$1:"$'\n'"$(diff <(echo "$2") <(echo "$3"))"
}

long_options() {
  grep -o -- '--[a-z][a-z0-9-]*' | sort -u
}

make_packages() {
  rm -rf "$scratch" && mkdir -p "$scratch/packages" "$root" && mkdir -m 700 "$scratch/runtime"
  cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; return; }
  local package
  for package in dkimcheck dkimcheck-gui; do
    local deb=$scratch/packages/${package}_${version}_amd64.deb
    [[ -f $deb ]] || { fail "no $deb"; continue; }
    dpkg -x "$deb" "$root" || fail "dpkg -x $deb"
  done
  local depends
  depends=$(dpkg-deb -f "$scratch/packages/dkimcheck_${version}_amd64.deb" Depends)
  [[ $depends == *libssl3* && $depends != *libqt6* ]] ||
    fail "dkimcheck depends on: $depends"
  depends=$(dpkg-deb -f "$scratch/packages/dkimcheck-gui_${version}_amd64.deb" Depends)
  [[ $depends == *libqt6widgets6* ]] || fail "dkimcheck-gui depends on: $depends"
}

gui() {
  QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$scratch/runtime "$root/usr/bin/dkimcheck-gui" "$@"
}

# What dkimcheck says of its options: --help, and the usage it prints without
# a command, which adds --help and --version.
cli_help() {
  "$root/usr/bin/dkimcheck" --help
  "$root/usr/bin/dkimcheck" 2>&1
}

check_programs() {
  expect_same "dkimcheck --version" "dkimcheck $version" "$("$root/usr/bin/dkimcheck" --version)"
  expect_same "dkimcheck-gui --version" "dkimcheck $version" "$(gui --version)"
  local line
  line=$(cd "$here" && "$root/usr/bin/dkimcheck" verify unsigned.eml)
  expect_same "verify" "$(printf 'unsigned.eml\tnone\t\tGrüße from the package test')" "$line"
}

check_manual_pages() {
  local program
  for program in dkimcheck dkimcheck-gui; do
    local page=$root/usr/share/man/man1/$program.1.gz rendered warnings
    rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/$program.man.err")
    warnings=$(cat "$scratch/$program.man.err")
    [[ -z $warnings ]] || fail "man -l $program: $warnings"
    local section
    for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES; do
      grep -q "^$section" <<<"$rendered" || fail "$program(1) has no $section"
    done
    local help
    if [[ $program == dkimcheck ]]; then help=$(cli_help); else help=$(gui --help); fi
    expect_same "options of $program --help (<) and $program(1) (>)" \
      "$(long_options <<<"$help")" "$(long_options <<<"$rendered")"
  done
  MANWIDTH=80 man -l "$root/usr/share/man/man1/dkimcheck.1.gz" | grep -q DKIMCHECK_PASSWORD ||
    fail "dkimcheck(1) does not name DKIMCHECK_PASSWORD"
}

# complete PROGRAM WORD...: what the completion offers for the last word.
complete_words() {
  local program=$1
  shift
  (
    # shellcheck disable=SC1090
    source "$root/usr/share/bash-completion/completions/$program"
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$#
    "$(complete -p "$program" | sed -n 's/.*-F \([^ ]*\).*/\1/p')"
    printf '%s\n' "${COMPREPLY[@]}"
  )
}

check_completion() {
  local offered
  offered=$(
    complete_words dkimcheck -
    complete_words dkimcheck check --
    complete_words dkimcheck verify --
  )
  expect_same "options of dkimcheck --help (<) and its completion (>)" \
    "$(cli_help | long_options)" "$(long_options <<<"$offered")"
  expect_same "dkimcheck-gui --help (<) and its completion (>)" \
    "$(gui --help | long_options)" "$(complete_words dkimcheck-gui -- | long_options)"
  expect_same "commands" "$(printf 'check\nverify')" "$(complete_words dkimcheck '' | grep -v -- --)"
  expect_same "--tls" "$(printf 'none\nstls\nimplicit')" "$(complete_words dkimcheck check --tls '')"
  expect_same "--tls=" "implicit" "$(complete_words dkimcheck-gui --tls = im)"
  expect_same "verify's files" "$here/unsigned.eml" \
    "$(complete_words dkimcheck verify --json "$here/unsig")"
  expect_same "--ca-file" "$here/unsigned.eml" \
    "$(complete_words dkimcheck check --ca-file "$here/unsig")"
}

check_desktop() {
  local desktop=$root/usr/share/applications/dkimcheck.desktop
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
  local icon program
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  [[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] || fail "no icon '$icon'"
  program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  [[ -x $root/usr/bin/$program ]] || fail "Exec=$program is not installed"
  local metainfo
  metainfo=$(echo "$root"/usr/share/metainfo/*.metainfo.xml)
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
  grep -q "<launchable type=\"desktop-id\">dkimcheck.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch dkimcheck.desktop"
  grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo's release is not $version"
}

# Errors and warnings fail; the tags lintian only reports for information are
# the known, accepted ones (see README's Install).
check_lintian() {
  lintian --fail-on error,warning "$scratch"/packages/*.deb || fail "lintian"
}

case $step in
  make) make_packages ;;
  programs) check_programs ;;
  manpages) check_manual_pages ;;
  completion) check_completion ;;
  desktop) check_desktop ;;
  lintian) check_lintian ;;
  *) fail "unknown step $step" ;;
esac
((failures == 0))
