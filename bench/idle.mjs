// Processor use of the real Linux program at rest: the program under WebKitWebDriver (as the
// window tests start it, with a fresh data folder), each view shown in turn and then the window
// hidden to the tray, and for each the CPU time that the program and its web processes used over
// a quiet stretch, from /proc/PID/stat. Run it through bench/idle, which builds the program and
// gives it a virtual display.

import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { startProgram, stopProgram, processes, sleep } from '../tests/window/driver.mjs';

const SECONDS = Number(process.env.IDLE_SECONDS || 10);
const WINDOWS = 3; // stretches per state: their median is the figure, so one stray tick does not decide
const START_MS = 20000; // the start-up's own work: the update check, the logo, the collector after loading
const SETTLE_MS = 5000; // view transitions, staggered lists, the toast of a failed load, first events
const GOAL_PERCENT = 1;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

const STATES = [
  { name: 'watchdog: hardware', show: "selectView('watchdog'); selectTab('hardware');" },
  { name: 'watchdog: location', show: "selectTab('location');" },
  { name: 'watchdog: processes', show: "selectTab('processes');" },
  { name: 'watchdog: network', show: "selectTab('network');" },
  { name: 'watchdog: startup', show: "selectTab('startup');" },
  { name: 'dns blocker', show: "selectView('dns');" },
  { name: 'shredder', show: "selectView('shredder');" },
  { name: 'settings', show: "selectView('settings');" },
  // Closing hides the window to the tray (close_to_tray is on by default).
  { name: 'hidden (watchdog shown)', show: "selectView('watchdog'); selectTab('hardware'); document.querySelector('#win-close').click();" },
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

const run = await startProgram();
const rows = [];
try {
  await sleep(START_MS);
  for (const state of STATES) {
    await run.wd.script(state.show);
    await sleep(SETTLE_MS);
    const visibility = await run.wd.script('return document.visibilityState');
    const windows = [];
    let before = sample(run.program.pid);
    for (let i = 0; i < WINDOWS; i++) {
      await sleep(SECONDS * 1000);
      const after = sample(run.program.pid);
      windows.push(Object.fromEntries(Object.keys(after).map((role) => [role, percent(after[role] - before[role])])));
      before = after;
    }
    const median = (role) => windows.map((w) => w[role]).sort((a, b) => a - b)[Math.floor(WINDOWS / 2)];
    const most = (role) => Math.max(...windows.map((w) => w[role]));
    rows.push({
      name: state.name,
      visibility,
      web: median('web'),
      program: median('program'),
      network: median('network'),
      webMax: most('web'),
      programMax: most('program'),
    });
  }
} finally {
  stopProgram(run);
}

const pad = (text, n) => String(text).padEnd(n);
const num = (v) => (v.toFixed(2) + ' %').padStart(10);
console.log(
  `CPU use at rest, % of one core: median of ${WINDOWS} stretches of ${SECONDS} s per state (highest stretch in brackets); ` +
    `${os.cpus().length} cores; load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`,
);
console.log(`${pad('state', 26)}${pad('page', 9)}${'web'.padStart(10)}${''.padStart(10)}${'program'.padStart(10)}${''.padStart(10)}${'network'.padStart(10)}`);
console.log('-'.repeat(85));
let met = true;
const most = (v) => `(${v.toFixed(1)})`.padStart(10);
for (const r of rows) {
  console.log(`${pad(r.name, 26)}${pad(r.visibility, 9)}${num(r.web)}${most(r.webMax)}${num(r.program)}${most(r.programMax)}${num(r.network)}`);
  if (r.web >= GOAL_PERCENT || r.program >= GOAL_PERCENT) met = false;
}
const worst = Math.max(...rows.map((r) => Math.max(r.web, r.program)));
console.log(`\nworst median of web process and program: ${worst.toFixed(2)} %   goal < ${GOAL_PERCENT} % in every state  ${met ? 'met' : 'MISSED'}`);
