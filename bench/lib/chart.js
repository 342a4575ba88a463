'use strict';
// The round-trip distributions as one SVG: one panel per placement, one line
// per variant. Latency runs along a log axis; the vertical axis is the
// percentile on a scale that stretches the tail (equal steps for 0, 90, 99
// and 99.9%), so that medians and tails both stay readable.
const { quantile } = require('./stats');

const COLORS = {
  a: '#4d4d4d',
  b: '#d62728',
  c: '#1f77b4',
  d: '#2ca02c',
  e: '#9467bd',
  w: '#ff7f0e',
  'w-spin': '#8c564b',
};
const WIDTH = 760;
const PANEL_HEIGHT = 300;
const MARGIN = { left: 64, right: 190, top: 36, bottom: 44 };
const TAIL_TICKS = [0, 0.5, 0.9, 0.99, 0.999];
// The deepest percentile drawn: 99.9%, where 20,000 round trips still hold 20 beyond it.
const MAX_TAIL = 3;

const tail = (p) => -Math.log10(1 - p);

function escapeXml(text) {
  return String(text).replace(/[<>&"]/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;' })[c]);
}

function formatUs(us) {
  if (us >= 1000) return `${+(us / 1000).toPrecision(3)} ms`;
  return `${+us.toPrecision(3)} µs`;
}

// Points (latency in µs, tail-scaled percentile) of one sorted distribution.
function curve(sortedNs, steps = 160) {
  const maxTail = Math.min(MAX_TAIL, Math.log10(sortedNs.length));
  const points = [];
  for (let i = 0; i <= steps; i++) {
    const u = (maxTail * i) / steps;
    const p = 1 - 10 ** -u;
    points.push([quantile(sortedNs, p) / 1000, u]);
  }
  return points;
}

// The document's opening lines: size, background and title.
function openSvg(height, title) {
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${WIDTH}" height="${height}" viewBox="0 0 ${WIDTH} ${height}" font-family="sans-serif" font-size="11">`,
    `<rect width="100%" height="100%" fill="#ffffff"/>`,
    `<text x="${WIDTH / 2}" y="18" text-anchor="middle" font-size="14">${escapeXml(title)}</text>`,
  ];
}

// One variant's legend entry, the n-th, beside the panel at `top`.
function legendEntry(out, top, plotW, n, color, label) {
  const ly = top + MARGIN.top + 8 + n * 18;
  const lx = MARGIN.left + plotW + 14;
  out.push(`<line x1="${lx}" y1="${ly}" x2="${lx + 18}" y2="${ly}" stroke="${color}" stroke-width="2.5"/>`);
  out.push(`<text x="${lx + 24}" y="${ly}" dominant-baseline="middle">${escapeXml(label)}</text>`);
}

// panels: [{ title, series: [{ key, label, sortedNs }] }]
function renderChart(panels, { title }) {
  const all = panels.flatMap((panel) =>
    panel.series.flatMap((s) => [s.sortedNs[0], s.sortedNs[s.sortedNs.length - 1]]),
  );
  const lowDecade = Math.floor(Math.log10(Math.max(Math.min(...all) / 1000, 1e-3)));
  const highDecade = Math.ceil(Math.log10(Math.max(...all) / 1000));
  const plotW = WIDTH - MARGIN.left - MARGIN.right;
  const plotH = PANEL_HEIGHT - MARGIN.top - MARGIN.bottom;
  const x = (us) => MARGIN.left + ((Math.log10(us) - lowDecade) / (highDecade - lowDecade || 1)) * plotW;
  const out = openSvg(28 + panels.length * PANEL_HEIGHT, title);
  panels.forEach((panel, index) => {
    const top = 28 + index * PANEL_HEIGHT;
    const maxTail = Math.max(...panel.series.map((s) => Math.min(MAX_TAIL, Math.log10(s.sortedNs.length))));
    const y = (u) => top + MARGIN.top + plotH - (u / maxTail) * plotH;
    out.push(
      `<text x="${MARGIN.left}" y="${top + 22}" font-size="12" font-weight="bold">${escapeXml(panel.title)}</text>`,
    );
    out.push(
      `<rect x="${MARGIN.left}" y="${top + MARGIN.top}" width="${plotW}" height="${plotH}" fill="none" stroke="#999"/>`,
    );
    for (let decade = lowDecade; decade <= highDecade; decade++) {
      for (const mantissa of [1, 2, 5]) {
        const us = mantissa * 10 ** decade;
        if (Math.log10(us) > highDecade) continue;
        const px = x(us).toFixed(1);
        const major = mantissa === 1;
        out.push(
          `<line x1="${px}" y1="${top + MARGIN.top}" x2="${px}" y2="${top + MARGIN.top + plotH}" stroke="${major ? '#ccc' : '#eee'}"/>`,
        );
        if (major || highDecade - lowDecade <= 3) {
          out.push(
            `<text x="${px}" y="${top + MARGIN.top + plotH + 14}" text-anchor="middle">${escapeXml(formatUs(us))}</text>`,
          );
        }
      }
    }
    for (const p of TAIL_TICKS) {
      if (tail(p) > maxTail + 1e-9) continue;
      const py = y(tail(p)).toFixed(1);
      out.push(`<line x1="${MARGIN.left}" y1="${py}" x2="${MARGIN.left + plotW}" y2="${py}" stroke="#eee"/>`);
      out.push(
        `<text x="${MARGIN.left - 6}" y="${py}" text-anchor="end" dominant-baseline="middle">${+(p * 100).toFixed(2)}%</text>`,
      );
    }
    out.push(
      `<text x="${MARGIN.left + plotW / 2}" y="${top + PANEL_HEIGHT - 8}" text-anchor="middle">round trip (log scale)</text>`,
    );
    out.push(
      `<text transform="translate(14 ${top + MARGIN.top + plotH / 2}) rotate(-90)" text-anchor="middle">percentile</text>`,
    );
    panel.series.forEach((series, n) => {
      const color = COLORS[series.key] || '#000';
      const path = curve(series.sortedNs)
        .map(([us, u], i) => `${i ? 'L' : 'M'}${x(Math.max(us, 10 ** lowDecade)).toFixed(1)} ${y(u).toFixed(1)}`)
        .join(' ');
      out.push(`<path d="${path}" fill="none" stroke="${color}" stroke-width="1.8"/>`);
      legendEntry(out, top, plotW, n, color, series.label);
    });
  });
  out.push('</svg>');
  return out.join('\n') + '\n';
}

function formatBytes(bytes) {
  if (bytes >= 1024) return `${+(bytes / 1024).toPrecision(3)} KiB`;
  return `${bytes} B`;
}

// Median round trip against payload size, both on log axes: one panel per
// placement, one line per variant.
// panels: [{ title, series: [{ key, label, points: [[bytes, medianNs]] }] }]
function renderPayloadChart(panels, { title }) {
  const points = panels.flatMap((panel) => panel.series.flatMap((s) => s.points));
  const sizes = points.map(([bytes]) => bytes);
  const latencies = points.map(([, ns]) => ns / 1000);
  const lowX = Math.log2(Math.min(...sizes));
  const highX = Math.log2(Math.max(...sizes));
  const lowY = Math.floor(Math.log10(Math.min(...latencies)));
  const highY = Math.ceil(Math.log10(Math.max(...latencies)));
  const plotW = WIDTH - MARGIN.left - MARGIN.right;
  const plotH = PANEL_HEIGHT - MARGIN.top - MARGIN.bottom;
  const x = (bytes) => MARGIN.left + ((Math.log2(bytes) - lowX) / (highX - lowX || 1)) * plotW;
  const out = openSvg(28 + panels.length * PANEL_HEIGHT, title);
  panels.forEach((panel, index) => {
    const top = 28 + index * PANEL_HEIGHT;
    const y = (us) => top + MARGIN.top + plotH - ((Math.log10(us) - lowY) / (highY - lowY || 1)) * plotH;
    out.push(
      `<text x="${MARGIN.left}" y="${top + 22}" font-size="12" font-weight="bold">${escapeXml(panel.title)}</text>`,
    );
    out.push(
      `<rect x="${MARGIN.left}" y="${top + MARGIN.top}" width="${plotW}" height="${plotH}" fill="none" stroke="#999"/>`,
    );
    for (const bytes of [...new Set(sizes)]) {
      const px = x(bytes).toFixed(1);
      out.push(`<line x1="${px}" y1="${top + MARGIN.top}" x2="${px}" y2="${top + MARGIN.top + plotH}" stroke="#eee"/>`);
      out.push(
        `<text x="${px}" y="${top + MARGIN.top + plotH + 14}" text-anchor="middle">${escapeXml(formatBytes(bytes))}</text>`,
      );
    }
    for (let decade = lowY; decade <= highY; decade++) {
      for (const mantissa of [1, 2, 5]) {
        const us = mantissa * 10 ** decade;
        if (Math.log10(us) > highY) continue;
        const py = y(us).toFixed(1);
        out.push(
          `<line x1="${MARGIN.left}" y1="${py}" x2="${MARGIN.left + plotW}" y2="${py}" stroke="${mantissa === 1 ? '#ccc' : '#eee'}"/>`,
        );
        out.push(
          `<text x="${MARGIN.left - 6}" y="${py}" text-anchor="end" dominant-baseline="middle">${escapeXml(formatUs(us))}</text>`,
        );
      }
    }
    out.push(
      `<text x="${MARGIN.left + plotW / 2}" y="${top + PANEL_HEIGHT - 8}" text-anchor="middle">payload (log scale)</text>`,
    );
    out.push(
      `<text transform="translate(14 ${top + MARGIN.top + plotH / 2}) rotate(-90)" text-anchor="middle">median round trip</text>`,
    );
    panel.series.forEach((series, n) => {
      const color = COLORS[series.key] || '#000';
      const path = series.points
        .map(([bytes, ns], i) => `${i ? 'L' : 'M'}${x(bytes).toFixed(1)} ${y(ns / 1000).toFixed(1)}`)
        .join(' ');
      out.push(`<path d="${path}" fill="none" stroke="${color}" stroke-width="1.8"/>`);
      for (const [bytes, ns] of series.points) {
        out.push(`<circle cx="${x(bytes).toFixed(1)}" cy="${y(ns / 1000).toFixed(1)}" r="2.5" fill="${color}"/>`);
      }
      legendEntry(out, top, plotW, n, color, series.label);
    });
  });
  out.push('</svg>');
  return out.join('\n') + '\n';
}

module.exports = { renderChart, renderPayloadChart, formatBytes };
