// Draws the console's pictures: the events-per-minute chart (SVG, made by
// the page itself, no library) and the access-point cards. Only rendering:
// the numbers come from rate.js and apview.js. Device text goes in as text.

import { SEVERITIES, scaleTop, seriesSummary } from './rate.js';
import { apSummary } from './apview.js';
import { valueBreaks } from './events.js';
import { clockText, momentText } from './timefmt.js';

const SVG = 'http://www.w3.org/2000/svg';

function svg(name, attrs = {}) {
  const el = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

const hm = (ms) => clockText(ms).slice(0, 5);

// The words a person reads for each severity, as the log colours them.
export const SEVERITY_WORDS = Object.freeze({ bad: 'bad', neutral: 'neutral', good: 'good' });

function minuteText(m) {
  const parts = SEVERITIES.filter((k) => m[k]).map((k) => `${m[k]} ${SEVERITY_WORDS[k]}`);
  return `${hm(m.startMs)}: ${parts.length ? parts.join(', ') : 'no events'}`;
}

// Draws `series` (rate.js) into `box`, as wide as the box is, one stacked
// bar per minute, bad at the bottom. Writes its totals into `summaryEl`.
export function drawRateChart(box, summaryEl, series) {
  const width = Math.max(200, Math.floor(box.clientWidth));
  const height = 132;
  const pad = { left: 28, right: 6, top: 8, bottom: 20 };
  const plotW = width - pad.left - pad.right;
  const plotH = height - pad.top - pad.bottom;
  const sum = seriesSummary(series);
  const top = scaleTop(sum.peak ? sum.peak.total : 0);
  const slot = plotW / series.length;
  const y = (n) => pad.top + plotH - (n / top) * plotH;

  const root = svg('svg', { width, height, viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-labelledby': 'rate-heading rate-summary' });
  const axis = svg('g', { class: 'axis', 'aria-hidden': 'true' });
  for (const n of [0, top / 2, top]) {
    axis.append(svg('line', { x1: pad.left, x2: width - pad.right, y1: y(n), y2: y(n), class: n === 0 ? 'base' : 'grid' }));
    const label = svg('text', { x: pad.left - 4, y: y(n) + 4, 'text-anchor': 'end' });
    label.textContent = String(n);
    axis.append(label);
  }
  // Clock times under the oldest, the middle and the present minute.
  for (const [i, anchor] of [[0, 'start'], [Math.floor(series.length / 2), 'middle'], [series.length - 1, 'end']]) {
    const x = anchor === 'start' ? pad.left : anchor === 'end' ? width - pad.right : pad.left + (i + 0.5) * slot;
    const label = svg('text', { x, y: height - 5, 'text-anchor': anchor });
    label.textContent = hm(series[i].startMs);
    axis.append(label);
  }
  root.append(axis);

  const bars = svg('g', { class: 'bars' });
  series.forEach((m, i) => {
    if (!m.total) return;
    const g = svg('g', { class: 'minute', 'data-start': m.startMs, 'data-total': m.total });
    const title = svg('title');
    title.textContent = minuteText(m);
    g.append(title);
    let below = 0;
    for (const k of SEVERITIES) {
      if (!m[k]) continue;
      const y0 = y(below);
      const y1 = y(below + m[k]);
      g.append(svg('rect', {
        class: `seg seg-${k}`,
        'data-severity': k,
        'data-count': m[k],
        x: (pad.left + i * slot + slot * 0.1).toFixed(2),
        width: Math.max(1, slot * 0.8).toFixed(2),
        y: y1.toFixed(2),
        height: Math.max(0.5, y0 - y1).toFixed(2),
      }));
      below += m[k];
    }
    bars.append(g);
  });
  root.append(bars);
  box.replaceChildren(root);

  const legend = SEVERITIES.map((k) => `${sum[k]} ${SEVERITY_WORDS[k]}`).join(', ');
  const peak = sum.peak ? `; busiest minute ${hm(sum.peak.startMs)} with ${sum.peak.total}` : '';
  summaryEl.textContent = sum.total
    ? `${sum.total} ${sum.total === 1 ? 'event' : 'events'} (${legend})${peak}. Poll results are not counted.`
    : 'No events in the last hour (poll results are not counted).';
}

// Appends `text` to `el` with a line-break opportunity between its words.
export function appendBreakable(el, text) {
  for (const piece of valueBreaks(text)) el.append(piece, document.createElement('wbr'));
}

const MAX_CHIPS = 24;

// Draws the access points (apview.js's apList) as cards into `listEl`.
export function drawAccessPoints(listEl, summaryEl, list, nowMs) {
  summaryEl.textContent = apSummary(list);
  const cards = list.map((ap) => {
    const li = document.createElement('li');
    li.className = 'ap';
    li.dataset.tone = ap.tone;
    li.dataset.state = ap.state;
    li.dataset.ap = ap.id === null ? '' : ap.id;
    const head = document.createElement('p');
    head.className = 'ap-head';
    const name = document.createElement('strong');
    name.className = 'ap-id';
    if (ap.id === null) name.textContent = 'access point not named';
    else appendBreakable(name, ap.id);
    const state = document.createElement('span');
    state.className = 'ap-state';
    state.textContent = ap.state;
    head.append(name, ' ', state);

    const count = document.createElement('p');
    count.className = 'ap-count';
    count.textContent = `${ap.clients.length} ${ap.clients.length === 1 ? 'client' : 'clients'}`;
    const chips = document.createElement('ul');
    chips.className = 'clients';
    for (const c of ap.clients.slice(0, MAX_CHIPS)) {
      const chip = document.createElement('li');
      chip.textContent = c.text;
      chip.title = `associated since ${momentText(c.since, nowMs)}`;
      chips.append(chip);
    }
    if (ap.clients.length > MAX_CHIPS) {
      const more = document.createElement('li');
      more.className = 'more';
      more.textContent = `and ${ap.clients.length - MAX_CHIPS} more`;
      chips.append(more);
    }
    li.append(head, count);
    if (ap.clients.length) li.append(chips);
    if (ap.last) {
      const last = document.createElement('p');
      last.className = 'ap-last';
      appendBreakable(last, ap.last.name);
      last.append(` at ${momentText(ap.last.at, nowMs)}`);
      li.append(last);
    }
    return li;
  });
  listEl.replaceChildren(...cards);
}
