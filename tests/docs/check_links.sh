#!/usr/bin/env bash
# Every relative link and picture in the README and in docs/ names a file
# or folder of the repository; a moved or renamed document fails here.
# Usage: check_links.sh SOURCE_DIR
set -euo pipefail
cd "$1"
broken=0
checked=0
for doc in README.md docs/*.md; do
    [ -f "$doc" ] || continue
    dir=$(dirname "$doc")
    # Markdown links and pictures: ](target) or ](target "title").
    while IFS= read -r target; do
        target=${target%% *}
        case "$target" in
            http://* | https://* | mailto:* | '#'*) continue ;;
        esac
        path=${target%%#*}
        checked=$((checked + 1))
        if [ ! -e "$dir/$path" ]; then
            echo "$doc: broken link: $target"
            broken=$((broken + 1))
        fi
    done < <(grep -o '\](\([^)]*\))' "$doc" | sed 's/^](\(.*\))$/\1/')
done
echo "$checked links checked, $broken broken"
[ "$checked" -gt 0 ] && [ "$broken" -eq 0 ]
