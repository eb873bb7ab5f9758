// Phrases the thinking indicator cycles through while a run works, grouped by the run's phase.
// Compiled into "thinking-messages.js", which publishes HalvoThinkingMessages.

export type ThinkingPhase = 'retrieval' | 'context' | 'reasoning' | 'generation' | 'general';

export const THINKING_MESSAGES: Readonly<Record<ThinkingPhase, readonly string[]>> = Object.freeze({
  retrieval: ['Searching', 'Scanning', 'Locating', 'Cross-referencing', 'Querying', 'Pulling context',
    'Sifting through notes', 'Digging in', 'Indexing', 'Fetching'],
  context: ['Loading context', 'Recalling', 'Surfacing relevant notes', 'Gathering context', 'Mapping connections',
    'Orienting', 'Building context window', 'Tracing references'],
  reasoning: ['Analyzing', 'Inferring', 'Synthesizing', 'Weighing options', 'Reasoning through this',
    'Connecting the dots', 'Evaluating', 'Working through it', 'Resolving', 'Piecing together'],
  generation: ['Drafting', 'Composing', 'Formulating', 'Structuring', 'Writing', 'Putting it together',
    'Shaping a response', 'Almost there'],
  general: ['Processing', 'Working on it', 'Thinking it through', 'Digging deeper', 'Still with it', 'One moment',
    'Hang tight'],
});

export const THINKING_PHASE_SEQUENCE: readonly ThinkingPhase[] = Object.freeze(['retrieval', 'context', 'reasoning', 'generation']);

function phrasesOf(phase: string): readonly string[] {
  return (THINKING_MESSAGES as Record<string, readonly string[]>)[phase] || [];
}

function pick<T>(items: readonly T[]): T {
  return items[Math.floor(Math.random() * items.length)];
}

// Every phrase of a phase once, in random order, then the next phase; after the last, the first.
export function createThinkingIterator(sequence: readonly string[] = THINKING_PHASE_SEQUENCE): () => string {
  let index = 0;
  const used = new Map<string, Set<string>>();
  const next = (): string => {
    for (let attempts = 0; attempts <= sequence.length + 1; attempts++) {
      const phase = sequence[index] ?? 'general';
      const seen = used.get(phase) ?? new Set<string>();
      used.set(phase, seen);
      const pool = phrasesOf(phase).filter((phrase) => !seen.has(phrase));
      if (pool.length > 0) {
        const phrase = pick(pool);
        seen.add(phrase);
        return phrase;
      }
      seen.clear();
      index = sequence.length > 0 ? (index + 1) % sequence.length : 0;
    }
    return pick(THINKING_MESSAGES.general);
  };
  return next;
}

// A phase outside the lists has no phrases of its own: it gets a general one.
export function getThinkingMessage(phase: string = 'general'): string {
  const phrases = phrasesOf(phase);
  return pick(phrases.length > 0 ? phrases : THINKING_MESSAGES.general);
}

(globalThis as unknown as { HalvoThinkingMessages: unknown }).HalvoThinkingMessages = Object.freeze({
  THINKING_MESSAGES,
  THINKING_PHASE_SEQUENCE,
  createThinkingIterator,
  getThinkingMessage,
});
