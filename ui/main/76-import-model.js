// Rules of answers saved into notes, attachments and imports that need no page: the sources
// section of an answer, the image checks before a send, the pending-attachment card texts, the
// extraction merges, what a picked or dropped file is, imported titles, transcript paragraphs and
// the prompts of imported content.

const PROVIDER_IMAGE_TYPES = Object.freeze(['image/jpeg', 'image/png', 'image/webp', 'image/gif']);
const IMAGE_PROVIDERS_MESSAGE = 'Image understanding currently needs an Anthropic or OpenRouter image-capable model. Switch providers or remove the image.';
const MEDIA_EXTENSIONS = Object.freeze(['mp3', 'wav', 'm4a', 'mp4', 'mov', 'ogg', 'flac', 'webm', 'aac']);
const VIDEO_EXTENSIONS = Object.freeze(['mp4', 'mov', 'webm']);
const IMPORT_FILTERS = Object.freeze([
  { name: 'All Supported', extensions: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic', 'pdf', 'epub', 'txt', 'csv', 'json', ...MEDIA_EXTENSIONS] },
  { name: 'Images', extensions: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'heic'] },
  { name: 'Documents', extensions: ['pdf', 'epub', 'txt', 'csv', 'json'] },
  { name: 'Audio / Video', extensions: [...MEDIA_EXTENSIONS] },
]);
const SOURCE_DOCUMENT_TYPES = Object.freeze(['application/pdf', 'application/epub+zip', 'text/plain', 'text/csv', 'application/json']);
const CARD_PREVIEW_CHARS = 700;
const IMPORT_PREVIEW_CHARS = 160;
const IMPORTED_TITLE_CHARS = 120;
const PARAGRAPH_SENTENCES = 3;
const PARAGRAPH_CHARS = 420;

const textOf = (value) => (value == null ? '' : String(value));

// Answers into notes

function sourceSectionForRefs(refs, excludePageId) {
  const lines = [];
  for (const ref of Array.isArray(refs) ? refs : []) {
    if (!ref || (excludePageId && ref.pageId === excludePageId)) continue;
    const label = [ref.label, ref.title].map((value) => textOf(value).trim()).find(Boolean) || '';
    if (!label) continue;
    lines.push(ref.pageId ? '- [[' + label + ']]' : '- ' + label);
  }
  return lines.length === 0 ? '' : '## Sources\n\n' + lines.join('\n');
}

function assistantNoteBody(text, refs, excludePageId) {
  const body = textOf(text).trim();
  if (!body || /^## sources[ \t\r]*$/im.test(body)) return body;
  const section = sourceSectionForRefs(refs, excludePageId);
  return section ? body + '\n\n' + section : body;
}

// Attachments for sending

const isImageMime = (type) => textOf(type).toLowerCase().startsWith('image/');
const isProviderImageType = (type) => PROVIDER_IMAGE_TYPES.includes(textOf(type).toLowerCase());

function candidateNeedsResolution(attachment, provider) {
  if (!attachment || !isImageMime(attachment.mimeType)) return false;
  const candidate = attachment.resolvedProviderImage;
  return !candidate || candidate.candidateVersion !== 1 || candidate.validatedProvider !== provider;
}

function providerUploadMime(attachment) {
  const candidate = (attachment && attachment.resolvedProviderImage) || {};
  return textOf(candidate.mime || attachment.optimizedMimeType || attachment.mimeType).toLowerCase();
}

function attachmentNeedsNativeImageInput(attachment) {
  return Boolean(attachment) && isImageMime(attachment.mimeType) && !textOf(attachment.extractedText).trim();
}

function imagePreparationFailureMessage(attachment) {
  const candidate = (attachment && attachment.resolvedProviderImage) || {};
  const status = textOf(candidate.optimizationStatus).toLowerCase();
  const reason = textOf(candidate.fallbackReason).toLowerCase() + ' ' + status;
  if (status.includes('generation_failed')) return 'Image optimization failed for this attachment.';
  if (status.includes('heic_decode_unavailable') || reason.includes('codec')) return 'HEIC conversion is unavailable on this system.';
  if (reason.includes('timeout')) return 'Image preparation timed out.';
  if (reason.includes('optimizer_unavailable') || reason.includes('optimization_disabled')) return 'Image optimization is unavailable on this system.';
  if (reason.includes('provider_does_not_support')) return IMAGE_PROVIDERS_MESSAGE;
  if (['dimensions', 'too_large', 'mime'].some((word) => reason.includes(word))) return 'This image could not be converted into a provider-safe format.';
  return 'Halvo could not prepare this image for AI upload.';
}

function attachmentPreviewRelativePath(attachment) {
  if (!attachment) return '';
  if (attachment.optimizedRelativePath && isProviderImageType(attachment.optimizedMimeType)) return attachment.optimizedRelativePath;
  const candidate = attachment.resolvedProviderImage;
  if (candidate && candidate.relativePath && isProviderImageType(candidate.mime)) return candidate.relativePath;
  return attachment.relativePath || '';
}

// The back end's answer replaces each record; the page's own fields it does not carry (size,
// extraction) stay.
function mergePreparedAttachments(previous, answered) {
  const byId = new Map((previous || []).map((item) => [item && item.id, item]));
  return answered.map((item) => (item && byId.has(item.id) ? { ...byId.get(item.id), ...item } : item));
}

const providerEntry = (config, kind) => ((config && Array.isArray(config.providers)) ? config.providers : []).find((p) => p && p.kind === kind) || null;
const hasKey = (entry) => Boolean(entry) && textOf(entry.apiKey).trim() !== '';

// The first reason the images cannot go to this provider, or null. `checkCapabilities` asks the
// back end about an OpenRouter model ({model, apiKey, providerSlug, allowFallbacks}).
async function imageCheckMessage(provider, attachments, config, checkCapabilities) {
  const images = (attachments || []).filter(attachmentNeedsNativeImageInput);
  if (images.length === 0) return null;
  for (const image of images) {
    const candidate = image.resolvedProviderImage;
    if (!candidate || candidate.candidateVersion !== 1 || candidate.validatedProvider !== provider || candidate.validForRequestedProvider !== true) {
      return imagePreparationFailureMessage(image);
    }
  }
  if (provider !== 'anthropic-api' && provider !== 'openrouter-api') return IMAGE_PROVIDERS_MESSAGE;
  const unsupported = images.find((image) => !isProviderImageType(providerUploadMime(image)));
  if (unsupported) return imagePreparationFailureMessage(unsupported);
  const entry = providerEntry(config, provider);
  if (provider === 'anthropic-api') {
    return hasKey(entry) ? null : 'Anthropic needs an API key before it can read images. Add the key in Settings, then send the image again.';
  }
  if (!hasKey(entry)) return 'OpenRouter needs an API key before it can read images. Add the key in Settings, then send the image again.';
  const model = textOf(entry.model).trim();
  if (!model) return 'OpenRouter needs a model before it can read images. Choose an image-capable model in Settings.';
  const providerSlug = textOf(entry.openrouterProviderSlug).trim() || null;
  const allowFallbacks = providerSlug === null ? null : entry.openrouterAllowFallbacks !== false;
  const capabilities = (await checkCapabilities({ model, apiKey: entry.apiKey, providerSlug, allowFallbacks })) || {};
  if (capabilities.supportsImages !== true) return 'This OpenRouter model does not support image input. Choose an image-capable model or remove the image.';
  if (capabilities.supportsTools !== true) return 'This OpenRouter model cannot use Halvo tools. Choose a model with tool support before sending.';
  return null;
}

// Pending attachments

function formatAttachmentSize(bytes) {
  const size = Number(bytes) || 0;
  if (size < 1024) return size + ' B';
  if (size < 1048576) return (size / 1024).toFixed(1) + ' KB';
  return (size / 1048576).toFixed(1) + ' MB';
}

function extensionOf(name) {
  const text = textOf(name);
  const dot = text.lastIndexOf('.');
  return (dot >= 0 ? text.slice(dot + 1) : text).toLowerCase();
}

const isMediaExtension = (extension) => MEDIA_EXTENSIONS.includes(textOf(extension).toLowerCase());

function isSourceDocument(imported) {
  if (!imported) return false;
  const kind = textOf(imported.sourceKind).toLowerCase();
  return kind === 'ebook' || kind === 'document' || SOURCE_DOCUMENT_TYPES.includes(textOf(imported.mimeType).toLowerCase());
}

const nonEmpty = (value) => (value === undefined || value === null || value === '' ? null : value);

function pendingAttachmentRecord(imported, notesDir) {
  const record = {
    id: imported.id,
    absolutePath: textOf(notesDir) + '/' + textOf(imported.relativePath),
    relativePath: imported.relativePath,
    mimeType: imported.mimeType,
    originalName: imported.originalName,
    fileSize: imported.fileSize,
    extractedText: nonEmpty(imported.extractedText),
    extractionStatus: nonEmpty(imported.extractedText) ? 'completed' : null,
  };
  for (const key of ['optimizedAbsolutePath', 'optimizedRelativePath', 'optimizedMimeType', 'optimizedBytes', 'optimizedWidth', 'optimizedHeight',
    'optimizedHash', 'imageOptimizationStatus']) record[key] = nonEmpty(imported[key]);
  return record;
}

const firstOf = (...values) => values.find((value) => value !== undefined && value !== null && value !== '');

// Merges an extraction view into a pending record (in place).
function mergeExtractionView(record, view) {
  if (!record || !view) return record;
  const keep = (field, value) => {
    if (value !== undefined && value !== null && value !== '') record[field] = value;
  };
  keep('extractionStatus', view.extractionStatus);
  keep('extractionSource', view.extractionSource);
  keep('extractionProvider', firstOf(view.providerName, view.providerKind));
  keep('extractionModel', view.modelName);
  keep('extractionSummary', view.summary);
  keep('extractionVisibleText', view.visibleText);
  if (Array.isArray(view.facts)) record.extractionFactsCount = view.facts.length;
  record.extractionSegmentCount = view.segmentCount;
  keep('extractionSourceNotePageId', view.sourceNotePageId);
  keep('extractionRetrievalTextHash', view.retrievalTextHash);
  record.extractionError = textOf(view.errorMessage);
  return record;
}

// Applies an "extract_text_result" sidecar message to a pending record (in place).
function mergeExtractTextMessage(record, message) {
  const extraction = message.extraction && typeof message.extraction === 'object' ? message.extraction : null;
  const text = textOf(message.text);
  if (text) record.extractedText = text;
  record.extraction = extraction || record.extraction || null;
  const status = firstOf(message.extractionStatus, extraction && extraction.extractionStatus, text ? 'completed' : undefined);
  if (status !== undefined) record.extractionStatus = status;
  const fromRecord = (field, value) => {
    record[field] = firstOf(value, record[field]) ?? '';
  };
  const x = extraction || {};
  fromRecord('extractionSource', x.extractionSource);
  fromRecord('extractionProvider', firstOf(x.providerName, x.providerKind));
  fromRecord('extractionModel', x.modelName);
  fromRecord('extractionSummary', x.summary);
  fromRecord('extractionVisibleText', x.visibleText);
  if (Array.isArray(x.facts)) record.extractionFactsCount = x.facts.length;
  record.extractionError = firstOf(x.errorMessage, message.error, record.extractionError) ?? '';
  return record;
}

function attachmentStatusLine(attachment) {
  const raw = attachment.extraction || {};
  const state = firstOf(attachment.extractionStatus, raw.extractionStatus);
  if (state === undefined) return null;
  const segments = attachment.extractionSegmentCount;
  const items = [state, attachment.extractionSource, firstOf(attachment.extractionProvider, raw.providerName, raw.providerKind),
    firstOf(attachment.extractionModel, raw.modelName), Number.isFinite(segments) ? segments + ' segments' : ''];
  return { state: String(state), text: items.map(textOf).filter(Boolean).join(' · ') };
}

function attachmentInspectText(attachment) {
  const raw = attachment.extraction || {};
  const text = textOf(firstOf(attachment.extractionVisibleText, raw.visibleText, attachment.extractedText));
  const summary = textOf(attachment.extractionSummary);
  if (!summary && !text && !attachment.extractionSourceNotePageId && !attachment.extractionError) return null;
  const lines = [];
  if (summary) lines.push('Summary: ' + summary);
  if (Number.isFinite(attachment.extractionFactsCount)) lines.push('Facts: ' + attachment.extractionFactsCount);
  if (attachment.extractionSourceNotePageId) lines.push('Source note: ' + attachment.extractionSourceNotePageId);
  if (attachment.extractionRetrievalTextHash) lines.push('Retrieval hash: ' + attachment.extractionRetrievalTextHash);
  if (attachment.extractionError) lines.push('Error: ' + attachment.extractionError);
  return lines.join('\n') + '\n\n' + text.slice(0, CARD_PREVIEW_CHARS);
}

function importedSourceDisplayName(imported) {
  const withoutExtension = textOf(imported.originalName).replace(/\.[^.]*$/, '');
  return textOf(firstOf(imported.sourceTitle, withoutExtension, 'Imported source')).trim() || 'Imported source';
}

// Sources

const isSingleUrl = (text) => /^https?:\/\/\S+$/.test(textOf(text));
const isYouTubeUrl = (text) => /^https?:\/\/(?:(?:www\.)?youtube\.com\/watch|youtu\.be\/)/.test(textOf(text));

function suggestImportedTitle(url, fallback) {
  const given = textOf(fallback).trim();
  if (given && !/^https?:\/\//i.test(given)) return given.slice(0, IMPORTED_TITLE_CHARS);
  let parsed;
  try {
    parsed = new URL(textOf(url).trim());
  } catch (_) {
    return (given || 'Imported source').slice(0, IMPORTED_TITLE_CHARS);
  }
  const segments = parsed.pathname.split('/').filter(Boolean);
  let name = segments.length > 0 ? segments[segments.length - 1] : '';
  try {
    name = decodeURIComponent(name);
  } catch (_) {
    // a malformed escape stays as written
  }
  name = name.replace(/\.[^./\\]+$/, '').replace(/[-_]+/g, ' ').trim();
  return (name || parsed.hostname || 'Imported source').slice(0, IMPORTED_TITLE_CHARS);
}

function formatImportedTranscript(transcript) {
  const text = textOf(transcript).replace(/\r\n/g, '\n').replace(/[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
  if (!text || text.includes('\n\n')) return text;
  const flat = text.replace(/\s+/g, ' ');
  const sentences = (flat.match(/[^.!?]+(?:[.!?]+|$)/g) || []).map((s) => s.trim()).filter(Boolean);
  if (sentences.length < 2) return flat;
  const paragraphs = [];
  let current = [];
  let length = 0;
  for (const sentence of sentences) {
    current.push(sentence);
    length += sentence.length + 1;
    if (current.length >= PARAGRAPH_SENTENCES || length >= PARAGRAPH_CHARS) {
      paragraphs.push(current.join(' '));
      current = [];
      length = 0;
    }
  }
  if (current.length > 0) paragraphs.push(current.join(' '));
  return paragraphs.join('\n\n');
}

const bodyOrPlaceholder = (body) => (textOf(body).trim() ? textOf(body) : '_No content_');

function buildSynthesisPrompt(title, sources) {
  const lines = [
    'Create a durable markdown note titled "' + title + '".',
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
  ];
  for (const source of sources || []) lines.push('## ' + textOf(source && source.title), '', bodyOrPlaceholder(source && source.body), '');
  return lines.join('\n');
}

function buildDiscussionPrompt(kindWord, title, url, content) {
  return [
    'I just imported a ' + kindWord + ' source note titled "' + title + '".',
    ...(url ? ['Source URL: ' + url] : []),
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
    'Source content for "' + title + '":',
    '',
    bodyOrPlaceholder(content),
  ].join('\n');
}

function buildTranscriptMessage(originalText, videoTitle, url, transcript) {
  return textOf(originalText) + '\n\n[Video transcript attached below — use it to answer or create notes]\n\nTranscript of '
    + (textOf(videoTitle).trim() ? videoTitle : url) + ':\n' + transcript;
}

function importPreview(previewText, content) {
  const text = textOf(previewText).trim() || textOf(content);
  return text.length > IMPORT_PREVIEW_CHARS ? text.slice(0, IMPORT_PREVIEW_CHARS) + '…' : text;
}
