// Processor use of the real Linux program at rest: the program under WebKitWebDriver (as the
// window tests start it, with a fresh data folder), each view shown in turn and then the window
// hidden to the tray on each busy tab, and for each the CPU time (user + system, from
// /proc/PID/stat) that the program and its web process used over a quiet stretch. Beforehand it
// starts enough sleeping processes to list about 700, and helper processes that hold some 4,000
// loopback connection rows, so the lists are as long as on a busy computer. Run it through
// bench/idle, which builds the program and gives it a virtual display.

import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { startProgram, stopProgram, processes, sleep } from '../tests/window/driver.mjs';

const SECONDS = Number(process.env.IDLE_SECONDS || 20);
const START_MS = 25000; // the start-up's own work: the update check, the logo, the collector after loading
const SETTLE_MS = 5000; // view transitions, staggered lists, the toast of a failed load, first events
const PROCESS_TARGET = 700;
const MIN_SLEEPERS = 300;
const CONNECTION_PAIRS = 2000; // each pair is two rows of the table (both ends are local)
const PAIRS_PER_HELPER = 250; // a helper's descriptors stay well under a default limit of 1,024
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const ONLY = process.env.IDLE_STATES ? process.env.IDLE_STATES.split(',') : null; // names containing one of these
const TRACE = !!process.env.IDLE_TRACE;

// With IDLE_TRACE the page counts, over each stretch, the lists it received and the changes its
// DOM received, to tell the page's work from WebKit's. The views are modules that call their own
// functions, so the lists are counted where they arrive, through the bridge's own listener.
const TRACE_START = `
  if (!window.__idleTrace) {
    const trace = (window.__idleTrace = {});
    for (const name of ['sysmon://processes', 'sysmon://network']) window.__DURVO__.listen(name, () => trace.lists++);
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'childList') { trace.added += r.addedNodes.length; trace.removed += r.removedNodes.length; }
        else if (r.type === 'characterData') trace.texts++;
        else trace.attributes++;
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }
  Object.assign(window.__idleTrace, { lists: 0, added: 0, removed: 0, texts: 0, attributes: 0 });`;

// A helper: a loopback listener and `pairs` connections to it, held until the bench ends it.
function holdConnections(pairs) {
  const held = [];
  const server = net.createServer((socket) => held.push(socket));
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    for (let i = 0; i < pairs; i++) held.push(net.connect(port, '127.0.0.1'));
  });
}

function startLoad() {
  const children = [];
  const listed = processes().length;
  const sleepers = Math.max(MIN_SLEEPERS, PROCESS_TARGET - listed);
  for (let i = 0; i < sleepers; i++) children.push(spawn('sleep', ['100000'], { stdio: 'ignore' }));
  const self = fileURLToPath(import.meta.url);
  for (let left = CONNECTION_PAIRS; left > 0; left -= PAIRS_PER_HELPER) {
    const pairs = Math.min(PAIRS_PER_HELPER, left);
    children.push(spawn(process.execPath, [self, '--hold-connections', String(pairs)], { stdio: 'ignore' }));
  }
  return () => {
    for (const child of children) {
      try {
        child.kill('SIGKILL');
      } catch {
        // already gone
      }
    }
  };
}

// Goals in % of one core for the program and its web process together.
const STATES = [
  { name: 'watchdog: hardware', goal: 1, show: "selectView('watchdog'); selectTab('hardware');" },
  { name: 'watchdog: location', goal: 1, show: "selectTab('location');" },
  { name: 'watchdog: processes', goal: 2, show: "selectTab('processes');", count: 'processes' },
  { name: 'watchdog: network', goal: 2, show: "selectTab('network');", count: 'connections' },
  { name: 'watchdog: startup', goal: 1, show: "selectTab('startup');" },
  { name: 'dns blocker', goal: 1, show: "selectView('dns');" },
  { name: 'shredder', goal: 1, show: "selectView('shredder');" },
  { name: 'settings', goal: 1, show: "selectView('settings');" },
  // Closing hides the window to the tray (close_to_tray is on by default); the hidden page still
  // runs scripts, so the tab can change behind it and the core then sends that tab's lists.
  { name: 'tray (hardware tab)', goal: 0.5, show: "selectView('watchdog'); selectTab('hardware'); document.querySelector('#win-close').click();" },
  { name: 'tray (processes tab)', goal: 0.5, show: "selectTab('processes');" },
  { name: 'tray (network tab)', goal: 0.5, show: "selectTab('network');" },
];

// CPU ticks by role among the program and its children.
function sample(programPid) {
  const roles = { program: 0, web: 0, network: 0 };
  for (const p of processes()) {
    if (p.pid === programPid) roles.program += p.cpuTicks;
    else if (p.ppid === programPid && /WebKitWebProcess/.test(p.args[0] || '')) roles.web += p.cpuTicks;
    else if (p.ppid === programPid && /WebKitNetworkProcess/.test(p.args[0] || '')) roles.network += p.cpuTicks;
  }
  return roles;
}

const percent = (ticks) => (ticks / TICKS / SECONDS) * 100;

async function bench() {
  const stopLoad = startLoad();
  const run = await startProgram();
  const rows = [];
  const counts = {};
  try {
    await sleep(START_MS);
    for (const state of STATES) {
      await run.wd.script(state.show);
      if (ONLY && !ONLY.some((part) => state.name.includes(part))) continue;
      await sleep(SETTLE_MS);
      if (TRACE) await run.wd.script(TRACE_START);
      const visibility = await run.wd.script('return document.visibilityState');
      const before = sample(run.program.pid);
      await sleep(SECONDS * 1000);
      const after = sample(run.program.pid);
      const use = Object.fromEntries(Object.keys(after).map((role) => [role, percent(after[role] - before[role])]));
      if (state.count === 'processes') counts.processes = await run.wd.script('return store.processes.process_count');
      if (state.count === 'connections') counts.connections = await run.wd.script('return store.connections.connection_count');
      if (TRACE) use.trace = await run.wd.script('return window.__idleTrace');
      rows.push({ ...state, visibility, ...use, load: os.loadavg()[0] });
    }
  } finally {
    stopProgram(run);
    stopLoad();
  }
  report(rows, counts);
}

function report(rows, counts) {
  const pad = (text, n) => String(text).padEnd(n);
  const num = (v) => (v.toFixed(2) + ' %').padStart(10);
  console.log(
    `CPU use at rest (user + system time), % of one core, one stretch of ${SECONDS} s per state, ` +
      `${START_MS / 1000} s after start; ${os.cpus().length} cores; ` +
      `lists of ${counts.processes ?? '?'} processes and ${counts.connections ?? '?'} connections`,
  );
  console.log(
    `${pad('state', 22)}${pad('page', 9)}${'web'.padStart(10)}${'program'.padStart(10)}${'both'.padStart(10)}` +
      `${'goal'.padStart(10)}${''.padStart(8)}${'network'.padStart(10)}${'load 1 min'.padStart(12)}`,
  );
  console.log('-'.repeat(101));
  let met = true;
  for (const r of rows) {
    const both = r.web + r.program;
    const ok = both <= r.goal;
    if (!ok) met = false;
    console.log(
      `${pad(r.name, 22)}${pad(r.visibility, 9)}${num(r.web)}${num(r.program)}${num(both)}` +
        `${('≤ ' + r.goal + ' %').padStart(10)}${(ok ? 'met' : 'MISSED').padStart(8)}${num(r.network)}${r.load.toFixed(2).padStart(12)}`,
    );
  }
  console.log(`\nevery state within its goal: ${met ? 'yes' : 'NO'}`);
  if (TRACE) {
    console.log('\npage work per stretch: lists received, nodes added/removed, texts and attributes changed');
    for (const r of rows) {
      const t = r.trace;
      console.log(`${pad(r.name, 22)}${t.lists} lists, +${t.added}/-${t.removed} nodes, ${t.texts} texts, ${t.attributes} attributes`);
    }
  }
}

if (process.argv[2] === '--hold-connections') holdConnections(Number(process.argv[3]));
else await bench();
