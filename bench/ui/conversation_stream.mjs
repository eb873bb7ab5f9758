#!/usr/bin/env node
// The conversation in Chromium and in WebKitGTK's MiniBrowser (the engine of our own window),
// against the fake bridge:
//   - frames and blocks with nothing streaming, against which the streaming figures are read (the
//     frame clock and the machine's load set a floor under them);
//   - the same lines delivered while nothing runs (the page drops them): the frames their delivery
//     alone leaves;
//   - a 20,000-token answer streamed at 200 chunks a second (5 tokens a chunk): the p95 of the
//     frame times and the longest main-thread block while it streams;
//   - its final render (Markdown with code and a diagram): the time the handling of the run's end
//     blocks, the longest block until the diagram is drawn, and the time until then; apart, the
//     longest block until the answer's text is in (its Markdown rendered) and after, to the diagram;
//   - a library of about 4 MB written as before records had keys of their own: the save that moves
//     them (once);
//   - a save of the open conversation into that library: the first save (which reads the library)
//     and the next ones.
//   node bench/ui/conversation_stream.mjs [build folder] [runs]
// Goals: frame p95 under 16 ms and no block over 50 ms while streaming; a save under 50 ms.
import { printRow, runPageBenchmark } from '../support/page-bench.mjs';


// Runs in the page once start-up is done; answers the figures of one run.
const MEASURE = `async () => {
  const key = libraryWorkspaceKey + ':conversations';
  const emit = (m) => window.__fakeBridge.emit('sidecar_message', JSON.stringify(m));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test) => { while (!test()) await sleep(2); };
  // The longest main-thread block: the widest gap in a chain of zero-delay timers (which the engine
  // spaces at least 4 ms apart, so the chain itself takes little of the thread and leaves the frames
  // to the page), and where the engine reports long tasks (Chromium), the longest one.
  // Blocks are also kept as [start, length] from 16 ms on, to be told apart by when they began.
  const probe = () => {
    let last = performance.now();
    let worst = 0;
    let over50 = 0;
    let running = true;
    const long = [];
    const tick = () => {
      const now = performance.now();
      const gap = now - last;
      worst = Math.max(worst, gap);
      if (gap > 50) over50 += 1;
      if (gap >= 16) long.push([last, gap]);
      last = now;
      if (running) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    let longest = null;
    let observer = null;
    if (window.PerformanceObserver && (PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
      longest = 0;
      observer = new PerformanceObserver((list) => { for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration); });
      observer.observe({ type: 'longtask' });
    }
    return () => {
      running = false;
      if (observer) {
        for (const entry of observer.takeRecords()) longest = Math.max(longest, entry.duration);
        observer.disconnect();
      }
      return { worst, over50, longest, long };
    };
  };
  const frames = () => {
    const times = [];
    let last = 0;
    let running = true;
    const tick = (t) => {
      if (last) times.push(t - last);
      last = t;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return () => { running = false; return times.slice(); };
  };

  // A library of about 4 MB in this vault: 16 conversations of 250,000 characters.
  const big = Array.from({ length: 16 }, (_, i) => ({ id: 'bench-' + i, title: 'Bench ' + i, createdAt: i, updatedAt: i,
    entries: [{ role: 'user', text: 'question ' + i }, { role: 'assistant', text: ('Line of an old answer ' + i + '. ').repeat(9000).slice(0, 249000) }] }));
  // Written as libraries were before each record had a key of its own; the first save moves them.
  for (const name of Object.keys(localStorage)) if (name.startsWith(key + ':')) localStorage.removeItem(name);
  localStorage.setItem(key, JSON.stringify({ activeId: '', conversations: big }));
  HalvoConversationLibrary.forget();
  const moveStart = performance.now();
  HalvoConversationLibrary.save(localStorage, key, HalvoConversationLibrary.load(localStorage, key, 'bench-15'));
  const move = performance.now() - moveStart;
  HalvoConversationLibrary.forget();
  // Chromium hands every write of a value back to the page, which takes the main thread a while
  // after writes of megabytes: the stream starts once the thread has been free for a second.
  for (let calm = performance.now(), last = calm; performance.now() - calm < 1000;) {
    await sleep(10);
    const now = performance.now();
    if (now - last > 30) calm = now;
    last = now;
  }

  // The same figures with nothing streaming: what the engine gives on this machine at this load.
  const stopIdleFrames = frames();
  const stopIdleProbe = probe();
  await sleep(3000);
  const idleTimes = stopIdleFrames().sort((a, b) => a - b);
  const idleBlocks = stopIdleProbe();

  const words = ['notes', 'garden', 'tomato', 'the', 'plan', 'for', 'spring', 'and', 'summer', '**soil**', '\`code\`', 'water'];
  const chunks = [];
  for (let i = 0; i < 4000; i++) {
    let chunk = '';
    for (let j = 0; j < 5; j++) chunk += words[(i * 5 + j) % words.length] + ' ';
    if (i % 200 === 199) chunk += '\\n\\n## Part ' + (i / 200 + 1) + '\\n\\n';
    if (i === 3000) chunk += '\\n\\n\`\`\`js\\nconst harvest = (plants) => plants.filter((p) => p.ripe);\\n\`\`\`\\n\\n';
    chunks.push(chunk);
  }
  chunks.push('\\n\\n\`\`\`mermaid\\ngraph TD\\n  Seed --> Sprout --> Plant --> Harvest\\n\`\`\`\\n');
  // The chunks at their pace, for the run id given: answers the frame times (sorted), the blocks and the seconds.
  const deliver = async (runId) => {
    const stopFrames = frames();
    const stopProbe = probe();
    const started = performance.now();
    for (let i = 0; i < chunks.length; i++) {
      const due = started + i * 5;
      const wait = due - performance.now();
      if (wait > 0) await sleep(wait);
      emit({ type: 'agent_message', runId, data: { type: 'text', text: chunks[i] } });
    }
    await sleep(50);
    const seconds = (performance.now() - started) / 1000;
    return { times: stopFrames().sort((a, b) => a - b), blocks: stopProbe(), seconds };
  };

  // The same lines delivered while nothing runs, which the page drops: what their delivery alone
  // costs the frames, so what is left of the streaming figure is the drawing of the answer.
  const dropped = await deliver('bench-no-such-run');
  const droppedP95 = dropped.times[Math.floor(dropped.times.length * 0.95)];

  sendMessage('Write a long answer?');
  await until(() => activeRunId);
  const runId = activeRunId;
  const { times: frameTimes, blocks, seconds: streamSeconds } = await deliver(runId);
  const p95 = frameTimes[Math.floor(frameTimes.length * 0.95)];

  // The handling of the run's end goes on past the call (promise callbacks, the rest of the
  // answer between frames, the diagram): the probe sees all of it.
  const stopFinalProbe = probe();
  const finalizeStart = performance.now();
  emit({ type: 'done', runId });
  const finalizeBlock = performance.now() - finalizeStart;
  // This run's answer, the last: a reloaded page can show the previous run's (same run id), diagram and all.
  const answer = () => Array.from(document.querySelectorAll('#messages .message.assistant .bubble')).pop();
  // The answer's text is in once its pieces are; the diagram is drawn after that.
  let textIn = 0;
  await until(() => {
    if (!textIn && answer() && !answer().classList.contains('is-streaming') && !markdownPiecesPending(answer())) textIn = performance.now();
    return textIn && answer().querySelector('pre.mermaid svg');
  });
  const diagramDrawn = performance.now() - finalizeStart;
  // The task that put the diagram in and the frame after it count too: the probe sees a block only
  // at its next tick, which comes after them.
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const finalBlocks = stopFinalProbe();
  // A block that began before the text was in held the text's rendering (the last piece's layout included).
  const textBlocks = finalBlocks.long.filter(([start]) => start < textIn).map(([, gap]) => gap);
  const diagramBlocks = finalBlocks.long.filter(([start]) => start >= textIn).map(([, gap]) => gap);
  const characters = answer().getAttribute('data-markdown').length;

  const saves = [];
  HalvoConversationLibrary.forget();
  // Each save has something new to write: the composer's draft, as the 400 ms draft save has.
  for (let i = 0; i < 4; i++) {
    document.getElementById('input').value = 'next question, draft ' + i;
    const t = performance.now();
    persistLibraryConversation(false);
    saves.push(performance.now() - t);
  }
  const libraryChars = Object.keys(localStorage).filter((name) => name === key || name.startsWith(key + ':')).reduce((sum, name) => sum + localStorage.getItem(name).length, 0);
  return { idleP95: idleTimes[Math.floor(idleTimes.length * 0.95)], idleWorstBlock: idleBlocks.worst, droppedP95,
    p95, frames: frameTimes.length, worstBlock: blocks.worst, longestTask: blocks.longest, blocksOver50: blocks.over50, streamSeconds,
    finalizeBlock, finalWorstBlock: finalBlocks.worst, finalLongestTask: finalBlocks.longest, finalBlocksOver50: finalBlocks.over50,
    textWorstBlock: Math.max(0, ...textBlocks), textIn: textIn - finalizeStart, diagramWorstBlock: Math.max(0, ...diagramBlocks),
    diagramDrawn, characters, move, firstSave: saves[0], laterSave: Math.max(...saves.slice(1)), libraryChars };
}`;

function report(engine, results) {
  const line = (name, key, unit = 'ms', goal = '') => printRow(engine, name, results.map((r) => r[key]), { nameWidth: 46, unit, goal });
  line('frame time p95, nothing streaming', 'idleP95');
  line('longest main-thread block, nothing streaming', 'idleWorstBlock');
  line('frame time p95, same lines dropped', 'droppedP95');
  line('frame time p95 while streaming', 'p95', 'ms', '< 16 ms');
  line('longest main-thread block while streaming', 'worstBlock', 'ms', '< 50 ms');
  if (results.every((r) => r.longestTask != null)) line('longest task while streaming (engine report)', 'longestTask', 'ms', '< 50 ms');
  line('blocks over 50 ms while streaming', 'blocksOver50', '  ');
  line('streaming took (4,001 chunks at 5 ms)', 'streamSeconds', 's ');
  line('final render, finalisation block', 'finalizeBlock');
  line('final render, longest block until the diagram', 'finalWorstBlock', 'ms', '< 50 ms');
  if (results.every((r) => r.finalLongestTask != null)) line('final render, longest task (engine report)', 'finalLongestTask', 'ms', '< 50 ms');
  line('final render, blocks over 50 ms', 'finalBlocksOver50', '  ');
  line('final render, longest block until the text is in', 'textWorstBlock', 'ms', '< 50 ms');
  line('final render, until the text is in', 'textIn');
  line('final render, longest block after, to the diagram', 'diagramWorstBlock', 'ms', '< 50 ms');
  line('final render, until the diagram is drawn', 'diagramDrawn');
  line('moving a library stored inline (once)', 'move');
  line('save, first (reads the library)', 'firstSave', 'ms', '< 50 ms');
  line('save, later ones (worst)', 'laterSave', 'ms', '< 50 ms');
  console.log(`${engine.padEnd(9)} answer ${results[0].characters} characters; library ${results[0].libraryChars} characters`);
}

await runPageBenchmark({
  defaultRuns: 2,
  fake: { config: { ui: { activeProvider: 'acp' } } },
  ready: "libraryWorkspaceKey && document.getElementById('library-provider').value === 'acp'",
  measure: MEASURE,
  report,
});
