// Diagrams in rendered Markdown: mermaid, loaded by the main page the first time a rendered element
// holds a diagram block. Publishes HalvoMermaid. The library is configured again before every run
// so that diagrams follow the current theme.
import mermaid from 'mermaid';

const CODE_SELECTORS = ['pre > code.language-mermaid', 'pre > code.lang-mermaid', 'pre > code.mermaid'];
const ALL_SELECTORS = [...CODE_SELECTORS, 'pre.mermaid', 'div.mermaid'].join(', ');

function token(name: string, fallback: string): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value || fallback;
}

// Anything that is not six hexadecimal digits counts as dark.
function isDark(colour: string): boolean {
  const digits = colour.replace(/^#/, '');
  if (!/^[0-9a-fA-F]{6}$/.test(digits)) return true;
  const r = parseInt(digits.slice(0, 2), 16);
  const g = parseInt(digits.slice(2, 4), 16);
  const b = parseInt(digits.slice(4, 6), 16);
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 < 0.5;
}

function normalise(root: ParentNode): void {
  for (const code of Array.from(root.querySelectorAll<HTMLElement>(CODE_SELECTORS.join(', ')))) {
    const pre = code.parentElement;
    if (!pre) continue;
    const replacement = document.createElement('pre');
    replacement.className = 'mermaid';
    replacement.textContent = code.textContent || '';
    pre.replaceWith(replacement);
  }
}

function configure(): void {
  const bg = token('--bg', '#0f0f0f');
  const surface = token('--surface', '#1a1a1a');
  const border = token('--border', '#2a2a2a');
  const text = token('--text', '#e8e8e8');
  const muted = token('--text-muted', '#777777');
  const accent = token('--accent', '#7c6ef7');
  mermaid.initialize({
    startOnLoad: false,
    theme: 'base',
    securityLevel: 'strict',
    themeVariables: {
      darkMode: isDark(bg),
      background: 'transparent',
      primaryColor: surface,
      primaryBorderColor: border,
      primaryTextColor: text,
      lineColor: muted,
      textColor: text,
      mainBkg: surface,
      secondBkg: bg,
      tertiaryColor: bg,
      tertiaryBorderColor: border,
      clusterBkg: surface,
      clusterBorder: border,
      edgeLabelBackground: bg,
      fontFamily: 'var(--font)',
      accentColor: accent,
    },
    flowchart: { useMaxWidth: true, htmlLabels: true },
    sequence: { useMaxWidth: true },
  });
}

async function renderInto(root: ParentNode): Promise<void> {
  if (!root.querySelector(ALL_SELECTORS)) return;
  normalise(root);
  const nodes = Array.from(root.querySelectorAll<HTMLElement>('pre.mermaid, div.mermaid')).filter(
    (node) => !node.hasAttribute('data-processed'),
  );
  if (nodes.length === 0) return;
  configure();
  try {
    await mermaid.run({ nodes });
  } catch (error) {
    console.warn('mermaid render failed', error);
    for (const node of nodes) node.setAttribute('data-mermaid-error', 'true');
  }
}

(globalThis as unknown as { HalvoMermaid: unknown }).HalvoMermaid = Object.freeze({ renderInto, isDark });
