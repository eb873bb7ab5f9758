import assert from 'node:assert/strict';
import { test } from 'node:test';
import { evaluate, loadScripts, makeContext } from './support/load-script.mjs';

const h = loadScripts(makeContext(), 'ui/main/70-conversation-model.js', 'ui/main/76-import-model.js');
const fn = (name) => evaluate(h, name);
const plain = (value) => JSON.parse(JSON.stringify(value));

test('the sources section of an answer: wiki links for notes, the page itself left out, no second section', () => {
  const refs = [
    { pageId: 'pg_a', label: 'Soil' },
    { pageId: 'pg_self', label: 'This note' },
    { pageId: null, title: ' A web page ' },
    { pageId: 'pg_b', label: '  ', title: 'Title fallback' },
    { pageId: 'pg_c' },
  ];
  const section = fn('sourceSectionForRefs');
  assert.equal(section(refs, 'pg_self'), '## Sources\n\n- [[Soil]]\n- A web page\n- [[Title fallback]]');
  assert.equal(section([{ pageId: 'pg_self', label: 'x' }], 'pg_self'), '');
  assert.equal(section(null, null), '');

  const body = fn('assistantNoteBody');
  const cases = [
    ['  Answer text \n', refs, 'pg_self', 'Answer text\n\n## Sources\n\n- [[Soil]]\n- A web page\n- [[Title fallback]]'],
    ['Answer\n\n## SOURCES  \n- [[Own]]', refs, null, 'Answer\n\n## SOURCES  \n- [[Own]]'],
    ['Answer\n\n### Sources', [{ pageId: 'p', label: 'L' }], null, 'Answer\n\n### Sources\n\n## Sources\n\n- [[L]]'],
    ['Answer', [], null, 'Answer'],
    ['   ', refs, null, ''],
  ];
  for (const [text, given, exclude, expected] of cases) assert.equal(body(text, given, exclude), expected, JSON.stringify(text));
});

test('image preparation failure messages, first matching row', () => {
  const message = fn('imagePreparationFailureMessage');
  const withCandidate = (fallbackReason, optimizationStatus) => ({ mimeType: 'image/png', resolvedProviderImage: { fallbackReason, optimizationStatus } });
  const cases = [
    [withCandidate('timeout', 'generation_failed'), 'Image optimization failed for this attachment.'],
    [withCandidate('', 'HEIC_DECODE_UNAVAILABLE'), 'HEIC conversion is unavailable on this system.'],
    [withCandidate('missing codec', ''), 'HEIC conversion is unavailable on this system.'],
    [withCandidate('Timeout after 30 s', 'failed'), 'Image preparation timed out.'],
    [withCandidate('', 'optimizer_unavailable'), 'Image optimization is unavailable on this system.'],
    [withCandidate('optimization_disabled', ''), 'Image optimization is unavailable on this system.'],
    [withCandidate('provider_does_not_support_images', ''), 'Image understanding currently needs an Anthropic or OpenRouter image-capable model. Switch providers or remove the image.'],
    [withCandidate('dimensions', ''), 'This image could not be converted into a provider-safe format.'],
    [withCandidate('too_large', ''), 'This image could not be converted into a provider-safe format.'],
    [withCandidate('unsupported mime', ''), 'This image could not be converted into a provider-safe format.'],
    [withCandidate('', ''), 'Halvo could not prepare this image for AI upload.'],
    [{ mimeType: 'image/png' }, 'Halvo could not prepare this image for AI upload.'],
  ];
  for (const [attachment, expected] of cases) assert.equal(message(attachment), expected, JSON.stringify(attachment.resolvedProviderImage));
});

test('which images need preparing, their upload type and their preview path', () => {
  const needs = fn('candidateNeedsResolution');
  const candidate = (extra) => ({ candidateVersion: 1, validatedProvider: 'openrouter-api', mime: 'image/jpeg', relativePath: 'assets/c.jpg', ...extra });
  assert.equal(needs({ mimeType: 'application/pdf' }, 'anthropic-api'), false);
  assert.equal(needs({ mimeType: 'image/png' }, 'anthropic-api'), true);
  assert.equal(needs({ mimeType: 'image/png', resolvedProviderImage: candidate() }, 'openrouter-api'), false);
  assert.equal(needs({ mimeType: 'image/png', resolvedProviderImage: candidate() }, 'anthropic-api'), true, 'prepared again for a new provider');
  assert.equal(needs({ mimeType: 'IMAGE/PNG', resolvedProviderImage: candidate({ candidateVersion: 2 }) }, 'openrouter-api'), true);

  const upload = fn('providerUploadMime');
  assert.equal(upload({ mimeType: 'image/HEIC', optimizedMimeType: 'image/JPEG', resolvedProviderImage: candidate({ mime: 'IMAGE/WEBP' }) }), 'image/webp');
  assert.equal(upload({ mimeType: 'image/HEIC', optimizedMimeType: 'image/JPEG' }), 'image/jpeg');
  assert.equal(upload({ mimeType: 'image/HEIC' }), 'image/heic');

  const preview = fn('attachmentPreviewRelativePath');
  const cases = [
    [{ relativePath: 'assets/o.heic', optimizedRelativePath: 'assets/d.jpg', optimizedMimeType: 'image/jpeg' }, 'assets/d.jpg'],
    [{ relativePath: 'assets/o.heic', optimizedRelativePath: 'assets/d.tiff', optimizedMimeType: 'image/tiff', resolvedProviderImage: candidate() }, 'assets/c.jpg'],
    [{ relativePath: 'assets/o.heic', resolvedProviderImage: candidate({ mime: 'image/heic' }) }, 'assets/o.heic'],
    [{}, ''],
  ];
  for (const [attachment, expected] of cases) assert.equal(preview(attachment), expected);
});

test('image checks per provider, in the order of the rules', async () => {
  const check = fn('imageCheckMessage');
  const ready = (provider, extra = {}) => ({ id: 'a1', mimeType: 'image/png', resolvedProviderImage: { candidateVersion: 1, validatedProvider: provider,
    validForRequestedProvider: true, mime: 'image/png', ...extra } });
  const config = (providers) => ({ providers });
  const asked = [];
  const capabilities = (answer) => async (request) => {
    asked.push(request);
    return answer;
  };
  const both = { supportsImages: true, supportsTools: true };
  const openrouter = (extra) => ({ kind: 'openrouter-api', apiKey: 'sk-or', model: ' vendor/model ', ...extra });
  const cases = [
    ['no images', 'anthropic-api', [{ mimeType: 'application/pdf' }, { mimeType: 'image/png', extractedText: 'words' }], config([]), both, null],
    ['not prepared', 'anthropic-api', [{ mimeType: 'image/png' }], config([]), both, 'Halvo could not prepare this image for AI upload.'],
    ['prepared for another provider', 'anthropic-api', [ready('openrouter-api')], config([{ kind: 'anthropic-api', apiKey: 'k' }]), both,
      'Halvo could not prepare this image for AI upload.'],
    ['not valid for the provider', 'anthropic-api', [ready('anthropic-api', { validForRequestedProvider: false, optimizationStatus: 'heic_decode_unavailable' })],
      config([{ kind: 'anthropic-api', apiKey: 'k' }]), both, 'HEIC conversion is unavailable on this system.'],
    ['another provider', 'openai-api', [ready('openai-api')], config([]), both,
      'Image understanding currently needs an Anthropic or OpenRouter image-capable model. Switch providers or remove the image.'],
    ['anthropic upload type', 'anthropic-api', [ready('anthropic-api', { mime: 'image/bmp', fallbackReason: 'mime' })], config([{ kind: 'anthropic-api', apiKey: 'k' }]),
      both, 'This image could not be converted into a provider-safe format.'],
    ['anthropic without a key', 'anthropic-api', [ready('anthropic-api')], config([{ kind: 'anthropic-api', apiKey: '' }]), both,
      'Anthropic needs an API key before it can read images. Add the key in Settings, then send the image again.'],
    ['anthropic ready', 'anthropic-api', [ready('anthropic-api')], config([{ kind: 'anthropic-api', apiKey: 'k' }]), both, null],
    ['openrouter without an entry', 'openrouter-api', [ready('openrouter-api')], config([]), both,
      'OpenRouter needs an API key before it can read images. Add the key in Settings, then send the image again.'],
    ['openrouter without a model', 'openrouter-api', [ready('openrouter-api')], config([openrouter({ model: '  ' })]), both,
      'OpenRouter needs a model before it can read images. Choose an image-capable model in Settings.'],
    ['openrouter text-only model', 'openrouter-api', [ready('openrouter-api')], config([openrouter()]), { supportsImages: false, supportsTools: true },
      'This OpenRouter model does not support image input. Choose an image-capable model or remove the image.'],
    ['openrouter without tools', 'openrouter-api', [ready('openrouter-api')], config([openrouter()]), { supportsImages: true },
      'This OpenRouter model cannot use Halvo tools. Choose a model with tool support before sending.'],
    ['openrouter ready', 'openrouter-api', [ready('openrouter-api')], config([openrouter()]), both, null],
  ];
  for (const [name, provider, attachments, cfg, answer, expected] of cases) {
    assert.equal(await check(provider, attachments, cfg, capabilities(answer)), expected, name);
  }

  asked.length = 0;
  await check('openrouter-api', [ready('openrouter-api')], config([openrouter({ openrouterProviderSlug: ' groq ' })]), capabilities(both));
  await check('openrouter-api', [ready('openrouter-api')], config([openrouter({ openrouterProviderSlug: 'groq', openrouterAllowFallbacks: false })]), capabilities(both));
  await check('openrouter-api', [ready('openrouter-api')], config([openrouter({ openrouterProviderSlug: '  ', openrouterAllowFallbacks: false })]), capabilities(both));
  assert.deepEqual(plain(asked), [
    { model: 'vendor/model', apiKey: 'sk-or', providerSlug: 'groq', allowFallbacks: true },
    { model: 'vendor/model', apiKey: 'sk-or', providerSlug: 'groq', allowFallbacks: false },
    { model: 'vendor/model', apiKey: 'sk-or', providerSlug: null, allowFallbacks: null },
  ]);
});

test('pending cards: sizes, the status line, the extraction text and what counts as a source document', () => {
  const size = fn('formatAttachmentSize');
  assert.deepEqual([0, 1023, 1024, 1536, 1048575, 1048576, 8 * 1048576 + 104858].map(size),
    ['0 B', '1023 B', '1.0 KB', '1.5 KB', '1024.0 KB', '1.0 MB', '8.1 MB']);

  const status = fn('attachmentStatusLine');
  assert.equal(status({}), null);
  assert.deepEqual(plain(status({ extractionStatus: 'completed', extractionSource: 'vision', extraction: { providerKind: 'anthropic-api', modelName: 'm1' },
    extractionSegmentCount: 3 })), { state: 'completed', text: 'completed · vision · anthropic-api · m1 · 3 segments' });
  assert.deepEqual(plain(status({ extraction: { extractionStatus: 'failed' }, extractionSegmentCount: null })), { state: 'failed', text: 'failed' });

  const inspect = fn('attachmentInspectText');
  assert.equal(inspect({}), null);
  assert.equal(inspect({ extractionSummary: 'A cat', extractionFactsCount: 2, extractionSourceNotePageId: 'pg_s', extractionRetrievalTextHash: 'h1',
    extractionError: 'partial', extractedText: 'x'.repeat(800) }), 'Summary: A cat\nFacts: 2\nSource note: pg_s\nRetrieval hash: h1\nError: partial\n\n' + 'x'.repeat(700));

  const source = fn('isSourceDocument');
  for (const [imported, expected] of [
    [{ mimeType: 'application/PDF' }, true], [{ mimeType: 'application/epub+zip' }, true], [{ mimeType: 'text/plain' }, true],
    [{ mimeType: 'text/csv' }, true], [{ mimeType: 'application/json' }, true], [{ mimeType: 'image/png', sourceKind: 'Document' }, true],
    [{ mimeType: 'application/octet-stream', sourceKind: 'ebook' }, true], [{ mimeType: 'image/png', sourceKind: 'image' }, false],
  ]) assert.equal(source(imported), expected, JSON.stringify(imported));

  const extension = fn('extensionOf');
  assert.deepEqual(['song.MP3', 'archive.tar.gz', 'README', ''].map(extension), ['mp3', 'gz', 'readme', '']);
  assert.equal(fn('isMediaExtension')('MOV'), true);
  assert.equal(fn('isMediaExtension')('png'), false);
});

test('extraction views and results merge into a pending record', () => {
  const merge = fn('mergeExtractionView');
  const record = { id: 'a', extractionSource: 'kept', extractionError: 'old' };
  merge(record, { extractionStatus: 'completed', providerKind: 'anthropic-api', modelName: 'm', summary: 'S', visibleText: 'T', facts: [1, 2],
    sourceNotePageId: 'pg', retrievalTextHash: 'h' });
  assert.deepEqual(plain(record), { id: 'a', extractionSource: 'kept', extractionError: '', extractionStatus: 'completed', extractionProvider: 'anthropic-api',
    extractionModel: 'm', extractionSummary: 'S', extractionVisibleText: 'T', extractionFactsCount: 2, extractionSourceNotePageId: 'pg',
    extractionRetrievalTextHash: 'h' });

  const result = fn('mergeExtractTextMessage');
  const pending = { id: 'b', extractionModel: 'earlier' };
  result(pending, { attachmentId: 'b', text: 'Read text', extraction: { providerName: 'Anthropic', summary: 'sum', facts: [] } });
  assert.deepEqual(plain(pending), { id: 'b', extractionModel: 'earlier', extractedText: 'Read text', extraction: { providerName: 'Anthropic', summary: 'sum', facts: [] },
    extractionStatus: 'completed', extractionSource: '', extractionProvider: 'Anthropic', extractionSummary: 'sum', extractionVisibleText: '',
    extractionFactsCount: 0, extractionError: '' });
  const failed = { id: 'c', extractionStatus: 'running' };
  result(failed, { attachmentId: 'c', text: '', error: 'vision failed' });
  assert.equal(failed.extractionStatus, 'running');
  assert.equal(failed.extractionError, 'vision failed');
  assert.equal(failed.extraction, null);
});

test('the URL tests, imported titles and transcript paragraphs', () => {
  const single = fn('isSingleUrl');
  const youtube = fn('isYouTubeUrl');
  for (const [text, isUrl, isVideo] of [
    ['https://example.com/a', true, false],
    ['https://example.com/a more', false, false],
    ['ftp://example.com', false, false],
    ['https://youtu.be/dQw4w9WgXcQ', true, true],
    ['http://www.youtube.com/watch?v=dQw4w9WgXcQ', true, true],
    ['https://youtube.com/watch?v=x', true, true],
    ['https://m.youtube.com/watch?v=x', true, false],
    ['https://youtube.com/shorts/x', true, false],
  ]) {
    assert.equal(single(text), isUrl, text);
    assert.equal(youtube(text), isVideo, text);
  }

  const title = fn('suggestImportedTitle');
  const cases = [
    ['https://example.com/files/my-great_file--name.pdf', '', 'my great file name'],
    ['https://example.com/files/my-great_file.pdf', 'https://example.com/other', 'my great file'],
    ['https://example.com/docs/Caf%C3%A9%20notes.html', null, 'Café notes'],
    ['https://example.com/', '', 'example.com'],
    ['https://example.com/a', '  A Page Title  ', 'A Page Title'],
    ['not a url', '', 'Imported source'],
    ['not a url', 'HTTPS://still-a-url', 'HTTPS://still-a-url'],
    ['https://example.com/a', 'T'.repeat(130), 'T'.repeat(120)],
  ];
  for (const [url, fallback, expected] of cases) assert.equal(title(url, fallback), expected, JSON.stringify([url, fallback]));

  const format = fn('formatImportedTranscript');
  const long = Array.from({ length: 6 }, (_, i) => 'Sentence ' + i + ' ' + 'w'.repeat(210) + '.').join(' ');
  const transcripts = [
    ['One. Two! Three? Four.', 'One. Two! Three?\n\nFour.'],
    ['  First part.  \r\n\r\n\r\n\r\nSecond part.\t\r\n', 'First part.\n\nSecond part.'],
    ['line one\nline two. And more', 'line one line two. And more'],
    ['just one sentence without end', 'just one sentence without end'],
    ['', ''],
    ['Wait... what?! Yes.', 'Wait... what?! Yes.'],
    [long, long.split(/(?<=\.) /).reduce((acc, s, i) => acc + (i === 0 ? '' : i % 2 === 0 ? '\n\n' : ' ') + s, '')],
  ];
  for (const [text, expected] of transcripts) assert.equal(format(text), expected, JSON.stringify(text.slice(0, 40)));
});

test('the prompts of a synthesis, an imported source and a transcript in a message, byte for byte', () => {
  assert.equal(fn('buildSynthesisPrompt')('Soil Summary', [{ title: 'Soil', body: 'Loam is good.' }, { title: 'Empty', body: '  ' }]), [
    'Create a durable markdown note titled "Soil Summary".',
    '',
    'Requirements:',
    '- Use only the source notes below.',
    '- Write clean markdown with headings and short paragraphs.',
    '- Do not include YAML frontmatter.',
    '- Do not include a `## Sources` section.',
    '- Do not invent new `[[wiki-links]]` in the main body.',
    '- Use plain text for related concepts unless you are certain the exact note already exists in the vault.',
    '- If you mention follow-on topics that may deserve notes later, write them as plain text, not wiki-links.',
    '- Call out uncertainty or conflicting evidence plainly.',
    '',
    'Source notes:',
    '',
    '## Soil',
    '',
    'Loam is good.',
    '',
    '## Empty',
    '',
    '_No content_',
    '',
  ].join('\n'));

  assert.equal(fn('buildDiscussionPrompt')('YouTube', 'A talk', 'https://youtu.be/abcdefghijk', 'Words.'), [
    'I just imported a YouTube source note titled "A talk".',
    'Source URL: https://youtu.be/abcdefghijk',
    '',
    'Based only on the source content below, help me discuss it.',
    '',
    'Respond in markdown with these sections:',
    '## Summary',
    '## Key Ideas',
    '## Interesting or Questionable Points',
    '## Follow-up Questions',
    '',
    'Keep it concise, grounded in the source, and do not invent facts that are not in the source.',
    '',
    'Source content for "A talk":',
    '',
    'Words.',
  ].join('\n'));
  assert.ok(fn('buildDiscussionPrompt')('web', 'T', '', '').startsWith('I just imported a web source note titled "T".\n\nBased only'));
  assert.ok(fn('buildDiscussionPrompt')('web', 'T', '', '').endsWith('"T":\n\n_No content_'));

  assert.equal(fn('buildTranscriptMessage')('What is said in https://youtu.be/x?', 'The video', 'https://youtu.be/x', 'Para one.\n\nPara two.'),
    'What is said in https://youtu.be/x?\n\n[Video transcript attached below — use it to answer or create notes]\n\nTranscript of The video:\nPara one.\n\nPara two.');
  assert.ok(fn('buildTranscriptMessage')('Q', '', 'https://youtu.be/x', 'T').includes('Transcript of https://youtu.be/x:\nT'));

  const preview = fn('importPreview');
  assert.equal(preview('  Discuss imported video: A  ', 'content'), 'Discuss imported video: A');
  assert.equal(preview('', 'x'.repeat(161)), 'x'.repeat(160) + '…');
  assert.equal(preview(null, 'x'.repeat(160)), 'x'.repeat(160));
});
