// The parts of the provider sign-in dialog that every page draws the same way: the list of
// methods, the inputs of the chosen one, and the values the user typed. Each page names its own
// element ids and classes through `prefix` ("" or "settings-"). Agents send the method records,
// so every text is set as text.
window.HalvoAuthDialog = (() => {
  'use strict';

  // Fills `list` with one radio per method; `onSelect(method)` runs when the user picks one.
  function renderMethods(list, methods, selectedId, { prefix = '', radioName, onSelect }) {
    list.replaceChildren();
    if (methods.length === 0) {
      const empty = document.createElement('p');
      empty.className = prefix + 'auth-empty';
      empty.textContent = 'No authentication methods were advertised yet. Halvo can try to refresh them from the provider.';
      list.appendChild(empty);
    }
    for (const method of methods) {
      const row = document.createElement('label');
      row.className = prefix + 'auth-method';
      const radio = document.createElement('input');
      radio.type = 'radio';
      radio.name = radioName;
      radio.value = String(method.id);
      radio.checked = method.id === selectedId;
      radio.addEventListener('change', () => onSelect(method));
      const copy = document.createElement('span');
      copy.className = prefix + 'auth-method-copy';
      const label = document.createElement('span');
      label.className = prefix + 'auth-method-label';
      label.textContent = String(method.label || method.id);
      copy.appendChild(label);
      if (method.description) {
        const description = document.createElement('span');
        description.className = prefix + 'auth-method-desc';
        description.textContent = String(method.description);
        copy.appendChild(description);
      }
      row.append(radio, copy);
      list.appendChild(row);
    }
  }

  // Fills `container` with the method's inputs (secret ones are password fields, never
  // autocompleted), or with `terminalText` for a terminal method.
  function renderFields(container, method, { idPrefix, terminalText }) {
    container.replaceChildren();
    if (!method) return;
    if (method.kind === 'terminal') {
      const line = document.createElement('p');
      line.className = 'field-hint';
      line.textContent = terminalText;
      container.appendChild(line);
      return;
    }
    for (const field of Array.isArray(method.fields) ? method.fields : []) {
      const wrapper = document.createElement('div');
      wrapper.className = 'field';
      const label = document.createElement('label');
      label.htmlFor = idPrefix + field.name;
      label.textContent = String(field.label || field.name);
      const input = document.createElement('input');
      input.id = idPrefix + field.name;
      input.dataset.envName = String(field.name);
      input.type = field.secret ? 'password' : 'text';
      input.placeholder = String(field.description || '');
      input.autocomplete = 'off';
      input.spellcheck = false;
      wrapper.append(label, input);
      container.appendChild(wrapper);
    }
  }

  // {name: value} of the inputs, or null when every one is empty.
  function collectEnvValues(container) {
    const values = {};
    for (const input of container.querySelectorAll('input[data-env-name]')) values[input.dataset.envName] = input.value;
    return Object.values(values).some((value) => value !== '') ? values : null;
  }

  // Secrets typed into the dialog do not stay in the page once they were handed over.
  function emptyFields(container) {
    for (const input of container.querySelectorAll('input[data-env-name]')) input.value = '';
  }

  // What a terminal method asks of its launch: extra arguments (null for none), whether they replace
  // the agent's own, and extra environment (null for none).
  function terminalLaunchOptions(method) {
    return {
      launchArgs: Array.isArray(method.launchArgs) && method.launchArgs.length > 0 ? method.launchArgs : null,
      replaceLaunchArgs: method.replaceLaunchArgs === true,
      launchEnv: method.launchEnv && typeof method.launchEnv === 'object' && Object.keys(method.launchEnv).length > 0 ? method.launchEnv : null,
    };
  }

  return { renderMethods, renderFields, collectEnvValues, emptyFields, terminalLaunchOptions };
})();
