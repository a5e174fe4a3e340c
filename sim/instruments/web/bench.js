// The web bench's page: draws what the board's frames tell (server-sent events from
// /events) and sends the controls to /control with the run's token. No library, no build.
'use strict';

const token = document.querySelector('meta[name="quenza-token"]').content;
const $ = (id) => document.getElementById(id);
const COLORS = ['#1f77b4', '#2ca02c', '#9467bd', '#8c564b', '#17becf', '#bcbd22'];
const KEPT_LINES = 2000;
const PLOT_SECONDS = 30;
const WAVE_SECONDS = 1;

let bench = null;
let events = null;
const run = {
  t: 0, paused: false, speed: 1, ended: '',
  lines: [], atLineStart: true,
  readings: [], byNumber: new Map(),
  samples: [],   // per sensor: [t, cm or null, text]
  traces: [],    // per wire: {edges: [[t, level]...]} with the level before the first
  levels: [], busy: [], counts: [], notes: [],
};
const view = { span: WAVE_SECONDS, back: 0, cursor: null, dragFrom: null };
let dirty = false;

function say(text, ok) {
  const m = $('message');
  m.textContent = text;
  m.className = ok ? 'ok' : 'error';
}

async function control(params) {
  try {
    const reply = await fetch('/control?' + new URLSearchParams(params), {
      method: 'POST', headers: { 'X-Quenza-Token': token },
    });
    const body = await reply.json();
    say(body.message, body.ok);
    return body.ok;
  } catch (e) {
    say('the board does not answer: ' + e, false);
    return false;
  }
}

function stamp(t) {
  return '[' + t.toFixed(6).padStart(11) + '] ';
}

// --- what a frame tells ---

function clearRun() {
  run.lines = [];
  run.atLineStart = true;
  run.readings = [];
  run.byNumber = new Map();
  run.samples = bench.sensors.map(() => []);
  run.traces = bench.wires.map(() => ({ edges: [] }));
  run.notes = [];
}

function addSerial(pieces) {
  for (const [t, text] of pieces) {
    if (run.atLineStart) run.lines.push({ t, text: '' });
    const line = run.lines[run.lines.length - 1];
    const ends = text.endsWith('\n');
    line.text += text.replace(/[\r\n]/g, '');
    run.atLineStart = ends;
  }
  if (run.lines.length > KEPT_LINES) run.lines.splice(0, run.lines.length - KEPT_LINES);
}

function addTraces(traces) {
  traces.forEach(([from, start, flat], i) => {
    const trace = run.traces[i];
    const edges = trace.edges;
    const last = edges.length ? edges[edges.length - 1][1] : null;
    if (last !== start) edges.push([from, start]);
    for (let k = 0; k < flat.length; k += 2) edges.push([flat[k], flat[k + 1]]);
    run.busy[i] = flat.length > 0;
    // Only the last second is shown; the last edge before it gives the level at its start.
    const cutoff = run.t - WAVE_SECONDS;
    let drop = 0;
    while (drop + 1 < edges.length && edges[drop + 1][0] <= cutoff) drop++;
    if (drop) edges.splice(0, drop);
  });
}

function receive(m) {
  if (m.type === 'snapshot') clearRun();
  run.t = m.t;
  run.paused = m.paused;
  run.speed = m.speed;
  addSerial(m.serial);
  for (const [n, s, t, cm, text, verdict, truth] of m.readings) {
    const r = { n, s, t, cm, text, verdict, truth };
    run.readings.push(r);
    run.byNumber.set(n, r);
  }
  for (const [n, right, truth] of m.verdicts) {
    const r = run.byNumber.get(n);
    if (r) { r.verdict = right; r.truth = truth; }
  }
  for (const [s, t, cm, text] of m.samples) run.samples[s - 1].push([t, cm, text]);
  const plotFrom = run.t - 2 * PLOT_SECONDS;
  while (run.readings.length && run.readings[0].t < plotFrom) run.byNumber.delete(run.readings.shift().n);
  for (const list of run.samples) while (list.length > 1 && list[1][0] < plotFrom) list.shift();
  addTraces(m.traces);
  if (m.levels.length) run.levels = m.levels;
  if (m.counts.length) run.counts = m.counts;
  for (const note of m.notes) run.notes.push(note);
  if (run.notes.length > 200) run.notes.splice(0, run.notes.length - 200);
  if (m.ended) {
    run.ended = m.ended;
    events.close();
  }
  if (!dirty) {
    dirty = true;
    requestAnimationFrame(render);
  }
}

// --- drawing ---

function render() {
  dirty = false;
  $('time').textContent = run.t.toFixed(6) + ' s';
  const state = $('state');
  state.textContent = run.ended ? run.ended : run.paused ? 'paused' : 'running';
  state.className = run.ended ? 'ended' : run.paused ? 'paused' : '';
  $('pause').textContent = run.paused ? 'Resume' : 'Pause';
  const speed = $('speed');
  if (document.activeElement !== speed) {
    const value = String(run.speed);
    if (![...speed.options].some((o) => o.value === value)) speed.add(new Option(value + 'x', value));
    speed.value = value;
  }
  renderSerial();
  renderDrawing();
  renderPlot();
  renderWaves();
  renderMonitor();
  const notes = $('notes');
  if (notes.childElementCount !== run.notes.length || notes.dataset.last !== run.notes[run.notes.length - 1]) {
    notes.replaceChildren(...run.notes.map((n) => Object.assign(document.createElement('li'), { textContent: n })));
    notes.dataset.last = run.notes[run.notes.length - 1] || '';
    notes.scrollTop = notes.scrollHeight;
  }
}

function renderSerial() {
  const pre = $('serial');
  const stamped = $('timestamps').checked;
  const text = run.lines.map((l) => (stamped ? stamp(l.t) : '') + l.text).join('\n');
  if (pre.textContent === text) return;
  const follow = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = text;
  if (follow) pre.scrollTop = pre.scrollHeight;
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(parent, name, attributes, text) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  parent.appendChild(e);
  return e;
}

// The chip on the left, its wired pins on its right edge; the sensors and the serial adapter
// on the right; one wire a pin, to every part on it.
function buildDrawing() {
  const d = $('drawing');
  const pins = bench.wires.map((w) => w.pin);
  const pinY = (pin) => 40 + pins.indexOf(pin) * 26;
  const partTop = (j) => 14 + j * 62;
  const height = Math.max(pinY(pins[pins.length - 1]) + 30, partTop(bench.sensors.length) + 70);
  d.setAttribute('height', height);
  svg(d, 'rect', { x: 10, y: 14, width: 150, height: height - 28, fill: '#333', rx: 4 });
  svg(d, 'text', { x: 22, y: 34, fill: '#fff' }, bench.chip);
  pins.forEach((pin) => svg(d, 'text', { x: 120, y: pinY(pin) + 4, fill: '#fff' }, pin));
  const ends = [];  // per wire: the part pins it reaches
  bench.wires.forEach(() => ends.push([]));
  const wireOf = (pin) => pins.indexOf(pin);
  bench.sensors.forEach((s, j) => {
    const y = partTop(j);
    svg(d, 'rect', { x: 400, y, width: 150, height: 52, fill: '#dbe8f4', stroke: '#678' });
    svg(d, 'text', { x: 440, y: y + 16 }, s.label);
    svg(d, 'text', { x: 404, y: y + 30 }, 'TRIG');
    svg(d, 'text', { x: 404, y: y + 46 }, 'ECHO');
    ends[wireOf(s.trigger)].push(y + 26);
    ends[wireOf(s.echo)].push(y + 42);
  });
  const ay = partTop(bench.sensors.length);
  svg(d, 'rect', { x: 400, y: ay, width: 150, height: 52, fill: '#e9e4d4', stroke: '#876' });
  svg(d, 'text', { x: 430, y: ay + 16 }, 'serial adapter ' + bench.serial.baud);
  svg(d, 'text', { x: 404, y: ay + 30 }, 'RX');
  svg(d, 'text', { x: 404, y: ay + 46 }, 'TX');
  ends[wireOf(bench.serial.tx)].push(ay + 26);
  ends[wireOf(bench.serial.rx)].push(ay + 42);
  bench.wires.forEach((w, i) => {
    const y = pinY(w.pin);
    const x = 190 + i * 22;
    const points = [];
    for (const to of ends[i]) points.push(`M160,${y} H${x} V${to} H400`);
    svg(d, 'path', { d: points.join(' '), class: 'wire low', id: 'wire-' + i });
    svg(d, 'title', {}, w.name);
  });
}

function renderDrawing() {
  bench.wires.forEach((w, i) => {
    const e = document.getElementById('wire-' + i);
    if (e) e.setAttribute('class', 'wire ' + (run.levels[i] ? 'high' : 'low') + (run.busy[i] ? ' busy' : ''));
  });
}

function axes(ctx, box, x0, x1, y0, y1, xunit, yunit) {
  ctx.strokeStyle = '#999';
  ctx.fillStyle = '#444';
  ctx.font = '11px "DejaVu Sans", sans-serif';
  ctx.lineWidth = 1;
  ctx.strokeRect(box.l, box.t, box.w, box.h);
  const ticks = (a, b, n) => {
    const step = Math.pow(10, Math.floor(Math.log10((b - a) / n)));
    const k = [1, 2, 5, 10].find((f) => (b - a) / (step * f) <= n) * step;
    const out = [];
    for (let v = Math.ceil(a / k) * k; v <= b + 1e-12; v += k) out.push(v);
    return out;
  };
  for (const v of ticks(x0, x1, 8)) {
    const x = box.l + (v - x0) / (x1 - x0) * box.w;
    const label = xunit(v);
    const width = ctx.measureText(label).width;
    ctx.fillText(label, Math.max(2, Math.min(x - width / 2, box.l + box.w - width)), box.t + box.h + 14);
    ctx.beginPath(); ctx.moveTo(x, box.t + box.h); ctx.lineTo(x, box.t + box.h + 4); ctx.stroke();
  }
  for (const v of ticks(y0, y1, 5)) {
    const y = box.t + box.h - (v - y0) / (y1 - y0) * box.h;
    ctx.fillText(yunit(v), 4, y + 4);
    ctx.strokeStyle = '#eee';
    ctx.beginPath(); ctx.moveTo(box.l + 1, y); ctx.lineTo(box.l + box.w - 1, y); ctx.stroke();
    ctx.strokeStyle = '#999';
  }
}

function renderPlot() {
  const c = $('readings');
  const ctx = c.getContext('2d');
  ctx.clearRect(0, 0, c.width, c.height);
  const box = { l: 44, t: 10, w: c.width - 54, h: c.height - 40 };
  const x1 = Math.max(run.t, 1);
  const x0 = Math.max(0, x1 - PLOT_SECONDS);
  let top = 50;
  for (const list of run.samples) for (const [t, cm] of list) if (t >= x0 && cm !== null) top = Math.max(top, cm);
  for (const r of run.readings) if (r.t >= x0 && r.cm !== null) top = Math.max(top, r.cm);
  top = Math.min(top * 1.1, 10000);
  axes(ctx, box, x0, x1, 0, top, (v) => v.toFixed(1) + ' s', (v) => v.toFixed(0));
  const X = (t) => box.l + (t - x0) / (x1 - x0) * box.w;
  const Y = (cm) => box.t + box.h - Math.min(cm, top) / top * box.h;
  run.samples.forEach((list, s) => {
    ctx.strokeStyle = COLORS[s % COLORS.length];
    ctx.fillStyle = 'rgba(128,128,128,0.18)';
    ctx.lineWidth = 2;
    ctx.beginPath();
    let pen = false;
    list.forEach(([t, cm], k) => {
      const next = k + 1 < list.length ? list[k + 1][0] : run.t;
      if (next < x0) return;
      const a = X(Math.max(t, x0)), b = X(Math.min(next, x1));
      if (cm === null) {  // open, absent, stuck: a grey span
        ctx.fillRect(a, box.t + box.h - 8 - 8 * s, Math.max(b - a, 1), 8);
        pen = false;
        return;
      }
      // From sample to sample: a ramp as a slope, a step within one sample's time.
      if (!pen) ctx.moveTo(a, Y(cm)); else ctx.lineTo(a, Y(cm));
      if (k + 1 >= list.length) ctx.lineTo(b, Y(cm));
      pen = true;
    });
    ctx.stroke();
  });
  for (const r of run.readings) {
    if (r.t < x0) continue;
    const x = X(r.t), y = Y(r.cm === null ? 0 : r.cm);
    if (r.verdict === 0) {
      ctx.strokeStyle = '#d62728';
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(x - 4, y - 4); ctx.lineTo(x + 4, y + 4);
      ctx.moveTo(x + 4, y - 4); ctx.lineTo(x - 4, y + 4);
      ctx.stroke();
      continue;
    }
    ctx.fillStyle = r.verdict === 1 ? '#ff7f0e' : '#aaa';
    ctx.beginPath();
    ctx.arc(x, y, 3, 0, 2 * Math.PI);
    ctx.fill();
  }
  ctx.font = '11px "DejaVu Sans", sans-serif';
  bench.sensors.forEach((s, i) => {
    ctx.fillStyle = COLORS[i % COLORS.length];
    ctx.fillText(s.label + ' (cm)', box.l + 8 + i * 90, box.t + 12);
  });
}

function waveWindow() {
  const end = run.t - view.back;
  return [end - view.span, end];
}

function renderWaves() {
  const c = $('waves');
  const ctx = c.getContext('2d');
  const rows = bench.wires.length;
  const rowHeight = 30;
  if (c.height !== rows * rowHeight + 30) c.height = rows * rowHeight + 30;
  ctx.clearRect(0, 0, c.width, c.height);
  const box = { l: 120, t: 4, w: c.width - 130, h: rows * rowHeight };
  const [w0, w1] = waveWindow();
  const X = (t) => box.l + (t - w0) / (w1 - w0) * box.w;
  // The time axis counts back from the window's end.
  const unit = view.span >= 2e-3 ? [1e3, ' ms'] : [1e6, ' µs'];
  axes(ctx, box, w0 - w1, 0, 0, 1, (v) => Math.round(v * unit[0] * 1000) / 1000 + unit[1], () => '');
  ctx.clearRect(0, box.t + 1, box.l - 2, box.h);
  bench.wires.forEach((w, i) => {
    const yHigh = box.t + i * rowHeight + 6, yLow = yHigh + rowHeight - 12;
    ctx.fillStyle = '#222';
    ctx.fillText(w.name, 4, yLow - 2);
    const edges = run.traces[i].edges;
    ctx.strokeStyle = COLORS[i % COLORS.length];
    ctx.lineWidth = 2;
    ctx.beginPath();
    let level = edges.length ? edges[0][1] : run.levels[i];
    let x = box.l;
    ctx.moveTo(x, level ? yHigh : yLow);
    for (const [t, l] of edges) {
      if (t <= w0) { level = l; ctx.moveTo(box.l, level ? yHigh : yLow); continue; }
      if (t > w1) break;
      x = X(t);
      ctx.lineTo(x, level ? yHigh : yLow);
      ctx.lineTo(x, l ? yHigh : yLow);
      level = l;
    }
    ctx.lineTo(box.l + box.w, level ? yHigh : yLow);
    ctx.stroke();
  });
  if (view.cursor !== null && view.cursor.t >= w0 && view.cursor.t <= w1) {
    ctx.strokeStyle = '#d62728';
    ctx.beginPath();
    ctx.moveTo(X(view.cursor.t), box.t);
    ctx.lineTo(X(view.cursor.t), box.t + box.h);
    ctx.stroke();
  }
}

// The edges on either side of the cursor on its row, and the time between them.
function describeCursor() {
  const { t, row } = view.cursor;
  const edges = run.traces[row].edges;
  let before = null, after = null;
  for (const e of edges) {
    if (e[0] <= t) before = e; else { after = e; break; }
  }
  const name = bench.wires[row].name;
  if (!before || !after || before === edges[0]) {
    $('cursor').textContent = `${name} at ${t.toFixed(6)} s: no edge on both sides`;
    return;
  }
  const us = (after[0] - before[0]) * 1e6;
  $('cursor').textContent = `${name} ${before[1] ? 'high' : 'low'} for ${us.toFixed(1)} µs ` +
    `(${before[0].toFixed(6)} to ${after[0].toFixed(6)} s)`;
}

function renderMonitor() {
  const table = $('monitor');
  const rows = bench.sensors.map((s, i) => [s.label, ...(run.counts[i] || bench.misuses.map(() => 0))]);
  const html = '<tr><th></th>' + bench.misuses.map((m) => `<th>${m}</th>`).join('') + '</tr>' +
    rows.map((r) => '<tr>' + r.map((v, k) => (k ? `<td>${v}</td>` : `<th>${v}</th>`)).join('') + '</tr>').join('');
  if (table.innerHTML !== html) table.innerHTML = html;
}

// --- controls ---

function buildControls() {
  const box = $('sensors');
  bench.sensors.forEach((s, i) => {
    const row = document.createElement('div');
    row.className = 'sensor';
    const label = Object.assign(document.createElement('span'), {
      textContent: `${s.label} (trig ${s.trigger}, echo ${s.echo})`,
    });
    const input = Object.assign(document.createElement('input'), {
      type: 'text', id: s.name, value: s.setting, title: '40cm, 580us, open, absent, stuck; Enter applies',
    });
    const slider = Object.assign(document.createElement('input'), {
      type: 'range', id: s.name + '-slider', min: 2, max: 400, step: 1,
      value: parseFloat(s.setting) || 100,
    });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') control({ action: 'sensor', name: s.name, value: input.value.trim() });
    });
    slider.addEventListener('change', () => {
      input.value = slider.value + 'cm';
      control({ action: 'sensor', name: s.name, value: input.value });
    });
    row.append(label, input, slider);
    box.appendChild(row);
    run.samples[i] = [];
  });
  for (const f of bench.faults) $('fault').add(new Option(f.name + (f.name.endsWith(':') ? 'N' : ''), f.name));
  $('irq').max = bench.irqs - 1;
  $('inject').addEventListener('click', () => {
    const name = $('fault').value;
    control({ action: 'fault', value: name.endsWith(':') ? name + $('irq').value : name });
  });
  $('pause').addEventListener('click', () => control({ action: run.paused ? 'resume' : 'pause' }));
  $('reset').addEventListener('click', () => control({ action: 'reset' }));
  $('speed').addEventListener('change', () => control({ action: 'speed', value: $('speed').value }));
  $('timestamps').addEventListener('change', renderSerial);
  $('clear').addEventListener('click', () => { run.lines = []; run.atLineStart = true; renderSerial(); });
  $('save').addEventListener('click', () => {
    const text = $('serial').textContent + '\n';
    const link = Object.assign(document.createElement('a'), {
      href: URL.createObjectURL(new Blob([text], { type: 'text/plain' })), download: 'serial.log',
    });
    link.click();
    URL.revokeObjectURL(link.href);
  });
  const waves = $('waves');
  const zoom = (factor) => {
    view.span = Math.min(WAVE_SECONDS, Math.max(20e-6, view.span * factor));
    view.back = Math.min(view.back, WAVE_SECONDS - view.span);
    renderWaves();
  };
  $('zoom-in').addEventListener('click', () => zoom(0.5));
  $('zoom-out').addEventListener('click', () => zoom(2));
  $('zoom-all').addEventListener('click', () => { view.span = WAVE_SECONDS; view.back = 0; renderWaves(); });
  waves.addEventListener('wheel', (e) => { e.preventDefault(); zoom(e.deltaY < 0 ? 0.8 : 1.25); });
  waves.addEventListener('mousedown', (e) => { view.dragFrom = { x: e.offsetX, back: view.back, moved: false }; });
  waves.addEventListener('mousemove', (e) => {
    if (!view.dragFrom) return;
    const dx = e.offsetX - view.dragFrom.x;
    if (Math.abs(dx) > 3) view.dragFrom.moved = true;
    const perPixel = view.span / (waves.width - 130);
    view.back = Math.min(WAVE_SECONDS - view.span, Math.max(0, view.dragFrom.back + dx * perPixel));
    renderWaves();
  });
  waves.addEventListener('mouseup', (e) => {
    const drag = view.dragFrom;
    view.dragFrom = null;
    if (drag && drag.moved) return;
    const [w0, w1] = waveWindow();
    const t = w0 + (e.offsetX - 120) / (waves.width - 130) * (w1 - w0);
    const row = Math.min(bench.wires.length - 1, Math.max(0, Math.floor((e.offsetY - 4) / 30)));
    view.cursor = { t, row };
    describeCursor();
    renderWaves();
  });
}

function connect() {
  events = new EventSource('/events');
  events.onmessage = (e) => receive(JSON.parse(e.data));
  events.onerror = () => {
    if (run.ended) return;
    $('state').textContent = 'reconnecting';
    $('state').className = 'lost';
  };
}

async function start() {
  bench = await (await fetch('/bench.json')).json();
  clearRun();
  buildDrawing();
  buildControls();
  connect();
}

start();
