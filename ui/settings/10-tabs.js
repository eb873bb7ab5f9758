// Tabs: names, aliases and the switch.

function resolveTabName(name) {
  return TAB_ALIASES[String(name ?? '').trim().toLowerCase()] || 'workspace';
}

function switchToTab(name) {
  document.querySelector(`.tab-btn[data-tab="${resolveTabName(name)}"]`)?.click();
}

function scrollMainToTop() {
  $('settings-main').scrollTop = 0;
}

function wireTabs() {
  for (const button of document.querySelectorAll('.tab-btn')) {
    button.addEventListener('click', () => {
      for (const other of document.querySelectorAll('.tab-btn')) {
        other.classList.remove('active');
        other.setAttribute('aria-selected', 'false');
      }
      for (const panel of document.querySelectorAll('.tab-panel')) panel.classList.remove('active');
      button.classList.add('active');
      button.setAttribute('aria-selected', 'true');
      $(`tab-${button.dataset.tab}`)?.classList.add('active');
      scrollMainToTop();
    });
  }
  requestAnimationFrame(scrollMainToTop);
  const tab = new URLSearchParams(window.location.search).get('tab');
  if (tab !== null) switchToTab(tab);
  subscribe('switch_tab', (event) => switchToTab(event?.payload));
}
