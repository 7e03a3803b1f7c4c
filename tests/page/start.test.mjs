// The page's start: order of the core calls, fallbacks, limited mode, the update check and the
// title bar.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fixture, settings, LOGO_URL, PAGE_ROOT } from './harness.mjs';

const fx = fixture(import.meta.url);
const { test } = fx;
before(() => fx.setup());
after(() => fx.teardown());

const EVENTS = [
  'watchdog://update',
  'sysmon://processes',
  'sysmon://network',
  'dns://stats',
  'dns://state',
  'dns://blocklists',
  'dns://recovered',
  'dns://update-progress',
  'shred://progress',
  'drag://enter',
  'drag://over',
  'drag://leave',
  'drag://drop',
];

test('start sequence calls the core in order, after every listener is registered', async () => {
  const put = await fx.open();
  const calls = await put.calls();
  assert.deepEqual(calls.map((c) => c.name), [
    'platform_info',
    'get_settings',
    'watchdog_snapshot',
    'dns_status',
    'set_watch_focus',
    'check_update',
  ]);
  assert.deepEqual(calls[4].args, { section: 'hardware' });
  for (const name of EVENTS) assert.ok(calls[0].listening.includes(name), `${name} is listened to before the first command`);
  // Start applies the stored settings without saving them, and mirrors theme and language.
  const cache = await put.page.evaluate(() => [localStorage.getItem('durvo.theme'), localStorage.getItem('durvo.language')]);
  assert.deepEqual(cache, ['system', 'en']);
  assert.deepEqual(put.pageErrors, []);
});

test('failed platform_info and get_settings fall back to limited mode and default settings', async () => {
  const put = await fx.open({
    responses: {
      platform_info: { err: 'bridge down' },
      get_settings: { err: 'store unreadable' },
      watchdog_snapshot: { err: 'no registry' },
    },
  });
  assert.ok(await put.visible('#limited-banner'));
  assert.ok(await put.page.isDisabled('#dns-switch'));
  // Defaults: close to tray and notifications on, launch at login off, 3 passes.
  const switches = await put.page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('[data-setting]')].map((s) => [s.dataset.setting, s.getAttribute('aria-checked')])),
  );
  assert.equal(switches.close_to_tray, 'true');
  assert.equal(switches.notifications_enabled, 'true');
  assert.equal(switches.launch_on_startup, 'false');
  assert.equal(await put.page.getAttribute('#pass-select [data-passes="3"]', 'aria-pressed'), 'true');
  // The device lists end their skeletons with the reason; the first event replaces it.
  assert.equal(await put.page.locator('#list-mic .skeleton-item').count(), 0);
  assert.equal(await put.text('#list-mic'), 'no registry');
  await put.emit('watchdog://update', { supported: true, microphone: [], camera: [], location: [] });
  assert.equal(await put.page.locator('#list-mic .skeleton-item').count(), 0);
  assert.equal(await put.text('#list-mic'), await put.t('watch.empty.mic'));
  assert.ok(!(await put.callNames()).includes('save_settings'));
});

test('limited mode shows its notices and locks the DNS switches; elevated hides them', async () => {
  const limited = await fx.open({ responses: { platform_info: { ok: { os: 'windows', elevated: false, recovered_dns: false } } } });
  for (const sel of ['#limited-banner', '#admin-card', '#dns-admin-notice']) {
    assert.ok(await limited.page.locator(sel).evaluate((el) => !el.hidden), `${sel} shown`);
  }
  assert.ok(await limited.page.isDisabled('#dns-switch'));
  assert.equal(await limited.page.locator('.cat-switch:disabled').count(), 6);
  await limited.view('dns');
  await limited.page.click('#dns-switch', { force: true });
  await limited.page.click('.cat-row[data-category="ads"] .cat-switch', { force: true });
  const names = await limited.callNames();
  assert.ok(!names.includes('dns_set_enabled') && !names.includes('save_settings'));
  await limited.page.click('#limited-banner .restart-admin');
  await limited.waitForCall('restart_as_admin');
  assert.equal(await limited.text('#status-admin .status-text'), await limited.t('status.admin.limited'));

  const full = await fx.open();
  for (const sel of ['#limited-banner', '#admin-card', '#dns-admin-notice', '.platform-notice']) {
    assert.ok(await full.page.locator(sel).first().evaluate((el) => el.hidden), `${sel} hidden`);
  }
  assert.ok(await full.page.isEnabled('#dns-switch'));
  assert.equal(await full.page.locator('.cat-switch:enabled').count(), 6);
  assert.ok(await full.page.locator('#remove-section').evaluate((el) => !el.hidden));
  await full.view('dns');
  assert.ok(await full.visible('#dns-repair'));
  assert.equal(await full.text('#status-admin .status-text'), await full.t('status.admin.full'));
  assert.equal(await full.text('#status-watchdog .status-text'), await full.t('status.watchdog.on'));
});

test('on a system other than Windows the platform notices show, removal and the DNS repair are hidden', async () => {
  const put = await fx.open({ responses: { platform_info: { ok: { os: 'linux', elevated: true, recovered_dns: false } } } });
  assert.equal(await put.page.locator('.platform-notice:not([hidden])').count(), 4);
  assert.ok(await put.page.locator('#remove-section').evaluate((el) => el.hidden));
  await put.view('dns');
  assert.ok(!(await put.visible('#dns-repair')), 'the adapters are switched on Windows only');
  assert.equal(await put.text('#status-watchdog .status-text'), await put.t('status.watchdog.limited'));
});

test('automatic update check: banner and desktop toast for a new version, silence otherwise', async () => {
  const newer = { ok: { current: '1.0.1', latest: '1.2.0', newer: true, url: 'https://durvo.app/vorle/download' } };
  const put = await fx.open({ responses: { check_update: newer } });
  await put.waitForCall('notify_update');
  await put.waitVisible('#update-banner');
  assert.equal(await put.text('#update-version'), '1.2.0');
  await put.page.click('#update-download');
  await put.waitForCall('open_external');
  assert.deepEqual((await put.callsOf('open_external'))[0].args, { url: 'https://durvo.app/vorle/download' });
  assert.ok(await put.visible('#update-banner'), 'Download leaves the banner up');
  await put.page.click('#update-dismiss');
  await put.waitForCall('save_settings');
  assert.equal((await put.callsOf('save_settings'))[0].args.settings.dismissed_update_version, '1.2.0');
  assert.ok(!(await put.visible('#update-banner')));

  // A dismissed version shows neither banner nor toast at start, but Check now still reports it.
  const dismissed = await fx.open({ responses: { check_update: newer, get_settings: { ok: settings({ dismissed_update_version: '1.2.0' }) } } });
  await dismissed.view('settings');
  await dismissed.page.click('#check-update');
  await dismissed.waitVisible('#update-status');
  assert.equal(await dismissed.text('#update-status'), await dismissed.t('update.result.available', { version: '1.2.0' }));
  assert.ok(!(await dismissed.visible('#update-banner')));
  assert.ok(!(await dismissed.callNames()).includes('notify_update'));
});

test('a failing update check is silent at start and reported by Check now', async () => {
  const put = await fx.open({ responses: { check_update: { err: 'server returned 503' } } });
  await put.view('settings');
  assert.ok(!(await put.visible('#update-banner')));
  assert.ok(!(await put.visible('#update-status')));
  await put.page.click('#check-update');
  await put.waitVisible('#update-status');
  assert.equal(await put.text('#update-status'), await put.t('update.result.error'));
  assert.ok(await put.page.locator('#update-status').evaluate((el) => el.classList.contains('err')));
  assert.ok(await put.page.isEnabled('#check-update'));

  await put.respond({ check_update: { ok: { current: '1.0.1', latest: '1.0.1', newer: false, url: '' } } });
  await put.page.click('#check-update');
  await put.waitText('#update-status', await put.t('update.result.latest'));
  assert.ok(await put.page.locator('#update-status').evaluate((el) => el.classList.contains('ok') && !el.classList.contains('err')));
});

test('title bar: logo falls back to the stored copy once, window buttons reach the shell', async () => {
  const put = await fx.open();
  const logo = put.page.locator('#brand-logo');
  await put.page.waitForFunction(() => document.querySelector('#brand-logo').complete && document.querySelector('#brand-logo').naturalWidth > 0);
  assert.match(await logo.getAttribute('src'), /^assets\/logo\.png$/);
  assert.deepEqual(put.networkAttempts.filter((u) => u.startsWith('https://')), [LOGO_URL]);
  for (const id of ['#win-min', '#win-max', '#win-close']) await put.page.click(id);
  assert.deepEqual(await put.page.evaluate(() => window.__fake.windowCalls), ['minimize', 'toggleMaximize', 'close']);
  for (const sel of ['.titlebar', '.brand', '.brand-name']) {
    assert.equal(await put.page.locator(sel).getAttribute('data-drag-region'), '');
  }
  assert.equal(await put.page.getAttribute('#win-close', 'title'), await put.t('win.close'));
});

// The page-file table as tools/gen_pages.py writes it: {key: decompressed bytes}.
function generatedPages(args) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'durvo-pages-'));
  try {
    const out = path.join(folder, 'pages_table.inc');
    execFileSync('/usr/bin/python3', [path.join(PAGE_ROOT, '..', 'tools', 'gen_pages.py'), ...args, PAGE_ROOT, out]);
    const text = fs.readFileSync(out, 'utf8');
    const pages = {};
    for (const m of text.matchAll(/^\/\/ (\S+): [^\n]*\ninline constexpr std::uint8_t kPageBytes\d+\[\] = \{\n([^}]*)\};/gm)) {
      pages[m[1]] = zlib.brotliDecompressSync(Buffer.from(m[2].split(/[\s,]+/).filter(Boolean).map(Number)));
    }
    return pages;
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

test('the build writes its vendor origin into the page', () => {
  const pages = generatedPages(['--vendor-origin', 'https://vendor.example:8443']);
  const html = pages['/index.html'].toString('utf8');
  assert.match(html, /<meta name="vendor-origin" content="https:\/\/vendor.example:8443">/);
  assert.equal(html.match(/vendor-origin/g).length, 1);
  // The scripts are served as they are, but for the update text that names the vendor's site.
  for (const file of ['/main.js', '/boot.js']) {
    assert.ok(pages[file].equals(fs.readFileSync(path.join(PAGE_ROOT, file))), file);
  }
  const siteText = /"settings\.checkUpdates\.desc":\s*"([^"]*)"/g;
  const dictionaries = fs.readdirSync(path.join(PAGE_ROOT, 'i18n'));
  assert.ok(dictionaries.includes('en.js'), 'the dictionaries are found');
  for (const name of dictionaries) {
    const source = fs.readFileSync(path.join(PAGE_ROOT, 'i18n', name), 'utf8');
    const served = pages[`/i18n/${name}`].toString('utf8');
    const [text, ...more] = [...served.matchAll(siteText)].map((m) => m[1]);
    assert.deepEqual(more, [], name);
    assert.ok(text.includes('vendor.example:8443') && !text.includes('durvo.app'), `${name}: ${text}`);
    assert.equal(served, source.replace(siteText, (m) => m.replaceAll('durvo.app', 'vendor.example:8443')), name);
  }
  assert.ok(pages['/i18n.js'].equals(fs.readFileSync(path.join(PAGE_ROOT, 'i18n.js'))));
  assert.match(html, /data-i18n="settings\.checkUpdates\.desc">[^<]*vendor\.example:8443/);
  assert.doesNotMatch(html, /durvo\.app/);
  assert.throws(() => generatedPages(['--vendor-origin', 'https://vendor.example/"><script>']), /vendor origin/);
});
