'use strict';
// The one windowing helper of the page's long lists (the library list, the uploader list,
// the danmaku browser): only the rows near the viewport are built, positioned absolutely
// inside a box as tall as all rows. Heights are given (fixed) or estimated and measured
// once a row is drawn. A hidden list draws and measures nothing: it has no width, so
// every row would count as in view; it draws once it is shown again.

// The engine's layout cannot hold a box much taller than 2^25 px: rows taller than this
// in all are scrolled through in proportion.
const VLIST_MAX_BOX_PX = 16_000_000;

class VirtualList {
  // `scroller` scrolls; `box` (inside it, `position: relative` by its style) holds the
  // rows. Options: `overscan` (px drawn beyond each side of the viewport), `measure`
  // (heights are estimates, measured once drawn), `onWidth(width)` (the list is shown
  // at a new width: estimates or rows may be made anew, `setRows` included), `onResize()`
  // (after a draw that followed a change of the scroller's size).
  constructor(scroller, box, { overscan = 600, measure = false, onWidth = null, onResize = null } = {}) {
    this.scroller = scroller;
    this.box = box;
    this.overscan = overscan;
    this.measure = measure;
    this.onWidth = onWidth;
    this.onResize = onResize;
    this.count = 0;
    this.heightOf = null;
    this.build = null;
    this.tops = new Float64Array(1);   // top of each row; the last one is the total
    this.measured = new Float32Array(0);  // measured height by row, -1 until measured
    this.nodes = new Map();   // row -> node, in row order
    this.keyOf = null;
    this.reuse = new Map();   // key -> node of the rows before setRows, until the next draw
    this.width = -1;          // the scroller's width the heights belong to
    this.wantScroll = null;   // a scroll position to take at the next draw while shown
    this.frame = 0;
    this.drawing = false;
    this.resized = false;
    scroller.addEventListener('scroll', () => this.schedule(), { passive: true });
    // Also tells when a hidden list is shown: its size changes from nothing.
    new ResizeObserver(() => {
      this.resized = true;
      this.schedule();
    }).observe(scroller);
  }

  // Whether the list is laid out at all (it and every ancestor displayed).
  shown() {
    return this.scroller.isConnected && this.scroller.getClientRects().length > 0;
  }

  // New rows: `count`, `heightOf(row)` (the height, or its estimate), `build(row)` (a new
  // node), and `keyOf(row)` (optional: a row drawn now whose key is that of a new row
  // keeps its node for it, so the owner gives equal keys only to rows that would be
  // built alike; undefined: no key). The scroll position goes back to the top unless
  // `keepScroll`. Drawn at once when the list is shown.
  setRows({ count, heightOf, build, keyOf = null, keepScroll = false }) {
    this.dropReused();
    const oldKeyOf = this.keyOf;
    for (const [k, node] of this.nodes) {
      const key = keyOf && oldKeyOf ? oldKeyOf(k) : undefined;
      if (key !== undefined && !this.reuse.has(key)) this.reuse.set(key, node);
      else node.remove();
    }
    this.nodes.clear();
    this.count = count;
    this.heightOf = heightOf;
    this.build = build;
    this.keyOf = keyOf;
    this.tops = new Float64Array(count + 1);
    this.measured = new Float32Array(this.measure ? count : 0).fill(-1);
    this.layout(0);
    this.wantScroll = keepScroll ? this.scroller.scrollTop : 0;
    this.drawViewFirst();
  }

  // Back to the top of the same rows, its view drawn at once.
  toTop() {
    this.wantScroll = 0;
    this.drawViewFirst();
  }

  // The rows in view at once, those beyond it in the next frame: new rows (a keystroke of
  // a search) cost the frame they are given in only what it shows.
  drawViewFirst() {
    if (this.drawing) return;
    this.draw(0);
    this.schedule();
  }

  // No rows; the functions of the last ones are let go.
  clear() {
    this.setRows({ count: 0, heightOf: null, build: null });
  }

  // Removes the rows drawn; they are built again when the list is drawn next.
  release() {
    for (const node of this.nodes.values()) node.remove();
    this.nodes.clear();
    this.dropReused();
  }

  // The node kept for this row's key, or null.
  takeReused(row) {
    if (this.reuse.size === 0) return null;
    const key = this.keyOf(row);
    const node = this.reuse.get(key);
    if (!node) return null;
    this.reuse.delete(key);
    return node;
  }

  // Nodes kept for keys that did not come again; with `keep`, they stay kept (out of the
  // box) for the next draw.
  dropReused(keep = false) {
    for (const node of this.reuse.values()) node.remove();
    if (!keep) this.reuse.clear();
  }

  get total() { return this.tops[this.count]; }
  topOf(row) { return this.tops[row]; }
  // The nodes drawn, by row.
  drawn() { return this.nodes; }

  heightAt(row) {
    const m = this.measure ? this.measured[row] : -1;
    return m >= 0 ? m : this.heightOf(row);
  }

  // Tops from `from` on.
  layout(from) {
    const tops = this.tops;
    for (let k = from; k < this.count; k++) tops[k + 1] = tops[k] + this.heightAt(k);
  }

  // The box's height and the factor from the scroll position to the rows' position.
  scale() {
    const total = this.total;
    const box = Math.min(total, VLIST_MAX_BOX_PX);
    const maxScroll = box - this.scroller.clientHeight;
    const ratio = total > VLIST_MAX_BOX_PX && maxScroll > 0 ? (total - this.scroller.clientHeight) / maxScroll : 1;
    return { box, ratio };
  }

  // Where the box begins in the scroller's content (below whatever precedes it).
  boxTop() {
    const sc = this.scroller;
    return this.box.getBoundingClientRect().top - sc.getBoundingClientRect().top - sc.clientTop + sc.scrollTop;
  }

  // The first row that ends below `y`, by binary search.
  firstEndingBelow(y) {
    let lo = 0;
    let hi = this.count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.tops[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => this.draw());
  }

  // Draws the rows in view and `overscan` px beyond each side. With less than the
  // list's own overscan, the nodes kept for reuse stay kept for the draw that follows.
  draw(overscan = this.overscan) {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    const resized = this.resized;
    this.resized = false;
    if (this.shown()) {
      this.drawing = true;
      try {
        this.drawShown(overscan);
      } finally {
        this.drawing = false;
      }
    }
    this.dropReused(overscan < this.overscan);
    if (resized && this.onResize) this.onResize();
  }

  drawShown(overscan) {
    const sc = this.scroller;
    if (sc.clientWidth !== this.width) {
      // A new width wraps measured rows anew: what was measured no longer holds. Rows of
      // fixed heights stay as they are (a node under the pointer between the two clicks
      // of a double click must not be replaced), unless the owner lays them out anew.
      this.width = sc.clientWidth;
      if (this.measure) {
        this.release();
        this.measured.fill(-1);
      }
      if (this.onWidth) this.onWidth(this.width);
      this.layout(0);
    }
    const boxTop = this.boxTop();
    // A few rounds: rows measured taller or shorter than estimated move the rest.
    for (let round = 0; round < 4; round++) {
      let scale = this.scale();
      this.box.style.height = scale.box + 'px';
      if (this.wantScroll !== null) {
        sc.scrollTop = this.wantScroll;
        this.wantScroll = null;
      }
      const view = (sc.scrollTop - boxTop) * scale.ratio;
      const lo = this.firstEndingBelow(view - overscan);
      const end = view + sc.clientHeight + overscan;
      const kept = new Map();
      const fresh = [];
      for (let k = lo; k < this.count && this.tops[k] < end; k++) {
        let node = this.nodes.get(k);
        if (!node) {
          node = this.takeReused(k) || this.build(k);
          fresh.push(k);
        }
        kept.set(k, node);
      }
      this.dropReused(overscan < this.overscan);
      this.place(kept);
      // Measure what is drawn for the first time; the first row in view stays in place.
      let changed = -1;
      if (this.measure) {
        for (const k of fresh) {
          if (this.measured[k] >= 0) continue;
          const got = kept.get(k).getBoundingClientRect().height;
          if (Math.abs(got - (this.tops[k + 1] - this.tops[k])) > 0.5 && (changed < 0 || k < changed)) changed = k;
          this.measured[k] = got;
        }
      }
      if (changed >= 0) {
        let first = lo;
        while (first + 1 < this.count && this.tops[first + 1] <= view) first++;
        const offset = view - this.tops[first];
        this.layout(changed);
        scale = this.scale();
        this.box.style.height = scale.box + 'px';
        sc.scrollTop = (this.tops[first] + offset) / scale.ratio + boxTop;
      }
      const rel = sc.scrollTop - boxTop;
      const shift = rel - rel * scale.ratio;
      for (const [k, node] of kept) node.style.top = (this.tops[k] + shift) + 'px';
      if (changed < 0) break;
    }
  }

  // The box holds exactly the kept nodes, in row order; nodes kept stay where they are
  // (a focused control in them keeps its focus).
  place(kept) {
    for (const [k, node] of this.nodes) if (!kept.has(k)) node.remove();
    let cursor = this.box.firstChild;
    for (const node of kept.values()) {
      if (node === cursor) cursor = node.nextSibling;
      else this.box.insertBefore(node, cursor);
    }
    this.nodes = kept;
  }

  // Scrolls so that the row begins at the top of the view (as far as the scroller goes),
  // and draws.
  scrollToRow(row) {
    if (row < 0 || row >= this.count || !this.shown()) return;
    this.scroller.scrollTop = this.boxTop() + this.tops[row] / this.scale().ratio;
    this.draw();
  }
}
