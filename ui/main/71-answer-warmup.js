// What a finished answer's render uses for the first time in a page is made ready before it: the
// monospace face while the answer streams, once its text shows code; the highlighter with the
// grammar of each fence the answer opened, right after it ends, while its streamed text still shows
// and before the render starts. Left to the render, the face came after the first piece was laid
// out in a fallback face (all its code then laid out again), and the highlighter's script and a
// grammar's first use fell in the frames that lay pieces out. While the answer streams, the script's
// evaluation (25-60 ms) held a frame. Nothing warmed here goes into the page.

// A code fence at a line's start (up to three spaces in), and what follows it on the line.
const CODE_FENCE_RE = /^ {0,3}(`{3,}|~{3,})([^\n]*)$/;
// Diagrams are drawn, not highlighted.
const UNHIGHLIGHTED_LANGUAGE_RE = /^mermaid$/i;

// The code blocks opened on the lines that `text` completes past its first `before` characters (the
// line those began in included), each line looked at once, when its end comes. `open` is the fence
// of the code block the text before left open, or null. Answers { languages, open }: the first word
// of each block's info string ('' for none), diagrams left out, and the fence still open.
function codeFenceLanguages(text, before, open) {
  const languages = [];
  if (text.indexOf('\n', before) < 0) return { languages, open };
  const from = before > 0 ? text.lastIndexOf('\n', before - 1) + 1 : 0;
  const lines = text.slice(from, text.lastIndexOf('\n')).split('\n');
  for (const line of lines) {
    const fence = CODE_FENCE_RE.exec(line);
    if (!fence) continue;
    const [, marks, info] = fence;
    if (open) {
      if (marks[0] === open[0] && marks.length >= open.length && !info.trim()) open = null;
      continue;
    }
    // A backtick fence's info string holds no backtick: such a line is inline code.
    if (marks[0] === '`' && info.includes('`')) continue;
    open = marks;
    const language = info.trim().split(/\s/)[0];
    if (!UNHIGHLIGHTED_LANGUAGE_RE.test(language)) languages.push(language);
  }
  return { languages, open };
}

let answerFaceWarmed = false;
// Languages warmed, '' for the guess a block without one gets (every grammar built).
const answerLanguagesWarmed = new Set();
// Languages the streamed answer opened a block in, warmed once it ends.
let answerLanguagesFound = [];
// The fence of the streamed answer's code block still open, or null.
let answerOpenFence = null;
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

// A block off the page is highlighted at once, which builds its grammar.
function highlightOffPage(language) {
  const block = document.createElement('pre');
  const code = document.createElement('code');
  if (language) code.className = `language-${language}`;
  code.textContent = 'x';
  block.appendChild(code);
  window.HalvoSyntaxHighlight.highlightInto(block);
}

function warmCodeLanguage(language) {
  answerLanguagesWarmed.add(language);
  warmAnswerStep(async () => {
    if (!highlightReady()) {
      if (!(await loadHighlightRuntime())) return;
      await nextTask();
    }
    // A block without a language is guessed at with every grammar, all built in one task (70-100 ms
    // in Chromium): a task each here.
    if (!language) {
      for (const name of window.HalvoSyntaxHighlight.languages || []) {
        highlightOffPage(name);
        await nextTask();
      }
    }
    highlightOffPage(language);
  });
}

// The streamed answer's text since its last line break: the fences are looked for a line at a time,
// in that and the chunks, never in the whole answer, which the stream builds up by joining chunks
// (reading it each chunk copied it whole into a flat string: time and garbage growing with it).
let answerLineStart = '';

// `chunk` is what the answer just got; `fresh`, whether it starts a new answer.
function warmAnswerRendering(chunk, fresh) {
  if (fresh) {
    answerOpenFence = null;
    answerLineStart = '';
    answerLanguagesFound = [];
  }
  if (!answerFaceWarmed && chunk.includes('`')) warmAnswerFace();
  if (!chunk.includes('\n')) {
    answerLineStart += chunk;
    return;
  }
  const text = answerLineStart + chunk;
  const found = codeFenceLanguages(text, answerLineStart.length, answerOpenFence);
  answerLineStart = text.slice(text.lastIndexOf('\n') + 1);
  answerOpenFence = found.open;
  if (!answerFaceWarmed && (found.open || found.languages.length)) warmAnswerFace();
  answerLanguagesFound.push(...found.languages);
}

// Starts the highlighter's warming for the code blocks of the answer that just ended; answers a
// promise that settles once it is done (each step in a task of its own).
function warmAnswerCode() {
  const languages = answerLanguagesFound;
  answerLanguagesFound = [];
  for (const language of languages) if (!answerLanguagesWarmed.has(language)) warmCodeLanguage(language);
  return answerWarming;
}
