// A virtualised list: only the rows in view (plus a few) exist in the DOM, recycled while
// scrolling, so lists of tens of thousands of items scroll as lightly as short ones.
// Keyboard focus stays on the list element; the active row is marked and announced through
// aria-activedescendant, so recycling rows never loses focus.

export class VirtualList {
  /**
   * root: the scrolling element. options: rowHeight (px), createRow() → element,
   * renderRow(el, item, index, active), onActivate(index, event), onAction(action, index, event).
   */
  constructor(root, { rowHeight, createRow, renderRow, onActivate, onAction, idPrefix = 'vrow' }) {
    this.root = root;
    this.rowHeight = rowHeight;
    this.createRow = createRow;
    this.renderRow = renderRow;
    this.onActivate = onActivate;
    this.onAction = onAction;
    this.idPrefix = idPrefix;
    this.items = [];
    this.active = -1;
    this.pool = [];
    this.frame = 0;
    this.spacer = document.createElement('div');
    this.spacer.className = 'vlist-spacer';
    root.appendChild(this.spacer);
    root.tabIndex = 0;
    root.setAttribute('role', 'listbox');
    root.addEventListener('scroll', () => this.schedule(), { passive: true });
    root.addEventListener('keydown', (e) => this.onKey(e));
    root.addEventListener('click', (e) => this.onClick(e));
    new ResizeObserver(() => this.schedule()).observe(root);
  }

  setItems(items, { keepScroll = false } = {}) {
    this.items = items;
    this.spacer.style.height = `${items.length * this.rowHeight}px`;
    if (!keepScroll) this.root.scrollTop = 0;
    if (this.active >= items.length) this.active = items.length - 1;
    if (!keepScroll) this.active = items.length ? 0 : -1;
    for (const row of this.pool) row._index = -1;
    this.updateActiveDescendant();
    this.render();
  }

  /** Re-renders the rows in view (after a change of the items' contents). */
  refresh() {
    for (const row of this.pool) row._index = -1;
    this.render();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  render() {
    const h = this.rowHeight;
    const view = this.root.clientHeight || 600;
    const count = Math.ceil(view / h) + 8;
    while (this.pool.length < count) {
      const el = this.createRow();
      el._index = -1;
      el.setAttribute('role', 'option');
      el.style.position = 'absolute';
      el.style.left = '0';
      el.style.right = '0';
      el.style.height = `${h}px`;
      this.spacer.appendChild(el);
      this.pool.push(el);
    }
    const first = Math.max(0, Math.floor(this.root.scrollTop / h) - 4);
    for (let k = 0; k < this.pool.length; k++) {
      const i = first + k;
      const el = this.pool[k];
      if (i >= this.items.length) {
        if (!el.hidden) el.hidden = true;
        el._index = -1;
        continue;
      }
      el.hidden = false;
      const isActive = i === this.active;
      if (el._index !== i || el._active !== isActive) {
        el._index = i;
        el._active = isActive;
        el.id = `${this.idPrefix}-${i}`;
        el.style.transform = `translateY(${i * h}px)`;
        el.setAttribute('aria-selected', isActive ? 'true' : 'false');
        el.classList.toggle('active', isActive);
        this.renderRow(el, this.items[i], i, isActive);
      }
    }
  }

  updateActiveDescendant() {
    if (this.active >= 0) this.root.setAttribute('aria-activedescendant', `${this.idPrefix}-${this.active}`);
    else this.root.removeAttribute('aria-activedescendant');
  }

  setActive(index, { scroll = true } = {}) {
    if (!this.items.length) return;
    this.active = Math.max(0, Math.min(this.items.length - 1, index));
    this.updateActiveDescendant();
    if (scroll) this.scrollToIndex(this.active);
    this.render();
  }

  scrollToIndex(index) {
    const h = this.rowHeight;
    const top = index * h;
    const view = this.root.clientHeight;
    if (top < this.root.scrollTop) this.root.scrollTop = top;
    else if (top + h > this.root.scrollTop + view) this.root.scrollTop = top + h - view;
  }

  pageSize() {
    return Math.max(1, Math.floor(this.root.clientHeight / this.rowHeight) - 1);
  }

  onKey(e) {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const n = this.items.length;
    if (!n) return;
    let next = null;
    switch (e.key) {
      case 'ArrowDown': next = this.active + 1; break;
      case 'ArrowUp': next = this.active - 1; break;
      case 'PageDown': case 'ChannelDown': next = this.active + this.pageSize(); break;
      case 'PageUp': case 'ChannelUp': next = this.active - this.pageSize(); break;
      case 'Home': next = 0; break;
      case 'End': next = n - 1; break;
      case 'Enter': case ' ':
        if (this.active >= 0) {
          e.preventDefault();
          this.onActivate(this.active, e);
        }
        return;
      default: return;
    }
    e.preventDefault();
    this.setActive(next);
  }

  onClick(e) {
    const row = e.target.closest('[role="option"]');
    if (!row || row._index < 0) return;
    const index = row._index;
    const actionEl = e.target.closest('[data-action]');
    this.setActive(index, { scroll: false });
    if (actionEl && this.onAction) {
      e.stopPropagation();
      this.onAction(actionEl.dataset.action, index, e);
      return;
    }
    this.onActivate(index, e);
  }
}
