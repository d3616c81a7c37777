// What the web view costs, measured by hand (not a test): the CPU time of
// sonvel-sim at real time with the page open and live (console, strip and
// plot drawing) against the same run without --web, and the CPU time of
// headless chromium showing the page against chromium showing a blank page,
// each over the same wall time, from /proc/PID/stat (utime + stime). Then
// the time from `make web` to the page showing the banner.
//
//   node bench/web_load.mjs [SECONDS]      (from the source tree, after make build)
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(import.meta.url);
const { chromium } = require(path.join(root, 'web', 'node_modules', 'playwright-core'));
const sim = path.join(root, 'build/host/sim/sonvel-sim');
const elf = path.join(root, 'build/firmware/sonvel.elf');
const seconds = parseFloat(process.argv[2] || '20');
const ticks = parseInt(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout, 10) || 100;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds of a process and all its descendants (with `only`, those whose name matches).
function cpuOf(pid, only = null) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const parent = {}, cpu = {}, name = {};
  for (const d of all) {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent[d] = fields[1];
      name[d] = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      cpu[d] = (parseInt(fields[11], 10) + parseInt(fields[12], 10)) / ticks;
    } catch { /* gone */ }
  }
  let total = 0;
  const walk = (p) => { if (!only || only.test(name[p] || '')) total += cpu[p] || 0; for (const d of Object.keys(parent)) if (parent[d] === String(p)) walk(d); };
  walk(pid);
  return total;
}

function startSim(extra) {
  const child = spawn(sim, ['--realtime', '--console', '/dev/null', '--scene', '0s:100cm', ...extra, elf],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const url = new Promise((resolve) => child.stderr.on('data', (d) => {
    stderr += d;
    const m = /web view on (http:\/\/\S+)/.exec(stderr);
    if (m) resolve(m[1]);
  }));
  return { child, url };
}

async function over(pid, ms, only = null) {
  const before = cpuOf(pid, only);
  await sleep(ms);
  return (cpuOf(pid, only) - before) / (ms / 1000);
}
// Chromium's processes are this script's descendants.
const chromiumLoad = (ms) => over(process.pid, ms, /chrom/i);

const bare = startSim([]);
await sleep(1000);
const bareLoad = await over(bare.child.pid, seconds * 1000);
bare.child.kill('SIGTERM');

const launchArgs = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const blankBrowser = await chromium.launch({ executablePath: spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).stdout.trim(), args: launchArgs });
const blankPage = await blankBrowser.newPage({ viewport: { width: 1400, height: 900 } });
await blankPage.goto('about:blank');
await sleep(1000);
const blankLoad = await chromiumLoad(seconds * 1000);
await blankBrowser.close();

const web = startSim(['--web', '127.0.0.1:0']);
const browser = await chromium.launch({ executablePath: spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).stdout.trim(), args: launchArgs });
const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
await page.goto(await web.url);
await sleep(6000);  // past the 4.5 s blink: the reports come, the strip and plot move
const [webLoad, pageLoad] = await Promise.all([over(web.child.pid, seconds * 1000), chromiumLoad(seconds * 1000)]);
await browser.close();
web.child.kill('SIGTERM');

const pct = (x) => (100 * x).toFixed(1) + ' %';
console.log(`over ${seconds} s of wall time at real time, in % of one core:`);
console.log(`  sonvel-sim without --web      ${pct(bareLoad)}`);
console.log(`  sonvel-sim with the page live ${pct(webLoad)}  (+${pct(webLoad - bareLoad)})`);
console.log(`  chromium, blank page          ${pct(blankLoad)}`);
console.log(`  chromium, the page live       ${pct(pageLoad)}  (+${pct(pageLoad - blankLoad)})`);

// make web to the banner on the page: the build is up to date, the browser already open.
const banner = await chromium.launch({ executablePath: spawnSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).stdout.trim(), args: launchArgs });
const bannerPage = await banner.newPage();
const t0 = performance.now();
const make = spawn('make', ['-C', root, 'web', 'WEB_PORT=0'], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
let makeErr = '';
const url = await new Promise((resolve) => make.stderr.on('data', (d) => {
  makeErr += d;
  const m = /web view on (http:\/\/\S+)/.exec(makeErr);
  if (m) resolve(m[1]);
}));
const tUrl = performance.now();
await bannerPage.goto(url);
await bannerPage.waitForFunction(() => {
  const b = window.sonvelTerminals.console.buffer.active;
  for (let i = 0; i < b.length; ++i) if (b.getLine(i).translateToString(true).includes('Range Finder example')) return true;
  return false;
});
const tBanner = performance.now();
await banner.close();
process.kill(-make.pid, 'SIGTERM');
console.log(`make web: the address printed after ${((tUrl - t0) / 1000).toFixed(2)} s, the banner on the page after ${((tBanner - t0) / 1000).toFixed(2)} s`);
