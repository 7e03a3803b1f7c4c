// The real Linux program in its own window: WebKitWebDriver starts the built executable with
// --automation, and the checks run in the program's own WebKitGTK view through WebDriver's HTTP
// protocol. Everything the program keeps (data folder, single-instance socket, settings) lives in
// a temporary folder, and it talks to no session bus: it never meets a running copy or the
// user's data.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const PROGRAM = path.resolve(
  process.env.DURVO_PROGRAM || path.join(here, '..', '..', 'build', 'linux', 'app', 'durvo-vorle'),
);
const DRIVER = process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver';
const ELEVATED = process.getuid() === 0; // on Linux the program has full access as root only

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls fn until it returns a truthy value; a bound keeps a broken start from hanging the run.
async function until(what, fn, limitMs = 60000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Processes by /proc: [{pid, ppid, pgid, state, args}].
function processes() {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const args = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      out.push({ pid: Number(name), state: fields[0], ppid: Number(fields[1]), pgid: Number(fields[2]), args });
    } catch {
      // ended while being read
    }
  }
  return out;
}
const alive = (p) => p.state !== 'Z' && p.state !== 'X';
const inGroup = (pgid) => processes().filter((p) => p.pgid === pgid && alive(p));
const isRunning = (pid) => processes().some((p) => p.pid === pid && alive(p));

class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }

  // A driver that never answers (a program that does not take part, say) fails the call in time.
  async request(method, route, body, limitMs = 60000) {
    const response = await fetch(this.base + route, {
      method,
      signal: AbortSignal.timeout(limitMs),
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await response.json().catch(() => ({}));
    if (!response.ok) {
      const v = reply.value || {};
      throw new Error(`${method} ${route}: ${response.status} ${v.error || ''} ${v.message || ''}`.trim());
    }
    return reply.value;
  }

  // The body of a function run in the page; its return value comes back as JSON.
  script(body, args = []) {
    return this.request('POST', `/session/${this.session}/execute/sync`, { script: body, args });
  }

  // As script, for a body that awaits: the reply is what its promise settles to.
  awaitScript(body) {
    const wrapped = `const done = arguments[arguments.length - 1];
      (async () => { ${body} })().then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`;
    return this.request('POST', `/session/${this.session}/execute/async`, { script: wrapped, args: [] });
  }
}

const run = {
  folder: null,
  driver: null, // the WebKitWebDriver child, leader of its own process group
  driverLog: '',
  wd: null,
  capabilities: null,
  program: null, // the program's process: {pid, args, ...}
};

before(async () => {
  assert.ok(fs.existsSync(PROGRAM), `the program is built at ${PROGRAM}`);
  run.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'durvo-window-'));
  const dir = (name) => {
    const p = path.join(run.folder, name);
    fs.mkdirSync(p, { mode: 0o700 });
    return p;
  };
  const env = {
    ...process.env,
    HOME: dir('home'),
    XDG_CONFIG_HOME: dir('config'),
    XDG_DATA_HOME: dir('data'),
    XDG_CACHE_HOME: dir('cache'),
    XDG_RUNTIME_DIR: dir('runtime'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(run.folder, 'no-bus')}`,
    LANGUAGE: 'en',
    LC_ALL: 'C.UTF-8',
  };
  delete env.APPDATA; // the data folder then follows XDG_CONFIG_HOME

  const port = await freePort();
  run.driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
    env,
    detached: true, // its own group: the program and its web processes are found and ended with it
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  for (const stream of [run.driver.stdout, run.driver.stderr]) stream.on('data', (d) => (run.driverLog += d));
  await new Promise((resolve, reject) => {
    run.driver.once('spawn', resolve);
    run.driver.once('error', (e) => reject(new Error(`${DRIVER} (Debian's webkit2gtk-driver): ${e.message}`)));
  });
  run.wd = new WebDriver(port);
  const withLog = (e) => {
    throw new Error(`${e.message}\n${run.driverLog}`);
  };
  await until('WebKitWebDriver', () => run.driver.exitCode === null && run.wd.request('GET', '/status'), 20000).catch(
    withLog,
  );

  const created = await run.wd
    .request(
      'POST',
      '/session',
      { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: PROGRAM, args: ['--automation'] } } } },
      90000,
    )
    .catch(withLog);
  run.wd.session = created.sessionId;
  run.capabilities = created.capabilities;
  const children = processes().filter((p) => p.ppid === run.driver.pid && alive(p));
  assert.equal(children.length, 1, `one program under the driver: ${JSON.stringify(children)}`);
  run.program = children[0];

  // The start has finished once the page has marked itself ready.
  await until('the page', () => run.wd.script("return document.documentElement.classList.contains('ready')")).catch(
    withLog,
  );
});

after(async () => {
  // Whatever the tests left: nothing of this run may outlive it.
  if (run.driver && run.driver.exitCode === null && run.driver.signalCode === null) {
    try {
      process.kill(-run.driver.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  if (run.driver) {
    for (const p of inGroup(run.driver.pid)) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
  if (run.folder) fs.rmSync(run.folder, { recursive: true, force: true });
});

test('the driver starts the program itself, with its data in the test folder', () => {
  assert.deepEqual(run.program.args, [PROGRAM, '--automation']);
  assert.equal(run.capabilities.browserName, 'durvo Vorle');
  assert.match(run.capabilities.browserVersion, /^\d+\.\d+\.\d+$/);
  assert.ok(fs.existsSync(path.join(run.folder, 'config', 'app.durvo.vorle')), 'data folder under XDG_CONFIG_HOME');
  assert.ok(
    fs.readdirSync(path.join(run.folder, 'runtime')).some((f) => f.startsWith('app.durvo.vorle-') && f.endsWith('.sock')),
    'single-instance socket in the test runtime folder',
  );
});

test('the page is the program\'s own, in a shown window, in English', async () => {
  const page = await run.wd.script(`return {
    url: location.href,
    title: document.title,
    visibility: document.visibilityState,
    lang: document.documentElement.lang,
    bridge: typeof window.__DURVO__?.invoke,
  }`);
  assert.deepEqual(page, {
    url: 'durvo://localhost/index.html',
    title: 'durvo Vorle',
    visibility: 'visible',
    lang: 'en',
    bridge: 'function',
  });
});

test('platform_info reached the page: Linux, and the limited mode follows the rights', async () => {
  const state = await run.wd.script(`return {
    os: store.os,
    elevated: store.elevated,
    limitedBanner: !document.querySelector('#limited-banner').hidden,
    hardwareNotice: !document.querySelector('[data-panel="hardware"] .platform-notice').hidden,
  }`);
  assert.deepEqual(state, { os: 'linux', elevated: ELEVATED, limitedBanner: !ELEVATED, hardwareNotice: true });

  // The same call through the bridge, answered by the program's command table.
  const reply = await run.wd.awaitScript("return await window.__DURVO__.invoke('platform_info');");
  assert.deepEqual(reply, { ok: { os: 'linux', elevated: ELEVATED, recovered_dns: false } });
  const unknown = await run.wd.awaitScript("return await window.__DURVO__.invoke('no_such_command');");
  assert.deepEqual(unknown, { err: 'Command no_such_command not found' });
});

test('the Watchdog view is shown in the window frame, with its five tabs', async () => {
  const view = await run.wd.script(`
    const shown = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const text = (el) => el.textContent.trim();
    return {
      currentView: store.currentView,
      shownViews: [...document.querySelectorAll('section.view')].filter(shown).map((v) => v.id),
      heading: text(document.querySelector('#view-watchdog h1')),
      tabs: [...document.querySelectorAll('#watch-tabs .tab')].filter(shown).map(text),
      activeTab: document.querySelector('#watch-tabs .tab.active').dataset.tab,
      shownPanels: [...document.querySelectorAll('#view-watchdog .tab-panel')].filter(shown).map((p) => p.dataset.panel),
      titleBar: shown(document.querySelector('.titlebar')) && text(document.querySelector('.titlebar .brand-name')),
      windowControls: [...document.querySelectorAll('.window-controls .win-btn')].filter(shown).map((b) => b.id),
      sidebar: [...document.querySelectorAll('#sidebar .nav-item')].filter(shown).map(text),
      activeNav: [...document.querySelectorAll('#sidebar .nav-item.active')].map((b) => b.dataset.view),
    };`);
  assert.deepEqual(view, {
    currentView: 'watchdog',
    shownViews: ['view-watchdog'],
    heading: 'Watchdog',
    tabs: ['Hardware Access', 'Location', 'Processes', 'Network', 'Startup'],
    activeTab: 'hardware',
    shownPanels: ['hardware'],
    titleBar: 'durvo Vorle',
    windowControls: ['win-min', 'win-max', 'win-close'],
    sidebar: ['Watchdog', 'DNS Blocker', 'Shredder', 'Settings'],
    activeNav: ['watchdog'],
  });
});

test('the Processes and Network tabs fill from the real tables', async () => {
  await run.wd.script("document.querySelector('#watch-tabs .tab[data-tab=\"processes\"]').click();");
  const processes = await until('the process list', async () => {
    const rows = await run.wd.script(
      "return [...document.querySelectorAll('#proc-body tr')].map((r) => r.textContent);",
    );
    return rows.some((r) => r.includes('durvo-vorle')) && rows;
  });
  assert.ok(processes.length > 5, `only ${processes.length} processes`);

  // A listener of this test's own, found with its owner through the socket tables.
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const local = `127.0.0.1:${server.address().port}`;
  try {
    await run.wd.script("document.querySelector('#watch-tabs .tab[data-tab=\"network\"]').click();");
    // The page shows a few hundred rows at most; the filter finds the listener among any number.
    await run.wd.script(
      "const f = document.querySelector('#net-filter'); f.value = arguments[0]; f.dispatchEvent(new Event('input'));",
      [local],
    );
    const row = await until(`the listener ${local}`, async () => {
      const rows = await run.wd.script(
        "return [...document.querySelectorAll('#net-body tr')].map((r) => r.textContent);",
      );
      return rows.find((r) => r.includes(local));
    });
    assert.match(row, /LISTEN/);
    assert.match(row, /node/);
  } finally {
    server.close();
  }
});

test('ending the session ends the program, then the driver, and leaves no process', async () => {
  await run.wd.request('DELETE', `/session/${run.wd.session}`);
  await until('the program to exit', () => !isRunning(run.program.pid), 30000);

  if (run.driver.exitCode === null && run.driver.signalCode === null) {
    const exited = new Promise((resolve) => run.driver.once('exit', resolve));
    process.kill(run.driver.pid, 'SIGTERM');
    await exited;
  }
  // The web processes end once the program's connection to them has gone.
  await until('the web processes to exit', () => inGroup(run.driver.pid).length === 0, 30000).catch(() => {
    assert.fail(`left running: ${JSON.stringify(inGroup(run.driver.pid))}\n${run.driverLog}`);
  });
});
