// Small interface helpers: element lookup and creation, toasts, and promise-based
// confirmation and text prompts on <dialog> elements.

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

/** Creates an element: h('button.btn.primary', {type: 'button', onclick}, 'Text', child...). */
export function h(spec, props = {}, ...children) {
  const [tag, ...classes] = spec.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k === 'text') el.textContent = v;
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) el.append(c instanceof Node ? c : String(c));
  return el;
}

/** Shows a short message at the bottom of the screen. kind: info | ok | error. */
export function toast(text, kind = 'info', ms = 4000) {
  const box = $('#toasts');
  if (!box) return;
  const el = h(`div.toast.${kind}`, { role: kind === 'error' ? 'alert' : 'status' }, text);
  box.append(el);
  // a popover shown again goes to the top of the top layer, above any open dialog
  if (box.showPopover) {
    try {
      if (box.matches(':popover-open')) box.hidePopover();
      box.showPopover();
    } catch { /* no popover support: the fixed box still shows below dialogs */ }
  }
  setTimeout(() => {
    el.classList.add('leaving');
    setTimeout(() => {
      el.remove();
      if (!box.children.length && box.hidePopover && box.matches(':popover-open')) box.hidePopover();
    }, 300);
  }, ms);
}

/** Opens a modal dialog and resolves with its returnValue when it closes. */
export function showDialog(dialog) {
  return new Promise((resolve) => {
    const done = () => {
      dialog.removeEventListener('close', done);
      resolve(dialog.returnValue);
    };
    dialog.addEventListener('close', done);
    dialog.returnValue = '';
    if (!dialog.open) dialog.showModal();
  });
}

/** Asks a yes/no question. Resolves true for the confirming button. */
export async function confirmBox(title, message, { ok = 'Tamam', cancel = 'Vazgeç', danger = false } = {}) {
  const dlg = $('#dlg-confirm');
  $('#confirm-title', dlg).textContent = title;
  $('#confirm-text', dlg).textContent = message;
  const okBtn = $('#confirm-ok', dlg);
  okBtn.textContent = ok;
  okBtn.classList.toggle('danger', danger);
  okBtn.classList.toggle('primary', !danger);
  $('#confirm-cancel', dlg).textContent = cancel;
  const result = showDialog(dlg);
  okBtn.focus();
  return (await result) === 'ok';
}

/** Asks for one line of text. Resolves to the text, or null when cancelled. */
export async function promptBox(title, label, value = '') {
  const dlg = $('#dlg-prompt');
  $('#prompt-title', dlg).textContent = title;
  $('#prompt-label', dlg).textContent = label;
  const input = $('#prompt-input', dlg);
  input.value = value;
  const result = showDialog(dlg);
  input.focus();
  input.select();
  return (await result) === 'ok' ? input.value.trim() : null;
}

/** "1.234" style thousands for counts. */
export const count = (n) => Number(n || 0).toLocaleString('tr-TR');
