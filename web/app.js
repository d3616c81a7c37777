// The page of sonvel-sim --web: the board's state from the WebSocket, drawn
// live; the person's controls sent back as control lines, the language of
// --control and of scenario steps.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

// What the page keeps, bounded: the strip's edges per wire, the decoded
// console bytes, the readings.
const MAX_EDGES = 20000, MAX_BYTES = 4000, MAX_READINGS = 4000;
const view = {
  wires: ['PB4', 'PB5', 'PB1', 'PF1', 'PF2', 'PF3'],
  strip: ['PB4', 'PB5', 'PB1', 'PF1'],
  edges: {},      // wire -> [[t_ns, level]]
  initial: {},    // wire -> level before its first kept edge
  bytes: [],      // [t_ns, byte] on PB1
  readings: [],   // [t_ns, cm, true_cm|null]
  now: 0,         // simulated ns of the latest frame
  state: null,
  seq: 0,
  span: 200e6,    // ns shown on the strip
  frozenAt: null, // the strip's right edge when paused
  lost: 0,
  plotStale: true,
  plotDrawn: 0,
};
for (const w of view.wires) { view.edges[w] = []; view.initial[w] = 0; }
window.sonvelView = view;  // for a test's eyes

// ---- The WebSocket.
let socket = null;
function send(line) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(line);
}
function say(text) { $('message').textContent = text; }
window.sonvelSend = send;  // for a test's hands

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws?token=${encodeURIComponent(token)}`);
  socket.onopen = () => { $('link').textContent = 'live'; $('link').classList.remove('bad'); };
  socket.onclose = () => {
    $('link').textContent = view.state && view.state.stopped ? 'run ended: ' + view.state.stopped : 'disconnected';
    $('link').classList.add('bad');
  };
  socket.onmessage = (event) => {
    let m;
    try { m = JSON.parse(event.data); } catch { return; }
    if (m.type === 'hello') hello(m);
    else if (m.type === 'state') frame(m);
    else if (m.type === 'error') say(m.message);
  };
}

function hello(m) {
  $('firmware').textContent = m.firmware.split('/').pop();
  if (m.gdb !== null) { $('gdb-box').hidden = false; $('gdb').textContent = `127.0.0.1:${m.gdb}`; }
  const q = `?token=${encodeURIComponent(token)}`;
  if (m.vcd) $('dl-vcd').href = '/download/vcd' + q;
  else { $('dl-vcd').classList.add('disabled'); $('dl-vcd').title = 'start sonvel-sim with --vcd FILE to record the waveform'; }
  $('dl-report').href = '/download/report' + q;
  $('dl-wave').href = '/download/wave.svg' + q;
  const fault = $('fault');
  fault.textContent = '';
  for (const f of m.faults) {
    const o = document.createElement('option');
    o.value = o.textContent = f;
    fault.appendChild(o);
  }
}

// ---- Terminals.
function makeTerminal(element) {
  const term = new Terminal({ convertEol: false, cols: 80, rows: 16, fontSize: 13, scrollback: 2000,
    theme: { background: '#000000' } });
  term.open(element);
  return term;
}
const consoleTerm = makeTerminal($('term-console'));
const uart0Term = makeTerminal($('term-uart0'));
window.sonvelTerminals = { console: consoleTerm, uart0: uart0Term };

function bytesOf(text) {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) out[i] = text.charCodeAt(i) & 0xff;
  return out;
}

// Typing is a type step of the control language: printable ASCII as it is,
// every other byte (and the quote and backslash) as \xNN; 256 bytes a line.
function typed(uart) {
  return (data) => {
    const bytes = new TextEncoder().encode(data);
    for (let i = 0; i < bytes.length; i += 256) {
      const text = Array.from(bytes.slice(i, i + 256), (b) => (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c
        ? String.fromCharCode(b) : '\\x' + b.toString(16).padStart(2, '0'))).join('');
      send(`type "${text}" uart=${uart}`);
    }
  };
}
consoleTerm.onData(typed(1));
uart0Term.onData(typed(0));

for (const tab of document.querySelectorAll('#tabs button')) {
  tab.addEventListener('click', () => {
    for (const t of document.querySelectorAll('#tabs button')) t.classList.toggle('on', t === tab);
    $('term-console').hidden = tab.dataset.tab !== 'console';
    $('term-uart0').hidden = tab.dataset.tab !== 'uart0';
  });
}

// ---- A frame of state.
function keepLast(list, most) { if (list.length > most) list.splice(0, list.length - most); }

function frame(m) {
  if (!m.whole && view.seq && m.seq !== view.seq + 1) view.lost += m.seq - view.seq - 1;
  if (!m.whole) view.seq = m.seq;
  view.state = m;
  view.now = m.t;
  if (m.console) consoleTerm.write(bytesOf(m.console));
  if (m.uart0) uart0Term.write(bytesOf(m.uart0));
  for (let i = 0; i < m.console_t.length; ++i) view.bytes.push([m.console_t[i], m.console.charCodeAt(i)]);
  keepLast(view.bytes, MAX_BYTES);
  for (const [wire, t, level] of m.edges) {
    const list = view.edges[view.wires[wire]];
    list.push([t, level]);
    if (list.length > MAX_EDGES) view.initial[view.wires[wire]] = list.splice(0, list.length - MAX_EDGES).pop()[1];
  }
  for (const r of m.readings) view.readings.push(r);
  if (m.readings.length) view.plotStale = true;
  keepLast(view.readings, MAX_READINGS);
  $('strip-lost').hidden = !m.lost.edges;
  status(m);
  boardView.update(m);
  sensorView(m.sensor);
  redraw();
}

const speedButtons = Array.from(document.querySelectorAll('#speed button'));
function seconds(ns) { return (ns / 1e9).toFixed(3) + ' s'; }
function status(m) {
  setText($('sim-time'), seconds(m.t));
  setText($('ratio'), m.ratio.toFixed(2) + '×');
  setText($('cycles'), m.cycles.toLocaleString('en'));
  setText($('pc'), '0x' + m.pc.toString(16).padStart(8, '0'));
  for (const b of speedButtons) if (b.classList.contains('on') !== (b.dataset.speed === m.speed)) b.classList.toggle('on');
  if (m.stopped) setText($('link'), 'run ended: ' + m.stopped);
  else if (view.lost) setText($('link'), `live (this page fell behind: ${view.lost} updates dropped)`);
}

// ---- The board and its buttons.
const boardView = drawBoard($('board'), (name, down) => {
  if (name === 'RESET') { if (down) send('reset'); return; }
  send(`drive-pin pin=${name} level=${down ? 'pressed' : 'released'}`);
});

// ---- The sensor's controls.
let editing = 0;  // the time of the last edit: a frame does not overwrite what the person moves
function sensorView(s) {
  setText($('target-now'), s.target === 'distance' ? `at ${s.cm.toFixed(1)} cm` : s.target === 'silent' ? 'silent' : 'nothing in range');
  if (performance.now() - editing < 1000) return;
  if (document.activeElement !== $('fault') && $('fault').value !== s.fault) $('fault').value = s.fault;
  if (document.activeElement !== $('temperature') && +$('temperature').value !== s.temperature) $('temperature').value = s.temperature;
  if (![$('cm'), $('in'), $('distance')].includes(document.activeElement)) showDistance(s.cm, null);
}
function showDistance(cm, from) {
  const set = (id, v) => { if (from !== id && $(id).value !== String(v)) $(id).value = v; };
  set('distance', Math.round(cm));
  set('cm', +cm.toFixed(1));
  set('in', +(cm / 2.54).toFixed(2));
}
let pendingTarget = null, targetTimer = null;
function setTarget(cm) {
  // At most one line every 50 ms while a slider is dragged; the last one always goes.
  pendingTarget = cm;
  if (targetTimer) return;
  const flush = () => {
    targetTimer = null;
    if (pendingTarget === null) return;
    send(`set target=${+pendingTarget.toFixed(3)}cm`);
    pendingTarget = null;
    targetTimer = setTimeout(flush, 50);
  };
  flush();
}
function distanceInput(from, toCm) {
  const input = $(from);
  input.addEventListener('input', () => {
    const v = parseFloat(input.value);
    if (!Number.isFinite(v) || v < 0) return;
    editing = performance.now();
    const cm = toCm(v);
    showDistance(cm, from);
    setTarget(cm);
  });
}
distanceInput('distance', (v) => v);
distanceInput('cm', (v) => v);
distanceInput('in', (v) => v * 2.54);
$('none').addEventListener('click', () => send('set target=none'));
$('silent').addEventListener('click', () => send('set target=silent'));
$('fault').addEventListener('change', () => { editing = performance.now(); send(`set fault=${$('fault').value}`); });
$('temperature').addEventListener('change', () => {
  const v = parseFloat($('temperature').value);
  if (Number.isFinite(v)) { editing = performance.now(); send(`set temperature=${v}`); }
});
for (const b of document.querySelectorAll('#speed button')) b.addEventListener('click', () => send(`speed ${b.dataset.speed}`));

$('copy-scenario').addEventListener('click', async () => {
  const response = await fetch(`/download/scenario.yaml?token=${encodeURIComponent(token)}`);
  const text = await response.text();
  $('scenario-text').value = text;
  try { await navigator.clipboard.writeText(text); } catch { /* shown in the dialog all the same */ }
  $('scenario-dialog').showModal();
});

// ---- The logic strip: PB4, PB5, PB1 (with its bytes), PF1.
$('strip-pause').addEventListener('click', () => {
  view.frozenAt = view.frozenAt === null ? view.now : null;
  $('strip-pause').classList.toggle('on', view.frozenAt !== null);
});
$('zoom-in').addEventListener('click', () => { view.span = Math.max(1e5, view.span / 2); });
$('zoom-out').addEventListener('click', () => { view.span = Math.min(60e9, view.span * 2); });
$('strip').addEventListener('wheel', (e) => {
  if (view.frozenAt === null) view.frozenAt = view.now;
  view.frozenAt = Math.min(view.now, view.frozenAt + Math.sign(e.deltaY) * view.span / 10);
  $('strip-pause').classList.add('on');
  e.preventDefault();
}, { passive: false });

function levelAt(wire, t) {
  const list = view.edges[wire];
  let lo = 0, hi = list.length;  // the first edge after t
  while (lo < hi) { const mid = (lo + hi) >> 1; if (list[mid][0] <= t) lo = mid + 1; else hi = mid; }
  return lo === 0 ? view.initial[wire] : list[lo - 1][1];
}
function firstAfter(list, t) {
  let lo = 0, hi = list.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (list[mid][0] <= t) lo = mid + 1; else hi = mid; }
  return lo;
}
function fitCanvas(canvas) {
  const w = Math.round(canvas.clientWidth * devicePixelRatio);
  if (w && canvas.width !== w) { canvas.width = w; canvas.height = Math.round(190 * devicePixelRatio); }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
  return [ctx, canvas.width / devicePixelRatio, canvas.height / devicePixelRatio];
}
function drawStrip() {
  const [ctx, width, height] = fitCanvas($('strip'));
  ctx.clearRect(0, 0, width, height);
  const right = view.frozenAt !== null ? view.frozenAt : view.now, left = right - view.span;
  const x = (t) => 48 + (t - left) / view.span * (width - 56);
  const rowH = (height - 16) / view.strip.length;
  ctx.font = '11px monospace';
  view.strip.forEach((wire, row) => {
    const top = 8 + row * rowH, high = top + 6, low = top + rowH - 10;
    ctx.fillStyle = '#8b949e';
    ctx.fillText(wire, 4, (high + low) / 2 + 4);
    ctx.strokeStyle = ['#f5c542', '#4fc3f7', '#81c784', '#e57373'][row];
    ctx.beginPath();
    let level = levelAt(wire, left);
    ctx.moveTo(x(left), level ? high : low);
    const list = view.edges[wire];
    for (let i = firstAfter(list, left); i < list.length && list[i][0] <= right; ++i) {
      const ex = x(list[i][0]);
      ctx.lineTo(ex, level ? high : low);
      level = list[i][1];
      ctx.lineTo(ex, level ? high : low);
    }
    ctx.lineTo(x(right), level ? high : low);
    ctx.stroke();
    if (wire === 'PB1') {
      // The bytes over their frames, where there is room to read them.
      const bitNs = 1e9 / 9600;
      if (bitNs * 10 / view.span * width > 14) {
        ctx.fillStyle = '#c9d1d9';
        for (let i = firstAfter(view.bytes, left - bitNs * 10); i < view.bytes.length && view.bytes[i][0] <= right; ++i) {
          const [t, b] = view.bytes[i];
          const label = b >= 0x20 && b < 0x7f ? `'${String.fromCharCode(b)}'` : '0x' + b.toString(16).padStart(2, '0');
          ctx.fillText(label, x(t + bitNs * 3), high - 1);
        }
      }
    }
  });
  setText($("strip-span"), `${(view.span / 1e6).toPrecision(3)} ms across`);
}

// ---- The plot: readings against the true distance, the last 60 s.
function drawPlot() {
  const [ctx, width, height] = fitCanvas($('plot'));
  ctx.clearRect(0, 0, width, height);
  const right = view.now, left = right - 60e9, top = 400;
  const x = (t) => 40 + (t - left) / 60e9 * (width - 48);
  const y = (cm) => height - 14 - Math.min(cm, top) / top * (height - 24);
  ctx.strokeStyle = '#30363d';
  ctx.fillStyle = '#8b949e';
  ctx.font = '10px sans-serif';
  for (const cm of [0, 100, 200, 300, 400]) {
    ctx.beginPath(); ctx.moveTo(40, y(cm)); ctx.lineTo(width - 8, y(cm)); ctx.stroke();
    ctx.fillText(cm + ' cm', 2, y(cm) + 3);
  }
  ctx.fillStyle = '#f5c542';
  for (const [t, cm] of view.readings) if (t >= left) ctx.fillRect(x(t) - 1.5, y(cm) - 1.5, 3, 3);
  // The true distance over the readings, so that where they part shows.
  ctx.strokeStyle = '#4fc3f7';
  ctx.beginPath();
  let open = false;
  for (const [t, , truth] of view.readings) {
    if (t < left) continue;
    if (truth === null) { open = false; continue; }
    if (open) ctx.lineTo(x(t), y(truth)); else ctx.moveTo(x(t), y(truth));
    open = true;
  }
  ctx.lineWidth = 1.5;
  ctx.stroke();
  ctx.lineWidth = 1;
}

// Drawn when something changed, at most once a display frame: a page left
// open costs next to nothing between the simulator's frames.
let drawPending = false;
function redraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    drawStrip();
    // The plot spans a minute: redrawn for new readings, else once a second.
    const now = performance.now();
    if (view.plotStale || now - view.plotDrawn > 1000) {
      view.plotStale = false;
      view.plotDrawn = now;
      drawPlot();
    }
  });
}
for (const id of ['strip-pause', 'zoom-in', 'zoom-out']) $(id).addEventListener('click', redraw);
$('strip').addEventListener('wheel', redraw);
window.addEventListener('resize', redraw);

connect();
redraw();
