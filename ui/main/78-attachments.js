// Attachments for sending: provider-safe images prepared by the back end before a send, the checks
// that refuse a send an image provider could not read, the previews of cards and sent messages,
// and the session that links a run's attachments to the notes it wrote.

let pendingAttachmentLinkSession = null;

function attachmentIconElement(attachment, className, size) {
  const box = document.createElement('div');
  box.className = className;
  const type = String((attachment && attachment.mimeType) || '').toLowerCase();
  box.appendChild(halvoIconEl(type === 'application/pdf' ? 'file-text' : isImageMime(type) ? 'image' : 'file', size));
  return box;
}

function appendAttachmentPreviewMedia(parent, attachment, imageClass, iconClass, iconSize) {
  const path = attachmentPreviewRelativePath(attachment);
  if (!isImageMime(attachment && attachment.mimeType) || !path) {
    parent.appendChild(attachmentIconElement(attachment, iconClass, iconSize));
    return;
  }
  const image = document.createElement('img');
  image.className = imageClass;
  image.alt = attachment.originalName || '';
  // A file gone from the vault shows the icon, once.
  image.addEventListener('error', () => {
    const icon = attachmentIconElement(attachment, iconClass, iconSize);
    image.replaceWith(icon);
    if (window.halvoIcons) window.halvoIcons.createIcons({ nodes: [icon] });
  }, { once: true });
  image.src = assetProtocolUrl(path);
  parent.appendChild(image);
}

function providerImageLogFields(attachment) {
  const candidate = attachment.resolvedProviderImage || {};
  return {
    attachmentId: attachment.id || '',
    originalMime: attachment.mimeType || '',
    source: candidate.source || '',
    candidateVersion: candidate.candidateVersion || 0,
    validatedProvider: candidate.validatedProvider || '',
    validForRequestedProvider: candidate.validForRequestedProvider === true,
    optimizationStatus: candidate.optimizationStatus || '',
    fallbackReason: candidate.fallbackReason || '',
  };
}

async function resolveProviderAttachmentsForSend(provider, attachments, requestSource) {
  const list = Array.isArray(attachments) ? attachments : [];
  if (list.length === 0 || !list.some((item) => candidateNeedsResolution(item, provider))) return list;
  const answer = await invoke('prepare_provider_attachments_for_send', { provider, attachments: list });
  const prepared = Array.isArray(answer) ? mergePreparedAttachments(list, answer) : list;
  for (const item of prepared) {
    if (!item || !isImageMime(item.mimeType)) continue;
    const candidate = item.resolvedProviderImage || {};
    devLog('info', 'frontend', 'provider_image_resolved', {
      requestSource, provider, ...providerImageLogFields(item),
      originalBytes: item.fileSize || 0, resolvedMime: candidate.mime || '', resolvedBytes: candidate.bytes || 0,
    });
  }
  return prepared;
}

async function currentConfig() {
  if (window._halvoConfig) return window._halvoConfig;
  const config = await invoke('get_config');
  window._halvoConfig = config;
  return config;
}

async function validateImageAttachmentsForSelectedProvider(attachments) {
  const images = (attachments || []).filter(attachmentNeedsNativeImageInput);
  if (images.length === 0) return null;
  const select = document.getElementById('library-provider');
  const provider = select ? select.value : '';
  const config = await currentConfig();
  for (const image of images) {
    devLog('info', 'frontend', 'frontend_image_validation', {
      provider, validatingMime: (image.resolvedProviderImage && image.resolvedProviderImage.mime) || '', ...providerImageLogFields(image),
    });
  }
  return imageCheckMessage(provider, images, config, (request) => invoke('check_openrouter_model_capabilities', { request }));
}

function createAttachmentLinkSession(attachments) {
  const ids = (attachments || []).map((item) => item && item.id).filter(Boolean);
  pendingAttachmentLinkSession = ids.length > 0 ? { attachmentIds: ids } : null;
  return Promise.resolve(pendingAttachmentLinkSession);
}

function finalizeAttachmentLinkSession(notePaths) {
  const session = pendingAttachmentLinkSession;
  pendingAttachmentLinkSession = null;
  if (!session || session.attachmentIds.length === 0) return Promise.resolve([]);
  const paths = (Array.isArray(notePaths) ? notePaths : []).map((path) => String(path == null ? '' : path).trim()).filter(Boolean);
  if (paths.length === 0) return Promise.resolve([]);
  return invoke('link_attachments_to_notes', { attachmentIds: session.attachmentIds, notePaths: paths }).catch((error) => {
    console.warn('linking attachments to notes failed:', error);
    return [];
  });
}

function clearAttachmentLinkSession() {
  pendingAttachmentLinkSession = null;
}

Object.assign(pageHooks, {
  prepareAttachmentsForProvider: (attachments, provider, requestSource) => resolveProviderAttachmentsForSend(provider, attachments, requestSource),
  checkImageAttachmentsForProvider: (attachments) => validateImageAttachmentsForSelectedProvider(attachments),
  openAttachmentLinkSession: createAttachmentLinkSession,
  // The run's end: with note paths the attachments are linked, without (error, abort) forgotten.
  endAttachmentLinkSession: (notePaths) => (notePaths === null ? clearAttachmentLinkSession() : finalizeAttachmentLinkSession(notePaths)),
  attachmentPreviewElement: (attachment, size) => {
    const fragment = document.createDocumentFragment();
    appendAttachmentPreviewMedia(fragment, attachment, 'msg-att-thumb', 'msg-att-icon', size || 18);
    return fragment;
  },
});
