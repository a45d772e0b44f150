#!/usr/bin/env bash
# Keeps the dependency order of the source tree (docs/architecture.md, "The map"):
#
#   base < platform < store < storage < library < scan < archives < catalogue (the files
#   directly in src/reelwright) < app
#
# A file may include headers of its own layer and of the layers below it, never above; no
# unit inside a subsystem folder includes a header of the composed catalogue (the files
# directly in src/reelwright); every folder under src/reelwright is a known subsystem.
#
#   layout_check.sh [SOURCE_ROOT]   checks SOURCE_ROOT/src (default: this checkout)
#   layout_check.sh --self-test     runs the check on small trees with known faults
set -uo pipefail

LAYERS=(base platform store storage library scan archives catalogue app)

# Includes that go against the order and are known. Each entry is "file -> header"; add
# none without a reason here and a note in docs/architecture.md.
ALLOWED=()

rank_of() {
  local i
  for i in "${!LAYERS[@]}"; do
    [[ ${LAYERS[$i]} == "$1" ]] && { echo "$i"; return; }
  done
  echo -1
}

# The layer of a path below src/: app/..., platform/..., reelwright/<subsystem>/...,
# reelwright/<file> (the composed catalogue); "?" for an unknown subsystem folder.
layer_of() {
  local path=$1 rest
  case $path in
    app/*) echo app ;;
    platform/*) echo platform ;;
    reelwright/*/*)
      rest=${path#reelwright/}
      rest=${rest%%/*}
      [[ $(rank_of "$rest") -ge 0 && $rest != catalogue && $rest != app && $rest != platform ]] &&
        echo "$rest" || echo "?"
      ;;
    reelwright/*) echo catalogue ;;
    *) echo "" ;;
  esac
}

allowed() {
  local pair="$1 -> $2" entry
  for entry in "${ALLOWED[@]}"; do [[ $entry == "$pair" ]] && return 0; done
  return 1
}

# Prints one line per fault under $1/src and returns 1 when there is any.
check() {
  local src=$1/src faults=0 file rel layer inc target
  while IFS= read -r file; do
    rel=${file#"$src"/}
    layer=$(layer_of "$rel")
    if [[ $layer == "?" ]]; then
      echo "$rel: folder is not a known subsystem (${LAYERS[*]})"
      faults=1
      continue
    fi
    while IFS= read -r inc; do
      target=$(layer_of "$inc")
      [[ -z $target ]] && continue  # not one of ours
      allowed "$rel" "$inc" && continue
      if [[ $target == catalogue && $rel == reelwright/*/* ]]; then
        echo "$rel: a feature unit includes the composed catalogue header $inc"
        faults=1
      elif [[ $target == "?" || $(rank_of "$target") -gt $(rank_of "$layer") ]]; then
        echo "$rel: $layer includes $inc of a higher layer ($target)"
        faults=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$src/app" "$src/platform" "$src/reelwright" -type f \( -name '*.hpp' -o -name '*.cpp' \) 2>/dev/null | sort)
  return $faults
}

self_test() {
  local root result=0 name file include expect output
  # name | file below src | its include | expected verdict
  local cases=(
    "clean|reelwright/scan/a.cpp|reelwright/store/b.hpp|pass"
    "same layer|reelwright/store/a.cpp|reelwright/store/b.hpp|pass"
    "composition above all|reelwright/state.cpp|reelwright/scan/b.hpp|pass"
    "app above the catalogue|app/routes.cpp|reelwright/catalog.hpp|pass"
    "upward|reelwright/store/a.cpp|reelwright/scan/b.hpp|fail"
    "upward to the composition|reelwright/storage/a.hpp|reelwright/catalog.hpp|fail"
    "platform to a subsystem|platform/a.cpp|reelwright/store/b.hpp|fail"
    "unknown subsystem folder|reelwright/misc/a.cpp|reelwright/base/b.hpp|fail"
    "include of an unknown folder|reelwright/scan/a.cpp|reelwright/misc/b.hpp|fail"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r name file include expect <<<"$entry"
    root=$(mktemp -d)
    mkdir -p "$root/src/$(dirname "$file")"
    printf '#include <string>\n  #include "%s"  // why\n' "$include" >"$root/src/$file"
    if output=$(check "$root"); then verdict=pass; else verdict=fail; fi
    rm -rf "$root"
    if [[ $verdict != "$expect" ]]; then
      echo "self-test '$name': expected $expect, got $verdict ${output}"
      result=1
    fi
  done
  [[ $result == 0 ]] && echo "layout check self-test: ${#cases[@]} cases as expected"
  return $result
}

if [[ ${1:-} == --self-test ]]; then
  self_test
  exit $?
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
if check "$root"; then
  echo "layout: every include follows ${LAYERS[*]}"
else
  echo "layout: the includes above go against the order (docs/architecture.md, \"The map\")"
  exit 1
fi
