#!/bin/bash
# What quorvel-check says of each file, at the file's own revision and at
# revisions 1 and 2, text and JSON, into one digest line per file and run:
# two builds' digests, compared with diff, tell whether a change of the
# checker changed any finding.
#
#   bench/check_same.sh build/tools/quorvel-check FILE... > before.txt
#   (change, rebuild)
#   bench/check_same.sh build/tools/quorvel-check FILE... > after.txt
#   diff before.txt after.txt
set -u
check=$1
shift
for f in "$@"; do
  for rev in "" --revision=1 --revision=2; do
    for json in "" --json; do
      out=$("$check" $rev $json "$f" 2>&1; echo "exit $?")
      echo "$f ${rev:-own} ${json:-text} $(printf '%s' "$out" | sha256sum | cut -c1-16) $(printf '%s\n' "$out" | wc -l)"
    done
  done
done
