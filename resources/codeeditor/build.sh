#!/usr/bin/env bash
# Builds the code-editor page: bundles src/editor.js with esbuild and inlines the script and its
# style sheet into src/index.html, giving the one file dist/index.html that the application
# compiles in. dist/SOURCES.sha256 records the hash of what it was built from.
#   build.sh          install the locked packages when missing, then build
#   build.sh --check  build into a scratch folder and compare with the committed files byte for byte
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

check=0
if [[ "${1:-}" == "--check" ]]; then check=1; fi

if [[ ! -x node_modules/.bin/esbuild ]]; then
    npm ci --ignore-scripts --no-audit --no-fund
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

node_modules/.bin/esbuild src/editor.js --bundle --minify --format=iife --target=chrome100 \
    --legal-comments=none --log-level=warning --outfile="$out/editor.js"
# JSHint on its own, as a script that leaves "velnorJshint" behind: the page keeps it as inert text and
# evaluates it only once lint is first switched on.
echo 'export { JSHINT } from "jshint/dist/jshint.js";' |
    node_modules/.bin/esbuild --bundle --minify --format=iife --global-name=velnorJshint --target=chrome100 \
        --legal-comments=none --log-level=warning --sourcefile=jshint-entry.js --outfile="$out/jshint.js"

# The page: the template with the style sheet and the script put in place of their markers.
node - "$out" <<'JS'
const fs = require("fs");
const out = process.argv[2];
const template = fs.readFileSync("src/index.html", "utf8");
// Neither script may end its element early.
const inline = (name) => fs.readFileSync(out + "/" + name, "utf8").replace(/<\/script/gi, "<\\/script");
const script = inline("editor.js");
const jshint = inline("jshint.js");
const style = fs.existsSync(out + "/editor.css") ? fs.readFileSync(out + "/editor.css", "utf8") : "";
for (const marker of ["/*STYLE*/", "/*SCRIPT*/", "/*JSHINT*/"]) {
    if (template.split(marker).length !== 2) throw new Error("template marker " + marker + " missing or repeated");
}
if (/<!--/.test(jshint)) throw new Error("JSHint's text holds a comment opener the HTML parser would act on");
const page = template.split("/*STYLE*/").join(style).split("/*SCRIPT*/").join(script).split("/*JSHINT*/").join(jshint);
fs.writeFileSync(out + "/index.html", page);
JS

# The hash of every source and the lock file, one line per file, sorted by path.
sources() {
    { find src -type f; echo package.json; echo package-lock.json; echo build.sh; } | LC_ALL=C sort | xargs sha256sum
}
sources >"$out/SOURCES.sha256"

if ((check)); then
    status=0
    for file in index.html SOURCES.sha256; do
        if ! cmp -s "$out/$file" "dist/$file"; then
            echo "dist/$file differs from a fresh build" >&2
            status=1
        fi
    done
    exit $status
fi
mkdir -p dist
cp "$out/index.html" "$out/SOURCES.sha256" dist/
echo "dist/index.html: $(wc -c <dist/index.html) bytes"
