// The LaunchPad drawn in SVG: the chip, the RGB LED on PF1 (red), PF2 (blue)
// and PF3 (green), the buttons SW1 (PF4) and SW2 (PF0) and RESET, and the
// ultrasonic module wired to PB4 (trigger) and PB5 (echo).
'use strict';

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgElement(name, attributes, parent) {
  const e = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

// DOM writes only where something changed: an unchanged page costs no layout or paint.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}
function setAttr(element, name, value) {
  const text = String(value);
  if (element.getAttribute(name) !== text) element.setAttribute(name, text);
}

function svgText(parent, x, y, text, attributes = {}) {
  const t = svgElement('text', { x, y, fill: '#f3f3f3', 'font-size': 11, 'font-family': 'sans-serif', ...attributes }, parent);
  t.textContent = text;
  return t;
}

// A push button: held while the pointer is down on it. `press(true|false)`.
function pushButton(svg, id, x, y, label, press) {
  const g = svgElement('g', { id, class: 'button-cap', role: 'button', tabindex: 0, 'aria-label': label }, svg);
  svgElement('rect', { x: x - 13, y: y - 13, width: 26, height: 26, rx: 3, fill: '#bfc3c7', stroke: '#777' }, g);
  const cap = svgElement('circle', { class: 'cap', cx: x, cy: y, r: 8, fill: '#333', stroke: '#111', 'stroke-width': 2 }, g);
  svgText(svg, x, y + 27, label, { 'text-anchor': 'middle' });
  let held = false;
  const set = (down) => {
    if (down === held) return;
    held = down;
    cap.setAttribute('fill', down ? '#777' : '#333');
    press(down);
  };
  g.addEventListener('pointerdown', (e) => { g.setPointerCapture(e.pointerId); set(true); });
  g.addEventListener('pointerup', () => set(false));
  g.addEventListener('pointercancel', () => set(false));
  g.addEventListener('keydown', (e) => { if (e.key === ' ' || e.key === 'Enter') set(true); });
  g.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') set(false); });
  return g;
}

// Draws the board into `container`; `onButton(name, down)` hears SW1, SW2 and
// RESET. Returns update(pins), which lights the LED and shows the pins.
function drawBoard(container, onButton) {
  const svg = svgElement('svg', { viewBox: '0 0 500 330', role: 'img', 'aria-label': 'the LaunchPad and the sensor' });
  container.appendChild(svg);
  // The board.
  svgElement('rect', { x: 10, y: 60, width: 300, height: 260, rx: 10, fill: '#b3261e', stroke: '#6d1712', 'stroke-width': 2 }, svg);
  svgText(svg, 24, 82, 'TIVA C LAUNCHPAD (simulated)', { 'font-size': 12, 'font-weight': 'bold' });
  // The chip.
  svgElement('rect', { x: 110, y: 140, width: 90, height: 90, fill: '#222', stroke: '#555' }, svg);
  svgText(svg, 155, 180, 'TM4C123', { 'text-anchor': 'middle', 'font-size': 12 });
  svgText(svg, 155, 196, 'GH6PM', { 'text-anchor': 'middle', 'font-size': 12 });
  // The RGB LED.
  svgElement('rect', { x: 45, y: 158, width: 34, height: 34, fill: '#eee', stroke: '#999' }, svg);
  const glow = svgElement('circle', { cx: 62, cy: 175, r: 26, fill: 'none', opacity: 0 }, svg);
  const led = svgElement('circle', { id: 'led', cx: 62, cy: 175, r: 11, fill: 'rgb(40,40,40)', stroke: '#555' }, svg);
  svgText(svg, 62, 210, 'RGB LED', { 'text-anchor': 'middle', 'font-size': 10 });
  svgText(svg, 62, 222, 'PF1 PF2 PF3', { 'text-anchor': 'middle', 'font-size': 9, fill: '#ddd' });
  // Buttons.
  pushButton(svg, 'sw1', 50, 280, 'SW1 (PF4)', (d) => onButton('SW1', d));
  pushButton(svg, 'sw2', 270, 280, 'SW2 (PF0)', (d) => onButton('SW2', d));
  pushButton(svg, 'reset', 270, 110, 'RESET', (d) => onButton('RESET', d));
  // The header pins PB4 and PB5 at the board's edge, wired to the module's Trig and Echo.
  const pinLabels = {};
  for (const [name, y, role] of [['PB4', 150, 'trigger'], ['PB5', 170, 'echo']]) {
    svgElement('rect', { x: 290, y: y - 6, width: 12, height: 12, fill: '#222', stroke: '#aaa' }, svg);
    pinLabels[name] = svgText(svg, 284, y + 4, '', { 'font-family': 'monospace', 'text-anchor': 'end' });
    svgText(svg, 306, y - 8, role, { 'font-size': 8, fill: '#ddd' });
  }
  svgElement('path', { d: 'M 296 150 C 340 150, 384 160, 384 128', fill: 'none', stroke: '#f5c542', 'stroke-width': 2.5 }, svg);
  svgElement('path', { d: 'M 296 170 C 350 170, 408 170, 408 128', fill: 'none', stroke: '#4fc3f7', 'stroke-width': 2.5 }, svg);
  // The module: two transducers on a blue board, its pins Vcc, Trig, Echo, Gnd along the bottom.
  svgElement('rect', { x: 330, y: 52, width: 160, height: 70, rx: 4, fill: '#1565c0', stroke: '#0d3c78' }, svg);
  for (const cx of [370, 450]) {
    svgElement('circle', { cx, cy: 84, r: 24, fill: '#bbb', stroke: '#777', 'stroke-width': 3 }, svg);
    svgElement('circle', { cx, cy: 84, r: 15, fill: '#444' }, svg);
  }
  svgText(svg, 410, 64, 'HC-SR04 type', { 'text-anchor': 'middle', 'font-size': 8 });
  [['Vcc', 360], ['Trig', 384], ['Echo', 408], ['Gnd', 432]].forEach(([label, x]) => {
    svgElement('rect', { x: x - 3, y: 122, width: 6, height: 6, fill: '#ddd' }, svg);
    svgText(svg, x, 118, label, { 'text-anchor': 'middle', 'font-size': 7 });
  });
  const distanceText = svgText(svg, 410, 42, '', { 'text-anchor': 'middle', 'font-size': 13 });
  // The obstacle, drawn further off as the distance grows.
  const obstacle = svgElement('rect', { x: 380, y: 180, width: 60, height: 10, fill: '#8d6e63' }, svg);
  const pins = {};
  for (const name of ['PF4', 'PF0']) pins[name] = svgText(svg, name === 'PF4' ? 20 : 240, 318, '', { 'font-family': 'monospace', 'font-size': 10 });

  return {
    led,
    update(state) {
      const p = state.pins;
      const r = p.PF1 ? 255 : 0, g = p.PF3 ? 255 : 0, b = p.PF2 ? 255 : 0;
      const lit = r || g || b;
      const colour = lit ? `rgb(${r},${g},${b})` : 'rgb(40,40,40)';
      setAttr(led, 'fill', colour);
      setAttr(glow, 'fill', colour);
      setAttr(glow, 'opacity', lit ? 0.35 : 0);
      for (const name of ['PB4', 'PB5']) setText(pinLabels[name], `${name} ${p[name]}`);
      setText(pins.PF4, 'PF4 ' + p.PF4);
      setText(pins.PF0, 'PF0 ' + p.PF0);
      const s = state.sensor;
      const here = s.target === 'distance' ? `${s.cm.toFixed(1)} cm` : s.target === 'silent' ? 'silent' : 'nothing in range';
      setText(distanceText, here + (s.fault !== 'none' ? ` · fault ${s.fault}` : ''));
      const y = s.target === 'distance' ? 180 + Math.min(130, s.cm / 400 * 130) : 310;
      setAttr(obstacle, 'y', y);
      setAttr(obstacle, 'opacity', s.target === 'distance' ? 1 : 0.15);
    },
  };
}
