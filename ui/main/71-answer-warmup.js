// What a finished answer's render uses for the first time in a page is made ready while the answer
// streams, once its text shows code: the monospace face, and the highlighter with the grammar of
// each fence. Left to the render, the face came after the first piece was laid out in a fallback
// face (all its code then laid out again), and the highlighter's script and a grammar's first use
// fell in the frames that lay pieces out. Nothing warmed here goes into the page.

// An opening code fence at a line's start (up to three spaces in) and the first word of its info
// string; a backtick fence's info string holds no backtick.
const CODE_FENCE_RE = /^ {0,3}(?:`{3,}(?=[^`\n]*$)|~{3,})[ \t]*([^\s`]*)/gm;
// Diagrams are drawn, not highlighted.
const UNHIGHLIGHTED_LANGUAGE_RE = /^mermaid$/i;

// The languages named by the fences on the lines that `text` completes past its first `before`
// characters (the line those began in included): each line is looked at once, when its end comes.
function codeFenceLanguages(text, before) {
  if (text.indexOf('\n', before) < 0) return [];
  const end = text.lastIndexOf('\n') + 1;
  const from = before > 0 ? text.lastIndexOf('\n', before - 1) + 1 : 0;
  const languages = [];
  for (const match of text.slice(from, end).matchAll(CODE_FENCE_RE)) {
    if (match[1] && !UNHIGHLIGHTED_LANGUAGE_RE.test(match[1])) languages.push(match[1]);
  }
  return languages;
}

let answerFaceWarmed = false;
const answerLanguagesWarmed = new Set();
// Each warming step waits for the one before and takes a task of its own.
let answerWarming = Promise.resolve();

function warmAnswerStep(step) {
  answerWarming = answerWarming.then(nextTask).then(step).catch((error) => console.warn('answer warming failed:', error));
}

function warmAnswerFace() {
  answerFaceWarmed = true;
  const family = getComputedStyle(document.documentElement).getPropertyValue('--mono').trim();
  if (family && document.fonts) document.fonts.load(`1em ${family}`).catch(() => {});
}

function warmCodeLanguage(language) {
  answerLanguagesWarmed.add(language);
  warmAnswerStep(async () => {
    if (!highlightReady()) {
      if (!highlightRuntimePromise) highlightRuntimePromise = loadRuntimeScript('highlight.bundle.js', highlightReady);
      if (!(await highlightRuntimePromise)) return;
      await nextTask();
    }
    // A block off the page is highlighted at once, which builds the grammar.
    const block = document.createElement('pre');
    const code = document.createElement('code');
    code.className = `language-${language}`;
    code.textContent = 'x';
    block.appendChild(code);
    window.HalvoSyntaxHighlight.highlightInto(block);
  });
}

// `text` is the answer so far, of which the first `before` characters were looked at before.
function warmAnswerRendering(text, before) {
  const languages = codeFenceLanguages(text, before);
  if (!answerFaceWarmed && (languages.length || text.includes('`', before))) warmAnswerFace();
  for (const language of languages) if (!answerLanguagesWarmed.has(language)) warmCodeLanguage(language);
}
