// The code-editor page: a JavaScript editor driven by the application through eight global
// functions, reporting back through the web channel's "bridge" object.
import { EditorSelection, EditorState, Compartment, StateEffect, StateField, RangeSet } from "@codemirror/state";
import {
    EditorView, Decoration, keymap, lineNumbers, GutterMarker, gutter, highlightActiveLineGutter, highlightSpecialChars,
    drawSelection, dropCursor, rectangularSelection, crosshairCursor, highlightActiveLine,
} from "@codemirror/view";
import {
    indentUnit, indentOnInput, syntaxHighlighting, defaultHighlightStyle, bracketMatching, foldGutter, foldKeymap,
} from "@codemirror/language";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { searchKeymap, highlightSelectionMatches } from "@codemirror/search";
import { autocompletion, completionKeymap, closeBrackets, closeBracketsKeymap } from "@codemirror/autocomplete";
import { javascript } from "@codemirror/lang-javascript";
import { linter, lintGutter, lintKeymap } from "@codemirror/lint";

// Themes by name: "light-0" is the editor's own look, "dark-0" One Dark. Each is built when first
// asked for: building them all took a noticeable part of the page's start. The theme package
// exports only its index, which builds every theme it has, so its theme modules are named by path.
const themeBuilders = {
    "light-0": () => [],
    "light-1": () => require("../node_modules/thememirror/dist/themes/ayu-light.js").ayuLight,
    "light-2": () => require("../node_modules/thememirror/dist/themes/clouds.js").clouds,
    "light-3": () => require("../node_modules/thememirror/dist/themes/solarized-light.js").solarizedLight,
    "light-4": () => require("../node_modules/thememirror/dist/themes/tomorrow.js").tomorrow,
    "dark-0": () => require("../node_modules/@codemirror/theme-one-dark/dist/index.js").oneDark,
    "dark-1": () => require("../node_modules/thememirror/dist/themes/dracula.js").dracula,
    "dark-2": () => require("../node_modules/thememirror/dist/themes/cobalt.js").cobalt,
    "dark-3": () => require("../node_modules/thememirror/dist/themes/amy.js").amy,
    "dark-4": () => require("../node_modules/thememirror/dist/themes/cool-glow.js").coolGlow,
};
const themes = new Map();
function themeNamed(name) {
    if (!Object.hasOwn(themeBuilders, name)) return undefined;
    if (!themes.has(name)) themes.set(name, themeBuilders[name]());
    return themes.get(name);
}

// Error marks: a set of zero-based line numbers, drawn as a line background and a gutter sign.
const setErrorLine = StateEffect.define();
const clearErrorLines = StateEffect.define();
const errorLines = StateField.define({
    create: () => [],
    update(lines, tr) {
        if (tr.docChanged && lines.length) {
            // Follow the marked lines through the edit; lines that vanished lose their mark.
            lines = lines
                .map((line) => {
                    if (line >= tr.startState.doc.lines) return -1;
                    const pos = tr.startState.doc.line(line + 1).from;
                    const mapped = tr.changes.mapPos(pos, 1, 2 /* MapMode.TrackDel */);
                    return mapped === null ? -1 : tr.state.doc.lineAt(mapped).number - 1;
                })
                .filter((line) => line >= 0);
        }
        for (const effect of tr.effects) {
            if (effect.is(clearErrorLines)) lines = [];
            else if (effect.is(setErrorLine) && !lines.includes(effect.value)) lines = [...lines, effect.value].sort((a, b) => a - b);
        }
        return lines;
    },
});
const errorLineDecoration = Decoration.line({ class: "cm-errorLine" });
class ErrorMarker extends GutterMarker {
    toDOM() {
        const mark = document.createElement("span");
        mark.className = "cm-errorMark";
        mark.textContent = "\u25cf";
        return mark;
    }
}
const errorMarker = new ErrorMarker();
const errorDecorations = EditorView.decorations.compute([errorLines], (state) =>
    Decoration.set(state.field(errorLines).map((line) => errorLineDecoration.range(state.doc.line(line + 1).from))));
const errorGutter = gutter({
    class: "cm-errorGutter",
    markers: (view) =>
        RangeSet.of(view.state.field(errorLines).map((line) => errorMarker.range(view.state.doc.line(line + 1).from))),
});

// JSHint, compiled from the page's inert copy on first use. The copy follows the editor's script in
// the page and may not have been parsed yet when lint is switched on at once.
let jshintLoader = null;
function loadJshint() {
    if (!jshintLoader) {
        const parsed = document.readyState === "loading"
            ? new Promise((resolve) => document.addEventListener("DOMContentLoaded", resolve, { once: true }))
            : Promise.resolve();
        jshintLoader = parsed.then(() => {
            const source = document.getElementById("jshint-source").textContent;
            return new Function(source + "\nreturn velnorJshint.JSHINT;")();
        });
    }
    return jshintLoader;
}

// Lint through JSHint, for modern JavaScript as the scripting agent runs it.
async function jshintDiagnostics(view) {
    const JSHINT = await loadJshint();
    const text = view.state.doc.toString();
    JSHINT(text, { esversion: 11, undef: false, unused: false, asi: true, laxbreak: true, loopfunc: true });
    const diagnostics = [];
    for (const error of JSHINT.errors) {
        if (!error || !error.line) continue;
        const lineNumber = Math.min(Math.max(error.line, 1), view.state.doc.lines);
        const line = view.state.doc.line(lineNumber);
        const from = Math.min(line.from + Math.max((error.character || 1) - 1, 0), line.to);
        diagnostics.push({
            from,
            to: from < line.to ? from + 1 : from,
            severity: error.code && error.code[0] === "E" ? "error" : "warning",
            message: error.reason,
        });
    }
    return diagnostics;
}

const lineNumberOption = new Compartment();
const wrapOption = new Compartment();
const lintOption = new Compartment();
const fontSizeOption = new Compartment();
const themeOption = new Compartment();
const tabOption = new Compartment();
const readOnlyOption = new Compartment();

// Read-only: no typing, and no caret in the text.
function readOnlyExtensions(on) {
    return on ? [EditorState.readOnly.of(true), EditorView.editable.of(false)] : [];
}

function fontSizeTheme(points) {
    return EditorView.theme({ "&": { fontSize: points + "pt" }, ".cm-content, .cm-gutters": { fontSize: points + "pt" } });
}

function insertSpaces(view) {
    if (view.state.readOnly) return false;
    const unit = view.state.facet(indentUnit);
    view.dispatch(
        view.state.changeByRange((range) => ({
            changes: { from: range.from, to: range.to, insert: unit },
            range: EditorSelection.cursor(range.from + unit.length),
        })),
        { scrollIntoView: true, userEvent: "input" },
    );
    return true;
}

let bridge = null;
let settingContent = false;

function post(name, body) {
    if (bridge) bridge.postMessage(name, body);
}

const view = new EditorView({
    parent: document.getElementById("editor"),
    state: EditorState.create({
        doc: "",
        extensions: [
            // The usual editing set, with line numbers switchable.
            lineNumberOption.of(lineNumbers()),
            highlightActiveLineGutter(),
            highlightSpecialChars(),
            history(),
            foldGutter(),
            drawSelection(),
            dropCursor(),
            EditorState.allowMultipleSelections.of(true),
            indentOnInput(),
            syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
            bracketMatching(),
            closeBrackets(),
            autocompletion(),
            rectangularSelection(),
            crosshairCursor(),
            highlightActiveLine(),
            highlightSelectionMatches(),
            keymap.of([
                ...closeBracketsKeymap, ...defaultKeymap, ...searchKeymap, ...historyKeymap, ...foldKeymap,
                ...completionKeymap, ...lintKeymap,
            ]),
            javascript(),
            indentUnit.of("    "),
            errorLines,
            errorDecorations,
            errorGutter,
            wrapOption.of([]),
            lintOption.of([]),
            fontSizeOption.of(fontSizeTheme(8)),
            themeOption.of([]),
            tabOption.of([]),
            // Read-only until the application says otherwise: its calls wait until the channel is
            // up, and what was typed before would reach it in no report.
            readOnlyOption.of(readOnlyExtensions(true)),
            EditorView.theme({
                "&": { height: "100%" },
                ".cm-scroller": { overflow: "auto" },
                ".cm-errorLine": { backgroundColor: "rgba(255, 64, 64, 0.25)" },
                ".cm-errorMark": { color: "#e03030" },
            }),
            EditorView.updateListener.of((update) => {
                if (update.docChanged && !settingContent) post("codeMirrorTextContentDidChange", update.state.doc.toString());
            }),
        ],
    }),
});

// The page's interface. Every function returns nothing the caller relies on.
// The value of each hex digit by its character code; anything else counts as 0.
const hexDigits = new Uint8Array(128);
for (let i = 0; i < 16; i++) {
    hexDigits["0123456789abcdef".charCodeAt(i)] = i;
    hexDigits["0123456789ABCDEF".charCodeAt(i)] = i;
}
const utf8 = new TextDecoder("utf-8");

window.SetContent = function (hex) {
    const bytes = new Uint8Array(hex.length >> 1);
    for (let i = 0, j = 0; i < bytes.length; i++, j += 2)
        bytes[i] = (hexDigits[hex.charCodeAt(j) & 127] << 4) | hexDigits[hex.charCodeAt(j + 1) & 127];
    const text = utf8.decode(bytes);
    settingContent = true;
    try {
        view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, effects: clearErrorLines.of(null) });
    } finally {
        settingContent = false;
    }
    // Reported even when the text did not change: the owner's button logic waits for it.
    post("codeMirrorTextContentDidChange", view.state.doc.toString());
};

window.SetOptions = function (numbers, wrap, lint) {
    view.dispatch({
        effects: [
            lineNumberOption.reconfigure(numbers ? lineNumbers() : []),
            wrapOption.reconfigure(wrap ? EditorView.lineWrapping : []),
            lintOption.reconfigure(lint ? [linter(jshintDiagnostics, { delay: 500 }), lintGutter()] : []),
        ],
    });
};

window.SetFontSize = function (points) {
    view.dispatch({ effects: fontSizeOption.reconfigure(fontSizeTheme(points)) });
};

window.SetTheme = function (name) {
    const theme = themeNamed(name);
    if (theme === undefined) return;
    currentTheme = name;
    document.documentElement.className = name.startsWith("dark-") ? "dark" : "light";
    view.dispatch({ effects: themeOption.reconfigure(theme) });
};

window.SetTabInsertSpaces = function (on) {
    view.dispatch({ effects: tabOption.reconfigure(on ? keymap.of([{ key: "Tab", run: insertSpaces }]) : []) });
};

window.SetReadOnly = function (on) {
    view.dispatch({ effects: readOnlyOption.reconfigure(readOnlyExtensions(on)) });
    // Writable, the editor takes the caret: a click into it that came while it was still read-only
    // (clicks and calls reach the page by different ways) left none, and the keys typed next would
    // go nowhere. While the keyboard is elsewhere in the application this changes nothing.
    if (!on && !view.hasFocus) view.focus();
};

window.ShowError = function (line) {
    if (!Number.isInteger(line) || line < 0 || line >= view.state.doc.lines) return;
    view.dispatch({ effects: setErrorLine.of(line) });
};

window.ClearError = function () {
    view.dispatch({ effects: clearErrorLines.of(null) });
};

// The page's state, for whoever drives it: the zero-based lines marked as erroneous, the theme
// last applied, whether Tab inserts spaces, whether the document is read-only, and its text.
let currentTheme = "";
window.ErrorLines = () => view.state.field(errorLines).slice();
window.CurrentTheme = () => currentTheme;
window.TabInsertsSpaces = () => { const tab = tabOption.get(view.state); return !(Array.isArray(tab) && tab.length === 0); };
window.IsReadOnly = () => view.state.readOnly;
window.DocumentText = () => view.state.doc.toString();

// Ready once both the editor and the channel exist.
window.codeEditorChannel.then((channel) => {
    bridge = channel.objects.bridge;
    window.codeEditorBridge = bridge;
    post("codeMirrorDidReady", "");
});
