#!/usr/bin/env bash
# Checks the include lines of the tree against two rules, and names every line that breaks one, and
# the README's folder table against the tree:
#   - project headers are included by their path from the source root ("bus/Device.h"), so that
#     no header is found by the order of the include folders;
#   - layers point one way: a folder includes headers of its own layer and of the layers below
#     it, never of one above (the order is in the README, "Layers").
#   - the README's layout table lists the tree's folders, and only those;
#   - only tests/ include velnor_testing.h (the agents' clock moved on by a test);
#   - the agents and the panels spell the agents' property names ("AGENT_…", "FILTER_…") only through
#     contract/, never as a quoted literal of their own (comments may quote them).
# Tests and benchmarks may include anything. Run from anywhere; exits 1 on a broken rule.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# What each layer may include besides itself, from the bottom up.
# contract/ (the agents' property names) lies under every floor and includes none.
declare -A below=(
    [contract]=""
    [libvelnor]="contract"
    [libvelnorcat]="libvelnor contract"
    [platform]="libvelnor contract"
    [image]="platform libvelnor contract"
    [bus]="image platform libvelnor contract"
    [ui]="bus image platform libvelnor contract"
    [imageview]="ui bus image platform libvelnor contract"
    [panels]="imageview ui bus image platform libvelnor libvelnorcat contract"
    [app]="panels imageview ui bus image platform libvelnor libvelnorcat contract"
    [modules/common]="libvelnor contract"
    [modules/drivers]="modules/common image libvelnor libvelnorcat contract"
    # The agents' framework, their image analysis and their device roles, then the agents.
    [modules/agents/common]="modules/common libvelnor contract"
    [modules/agents/analysis]="image libvelnor contract"
    [modules/agents/roles]="modules/agents/common modules/agents/analysis modules/common image libvelnor contract"
    [modules/agents]="modules/agents/roles modules/agents/analysis modules/agents/common modules/common image libvelnor libvelnorcat contract"
    # Programs beside the modules (modules/<kind>/<name>/tools/) go into bin/, never into a
    # module, so they may use the platform layer (Bonjour) too.
    [modules/tools]="modules/agents modules/agents/roles modules/agents/analysis modules/agents/common modules/drivers modules/common platform image libvelnor libvelnorcat contract"
    [tests]="*"
    [bench]="*"
)

layers=""
for layer in "${!below[@]}"; do layers+="$layer=${below[$layer]};"; done

git ls-files -- '*.h' '*.cpp' '*.c' '*.h.in' | grep -E '^(contract|libvelnor|libvelnorcat|platform|image|bus|ui|imageview|panels|app|modules|tests|bench)/' \
    | xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' /dev/null \
    | awk -v layers="$layers" '
        # The layer a path belongs to: its first folder, or the first two below modules/ (a
        # program in a tools/ folder below modules/ is the layer modules/tools), or the first
        # three for the layers every agent shares (modules/agents/common, roles, analysis).
        function layer_of(path,   parts) {
            if (path ~ /^modules\/.*\/tools\//) return "modules/tools"
            split(path, parts, "/")
            if (parts[1] == "modules" && parts[2] == "agents" && parts[3] ~ /^(common|roles|analysis)$/)
                return parts[1] "/" parts[2] "/" parts[3]
            return parts[1] == "modules" ? parts[1] "/" parts[2] : parts[1]
        }
        BEGIN {
            n = split(layers, entries, ";")
            for (i = 1; i <= n; i++) {
                if (entries[i] == "") continue
                split(entries[i], kv, "=")
                known[kv[1]] = 1
                allowed[kv[1]] = " " kv[2] " "
            }
        }
        {
            split($0, at, ":"); file = at[1]; line = at[2]
            included = $0; sub(/^[^"]*"/, "", included); sub(/".*$/, "", included)
            from = layer_of(file)
            if (included !~ /\//) {
                # Bare names: the libraries public headers, the output of uic and moc.
                if (included ~ /^(velnor\.h|velnor_agent_clock\.h|velnor_testing\.h|velnorcat\.h|ui_.*\.h|moc_.*\.cpp|.*\.moc)$/) next
                printf "%s:%s: include project headers by their folder: \"%s\"\n", file, line, included
                failed = 1; next
            }
            to = layer_of(included)
            if (!(to in known) || to == from || allowed[from] == " * ") next
            if (index(allowed[from], " " to " ") == 0) {
                printf "%s:%s: %s/ must not include \"%s\" (%s/ is not below it)\n", file, line, from, included, to
                failed = 1
            }
        }
        END { exit failed }' || {
    echo "Include check failed: move the code to the right layer or include by folder (README, \"Layers\")." >&2
    exit 1
}

# The agents' clock is moved on only by tests: velnor_testing.h, which declares the function that does it, is
# included by tests/ alone (and by the bus library that defines it), and no other file calls that function.
testing=$(git ls-files -- '*.h' '*.cpp' '*.c' | grep -vE '^(tests/|libvelnor/src/core/AgentClock\.cpp$|libvelnor/include/velnor_testing\.h$)' \
    | xargs grep -nE '#[[:space:]]*include[[:space:]]*[<"]velnor_testing\.h|velnor_testing_[a-z_]+[[:space:]]*\(' /dev/null || true)
if [ -n "$testing" ]; then
    echo "$testing" >&2
    echo "Only tests move the agents' clock: velnor_testing.h and its functions are for tests/ alone." >&2
    exit 1
fi

# The agents' property names are spelled once, in contract/: a quoted "AGENT_…" or "FILTER_…" in the code of
# the agents or the panels is a second spelling. Outside comments only: the pattern reads a line from its start
# over code, whole string and character literals and single slashes, so a name inside a longer literal, after
# "//", or on a line of a block comment does not count.
names=$(git ls-files -- 'modules/agents/*.h' 'modules/agents/*.cpp' 'panels/*.h' 'panels/*.cpp' \
    | xargs grep -nP '^(?![[:space:]]*(/\*|\*))(?:[^"'"'"'/]|"(?:[^"\\]|\\.)*"|'"'"'(?:[^'"'"'\\]|\\.)*'"'"'|/(?!/))*"(AGENT|FILTER)_' /dev/null || true)
if [ -n "$names" ]; then
    echo "$names" >&2
    echo "Property names of the agents are spelled through contract/ (contract/AgentNames.h and the agent's header), not as literals." >&2
    exit 1
fi

# The README's layout table names every folder of the tree at the top, below panels/ and modules/, and
# below modules/agents/, and no folder that is gone.
listed=$(sed -n '/^## Layout/,/^### Layers/p' README.md | grep -oE '^\| `[^`]+/` \|' | sed -E 's/^\| `([^`]+)\/` \|$/\1/' | sort)
present=$(git ls-files | awk -F/ '
    NF > 1 { print $1 }
    NF > 2 && ($1 == "panels" || $1 == "modules") { print $1 "/" $2 }
    NF > 3 && $1 == "modules" && $2 == "agents" { print $1 "/" $2 "/" $3 }' | sort -u)
if [ "$listed" != "$present" ]; then
    echo "README.md, \"Layout\": the table and the tree differ (< only in the table, > only in the tree):" >&2
    diff <(echo "$listed") <(echo "$present") | grep '^[<>]' >&2
    exit 1
fi
