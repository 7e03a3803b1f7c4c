// Takes screenshots of every view in the dark and light themes and in Arabic, with the core
// stood in by sample data, into docs/screenshots/. Run: node tests/page/screenshots.mjs

import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, openPage, settings, dnsStatus, categories } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const OUT = path.resolve(here, '..', '..', 'docs', 'screenshots');
const now = Math.floor(Date.now() / 1000);

const use = (name, p, inUse, ago, packaged = false) => ({ name, path: p, in_use: inUse, since: ago == null ? null : now - ago, packaged });

const watch = {
  supported: true,
  microphone: [
    use('Zoom', 'C:\\Users\\mara\\AppData\\Roaming\\Zoom\\bin\\Zoom.exe', true, 240),
    use('Discord', 'C:\\Users\\mara\\AppData\\Local\\Discord\\app-1.0.9\\Discord.exe', false, 3 * 3600),
    use('Teams', 'MSTeams_8wekyb3d8bbwe', false, 26 * 3600, true),
    use('audacity', 'C:\\Program Files\\Audacity\\audacity.exe', false, 9 * 86400),
  ],
  camera: [
    use('obs64', 'C:\\Program Files\\obs-studio\\bin\\64bit\\obs64.exe', false, 2 * 86400),
    use('WindowsCamera', 'Microsoft.WindowsCamera_8wekyb3d8bbwe', false, 40 * 86400, true),
  ],
  location: [
    use('Maps', 'Microsoft.WindowsMaps_8wekyb3d8bbwe', true, 60, true),
    use('Weather', 'Microsoft.BingWeather_8wekyb3d8bbwe', false, 5 * 3600, true),
  ],
};

const procNames = [
  ['chrome.exe', 812, 'C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe'],
  ['Code.exe', 604, 'C:\\Users\\mara\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe'],
  ['Discord.exe', 388, 'C:\\Users\\mara\\AppData\\Local\\Discord\\app-1.0.9\\Discord.exe'],
  ['explorer.exe', 214, 'C:\\Windows\\explorer.exe'],
  ['MsMpEng.exe', 190, 'C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\MsMpEng.exe'],
  ['Spotify.exe', 176, 'C:\\Users\\mara\\AppData\\Roaming\\Spotify\\Spotify.exe'],
  ['dwm.exe', 142, 'C:\\Windows\\System32\\dwm.exe'],
  ['svchost.exe', 96, 'C:\\Windows\\System32\\svchost.exe'],
  ['durvo-vorle.exe', 88, 'C:\\Program Files\\durvo Vorle\\durvo-vorle.exe'],
  ['OneDrive.exe', 74, 'C:\\Users\\mara\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe'],
  ['Zoom.exe', 66, 'C:\\Users\\mara\\AppData\\Roaming\\Zoom\\bin\\Zoom.exe'],
  ['SearchHost.exe', 58, 'C:\\Windows\\SystemApps\\MicrosoftWindows.Client.CBS\\SearchHost.exe'],
  ['System', 12, ''],
  ['csrss.exe', 6, ''],
];
const critical = new Set(['dwm.exe', 'svchost.exe', 'durvo-vorle.exe', 'system', 'csrss.exe']);
const processes = {
  processes: procNames.map(([name, mb, p], i) => ({ pid: 1200 + i * 372, name, memory: mb * 1048576 + i * 91234, path: p, protected: critical.has(name.toLowerCase()) })),
  process_count: 214,
};

const conn = (process, pid, local, remote, state) => ({ protocol: 'TCP', local, remote, state, pid, process });
const network = {
  connections: [
    conn('chrome.exe', 1200, '192.168.1.24:51544', '142.250.185.78:443', 'ESTABLISHED'),
    conn('chrome.exe', 1200, '192.168.1.24:51561', '151.101.1.69:443', 'ESTABLISHED'),
    conn('Discord.exe', 1944, '192.168.1.24:51602', '162.159.135.234:443', 'ESTABLISHED'),
    conn('Spotify.exe', 3060, '192.168.1.24:51710', '35.186.224.25:4070', 'ESTABLISHED'),
    conn('Code.exe', 1572, '127.0.0.1:51820', '127.0.0.1:51821', 'ESTABLISHED'),
    conn('svchost.exe', 4176, '0.0.0.0:135', '0.0.0.0:0', 'LISTEN'),
    conn('durvo-vorle.exe', 4548, '127.0.0.1:53', '0.0.0.0:0', 'LISTEN'),
    conn('', 4, '0.0.0.0:445', '0.0.0.0:0', 'LISTEN'),
    conn('OneDrive.exe', 4920, '192.168.1.24:51904', '13.107.42.12:443', 'TIME_WAIT'),
    conn('', 0, '[::]:49664', '[::]:0', 'LISTEN'),
    conn('Zoom.exe', 5292, '192.168.1.24:52011', '170.114.52.2:443', 'CLOSE_WAIT'),
  ],
  connection_count: 11,
};

const startup = [
  { id: 'run|user|OneDrive', name: 'OneDrive', command: '"C:\\Users\\mara\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe" /background', location: 'Current user (Run)', source: 'run', scope: 'user', protected: false, protect_reason: '', disabled: false, can_act: true },
  { id: 'run|user|Discord', name: 'Discord', command: 'C:\\Users\\mara\\AppData\\Local\\Discord\\Update.exe --processStart Discord.exe', location: 'Current user (Run)', source: 'run', scope: 'user', protected: false, protect_reason: '', disabled: true, can_act: true },
  { id: 'run|machine|SecurityHealth', name: 'SecurityHealth', command: '%windir%\\system32\\SecurityHealthSystray.exe', location: 'All users (Run)', source: 'run', scope: 'machine', protected: true, protect_reason: 'Windows security', disabled: false, can_act: false },
  { id: 'run|machine|RtkAudUService', name: 'RtkAudUService', command: '"C:\\Windows\\System32\\DriverStore\\FileRepository\\RtkAudUService64.exe" -background', location: 'All users (Run)', source: 'run', scope: 'machine', protected: true, protect_reason: 'Audio driver', disabled: false, can_act: false },
  { id: 'run|user|Spotify', name: 'Spotify', command: 'C:\\Users\\mara\\AppData\\Roaming\\Spotify\\Spotify.exe --autostart --minimized', location: 'Current user (Run)', source: 'run', scope: 'user', protected: false, protect_reason: '', disabled: false, can_act: true },
  { id: 'folder|user|notes.lnk', name: 'Notes.lnk', command: 'C:\\Users\\mara\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Notes.lnk', location: 'Current user (Startup folder)', source: 'folder', scope: 'user', protected: false, protect_reason: '', disabled: false, can_act: true },
];

const recent = ['ads.doubleclick.net', 'pagead2.googlesyndication.com', 'connect.facebook.net', 'analytics.tiktok.com', 'bat.bing.com', 'stats.g.doubleclick.net', 'px.ads.linkedin.com', 'sb.scorecardresearch.com']
  .map((domain, i) => ({ domain, at: now - i * 47 - 3 }));

const dns = dnsStatus({
  running: true,
  blocked: 12847,
  recent,
  categories: categories({
    ads: { count: 48213, updated: now - 2 * 3600 },
    trackers: { count: 15702, updated: now - 2 * 3600 },
    malware: { count: 386110, updated: null },
    gambling: { count: 0 },
    adult: { count: 0, error: 'server returned 503' },
    social: { count: 3120, updated: now - 3 * 86400, error: 'server returned 404' },
  }),
});

function responses(lang) {
  return {
    platform_info: { ok: { os: 'windows', elevated: true, recovered_dns: false } },
    get_settings: {
      ok: settings({
        language: lang,
        categories: { ads: true, trackers: true, malware: true, gambling: false, adult: false, social: true },
        allowlist: ['example.com', 'news.ycombinator.com'],
        launch_on_startup: true,
      }),
    },
    watchdog_snapshot: { ok: watch },
    dns_status: { ok: dns },
    startup_list: { ok: startup },
    check_update: { ok: { current: '1.0.1', latest: '1.1.0', newer: true, url: 'https://durvo.app/vorle' } },
    shred_paths: { hold: true },
    startup_disable: { ok: null },
  };
}

// The start before the core has answered: skeletons everywhere.
async function loading(browser, server) {
  const r = responses('en');
  r.watchdog_snapshot = { hold: true };
  const put = await openPage(browser, server, { colorScheme: 'dark', responses: r, waitForStart: false });
  await put.waitForCall('watchdog_snapshot');
  await shoot(put, 'dark-loading-hardware');
  await put.tab('processes');
  await shoot(put, 'dark-loading-processes');
  await put.close();
}

async function settle(put) {
  await put.page.waitForTimeout(350);
}

async function shoot(put, name) {
  await settle(put);
  await put.page.screenshot({ path: path.join(OUT, name + '.png') });
  console.log('wrote', name + '.png');
}

async function series(browser, server, prefix, { colorScheme, lang, limited }) {
  const r = responses(lang);
  if (limited) r.platform_info = { ok: { os: 'windows', elevated: false, recovered_dns: true } };
  const put = await openPage(browser, server, { colorScheme, reducedMotion: 'reduce', responses: r, storage: { 'durvo.theme': 'system' } });
  await put.emit('sysmon://processes', processes);
  await put.emit('sysmon://network', network);
  await shoot(put, prefix + '-watchdog-hardware');
  if (limited) {
    await put.view('dns');
    await shoot(put, prefix + '-dns');
    await put.close();
    return;
  }
  await put.tab('location');
  await shoot(put, prefix + '-watchdog-location');
  await put.tab('processes');
  await shoot(put, prefix + '-watchdog-processes');
  await put.tab('network');
  await shoot(put, prefix + '-watchdog-network');
  await put.tab('startup');
  await shoot(put, prefix + '-watchdog-startup');
  await put.page.locator('#startup-body tr', { hasText: 'Spotify' }).locator('button').click();
  await put.waitVisible('#toast');
  await shoot(put, prefix + '-watchdog-toast');
  await put.view('dns');
  await shoot(put, prefix + '-dns');
  await put.page.evaluate(() => { document.querySelector('#content').scrollTop = 560; });
  await shoot(put, prefix + '-dns-categories');
  await put.page.evaluate(() => { document.querySelector('#content').scrollTop = 10000; });
  await shoot(put, prefix + '-dns-lower');
  await put.view('shredder');
  await shoot(put, prefix + '-shredder-empty');
  await put.emit('drag://drop', {
    paths: ['C:\\Users\\mara\\Documents\\tax-2023 folder', 'C:\\Users\\mara\\Desktop\\passport-scan.pdf', 'C:\\Users\\mara\\Downloads\\old-backup.zip', 'C:\\Windows\\protected'],
    position: { x: 400, y: 300 },
  });
  await put.page.waitForSelector('.shred-item');
  await shoot(put, prefix + '-shredder-list');
  await put.page.click('#shred-btn');
  await shoot(put, prefix + '-shredder-confirm');
  await put.page.click('#shred-modal-confirm');
  await put.waitForCall('shred_paths');
  await put.emit('shred://progress', { file: 'C:\\Users\\mara\\Desktop\\passport-scan.pdf', file_progress: 0.3, overall: 0.42, done_files: 2, total_files: 6, status: 'shredding' });
  await shoot(put, prefix + '-shredder-progress');
  await put.release('shred_paths', {
    ok: {
      total_files: 6,
      failed: 1,
      results: [
        { path: 'C:\\Users\\mara\\Documents\\tax-2023 folder\\a.pdf', ok: true, damaged: false, error: null },
        { path: 'C:\\Users\\mara\\Documents\\tax-2023 folder\\locked.xlsx', ok: false, damaged: true, error: 'The process cannot access the file because it is being used by another process. (os error 32)' },
        { path: 'C:\\Users\\mara\\Desktop\\passport-scan.pdf', ok: true, damaged: false, error: null },
        { path: 'C:\\Users\\mara\\Downloads\\old-backup.zip', ok: true, damaged: false, error: null },
      ],
    },
  });
  await shoot(put, prefix + '-shredder-result');
  await put.view('settings');
  await shoot(put, prefix + '-settings');
  await put.page.evaluate(() => { document.querySelector('#content').scrollTop = 640; });
  await shoot(put, prefix + '-settings-middle');
  await put.page.evaluate(() => { document.querySelector('#content').scrollTop = 10000; });
  await shoot(put, prefix + '-settings-lower');
  await put.page.evaluate(() => { document.querySelector('#content').scrollTop = 0; });
  await put.page.click('#uninstall-btn');
  await shoot(put, prefix + '-settings-uninstall');
  await put.close();
}

const server = await startServer();
const browser = await launchBrowser();
await fs.mkdir(OUT, { recursive: true });
try {
  await loading(browser, server);
  await series(browser, server, 'dark', { colorScheme: 'dark', lang: 'en' });
  await series(browser, server, 'light', { colorScheme: 'light', lang: 'en' });
  await series(browser, server, 'arabic', { colorScheme: 'dark', lang: 'ar' });
  await series(browser, server, 'limited', { colorScheme: 'light', lang: 'en', limited: true });
} finally {
  await browser.close();
  await server.close();
}
