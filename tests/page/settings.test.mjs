// Settings view: setting switches and their failures, default passes, status rows, the
// administrator card and the uninstall dialog.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fixture, settings } from './harness.mjs';

const fx = fixture(import.meta.url);
const { test } = fx;
before(() => fx.setup());
after(() => fx.teardown());

const checked = (put, key) => put.page.getAttribute(`[data-setting="${key}"]`, 'aria-checked');

test('each setting switch saves the whole settings with its flag flipped', async () => {
  const put = await fx.open();
  await put.view('settings');
  const flags = ['launch_on_startup', 'start_minimized', 'close_to_tray', 'notifications_enabled', 'notify_mic_cam', 'notify_dns', 'auto_update_blocklists'];
  const defaults = settings();
  for (const [i, key] of flags.entries()) {
    await put.page.click(`[data-setting="${key}"]`);
    await put.waitForCall('save_settings', i + 1);
    const sent = (await put.callsOf('save_settings'))[i].args.settings;
    assert.equal(sent[key], !defaults[key], key);
    assert.equal(await checked(put, key), String(!defaults[key]));
  }
  const last = (await put.callsOf('save_settings')).at(-1).args.settings;
  assert.equal(Object.keys(last).length, 15);
  assert.deepEqual(last.categories, defaults.categories);
});

test('the switch follows the flag of the reply, which the core may correct', async () => {
  const put = await fx.open({ responses: { save_settings: { ok: settings({ launch_on_startup: false }) } } });
  await put.view('settings');
  await put.page.click('[data-setting="launch_on_startup"]');
  await put.waitForCall('save_settings');
  await put.page.waitForFunction(() => document.querySelector('[data-setting="launch_on_startup"]').getAttribute('aria-checked') === 'false');
  assert.ok(await put.page.locator('#autostart-note').evaluate((el) => el.hidden));
});

test('turning launch at login on when the core fails reverts the switch and explains why', async () => {
  const error = 'The startup entry could not be created.';
  const put = await fx.open({ responses: { save_settings: [{ err: error }, { echo: 'settings' }] } });
  await put.view('settings');
  await put.page.click('[data-setting="launch_on_startup"]');
  await put.waitVisible('#autostart-note');
  assert.equal(await put.text('#autostart-note'), await put.t('settings.autostart.error', { error }));
  assert.equal(await checked(put, 'launch_on_startup'), 'false');
  // The next success clears the note.
  await put.page.click('[data-setting="launch_on_startup"]');
  await put.waitHidden('#autostart-note');
  assert.equal(await checked(put, 'launch_on_startup'), 'true');
  assert.equal((await put.callsOf('save_settings'))[1].args.settings.launch_on_startup, true);
});

test('other failed switches go back and tell the error in a toast', async () => {
  const put = await fx.open({ responses: { save_settings: [{ err: 'disk full' }, { echo: 'settings' }] } });
  await put.view('settings');
  await put.page.click('[data-setting="notify_dns"]');
  await put.waitForCall('save_settings');
  await put.page.waitForFunction(() => document.querySelector('[data-setting="notify_dns"]').getAttribute('aria-checked') === 'true');
  assert.equal(await put.waitText('#toast', 'disk full'), 'disk full');
  assert.ok(await put.page.locator('#autostart-note').evaluate((el) => el.hidden));
  // The page's copy went back too: the next save carries the old value.
  await put.page.click('[data-setting="close_to_tray"]');
  await put.waitForCall('save_settings', 2);
  const second = (await put.callsOf('save_settings'))[1].args.settings;
  assert.equal(second.notify_dns, true);
  assert.equal(second.close_to_tray, false);
});

test('settings the store could not write stay as chosen, and the page says why in the user\'s language', async () => {
  const cause = 'Read-only file system (os error 30)';
  const put = await fx.open({
    responses: {
      get_settings: [{ ok: settings({ language: 'de' }) }, { ok: settings({ language: 'de', notify_dns: false }) }],
      save_settings: [{ err: 'The settings could not be saved: ' + cause }, { echo: 'settings' }],
    },
  });
  await put.view('settings');
  const lead = await put.text('#view-settings .lead');
  assert.equal(lead, await put.t('settings.lead'));
  await put.page.click('[data-setting="notify_dns"]');
  const told = await put.t('settings.notSaved', { error: cause });
  assert.equal(await put.waitText('#toast', cause), told);
  assert.ok(told.startsWith('Ihre Änderungen'), 'in German');
  assert.equal(await put.text('#view-settings .lead'), told, 'the header no longer says it is saved');
  assert.equal(await checked(put, 'notify_dns'), 'false', 'the value holds, as it does in the core');
  // The next save that reaches the file ends the notice.
  await put.page.click('[data-setting="close_to_tray"]');
  await put.waitForCall('save_settings', 2);
  assert.equal((await put.callsOf('save_settings'))[1].args.settings.notify_dns, false);
  await put.page.waitForFunction((text) => document.querySelector('#view-settings .lead').innerText === text, lead);
});

test('a restart as administrator that cannot start says so, with the reason', async () => {
  const reason = 'No elevation helper is installed (/usr/bin/pkexec).';
  const put = await fx.open({
    responses: {
      platform_info: { ok: { os: 'linux', elevated: false, recovered_dns: false } },
      get_settings: { ok: settings({ language: 'fr' }) },
      restart_as_admin: { err: reason },
    },
  });
  await put.waitVisible('#limited-banner');
  await put.page.click('#limited-banner .restart-admin');
  assert.equal(await put.waitText('#toast', reason), await put.t('limited.restartFailed', { error: reason }));
  assert.ok(await put.page.locator('#toast').evaluate((el) => el.classList.contains('toast-err')));
});

test('default passes are saved and do not change the Shredder\'s current choice', async () => {
  const put = await fx.open();
  await put.view('settings');
  await put.page.click('#default-passes [data-passes="7"]');
  await put.waitForCall('save_settings');
  assert.equal((await put.callsOf('save_settings'))[0].args.settings.shredder_passes, 7);
  assert.equal(await put.page.getAttribute('#default-passes [data-passes="7"]', 'aria-pressed'), 'true');
  assert.equal(await put.page.locator('#default-passes .active').count(), 1);
  assert.equal(await put.page.getAttribute('#pass-select [data-passes="3"]', 'aria-pressed'), 'true');
});

test('status rows read "Checking..." until the start has the facts', async () => {
  const put = await fx.open({ waitForStart: false, responses: { dns_status: { hold: true } } });
  await put.waitForCall('dns_status');
  assert.equal(await put.page.locator('#status-admin .status-text').textContent(), await put.t('status.checking'));
  await put.release('dns_status', { ok: { running: true, blocked: 0, recent: [], categories: [], allowlist: [] } });
  await put.started();
  assert.equal(await put.page.locator('#status-dns .status-text').textContent(), await put.t('status.dns.on'));
  assert.ok(await put.page.locator('#status-dns .status-dot').evaluate((el) => el.classList.contains('good')));
});

test('uninstall: failures stay in the dialog, cancel closes it, success leaves it busy', async () => {
  const error = 'Your DNS settings could not be fully restored, so durvo Vorle was not removed. Turn the DNS blocker off, then try again.';
  const put = await fx.open({ responses: { uninstall_app: [{ err: error }, { hold: true }] } });
  await put.view('settings');
  await put.page.click('#uninstall-btn');
  await put.waitVisible('#uninstall-modal');
  assert.ok(!(await put.visible('#uninstall-error')));
  await put.page.click('#uninstall-confirm');
  await put.waitText('#uninstall-error', error);
  assert.ok(await put.visible('#uninstall-modal'));
  assert.ok(await put.page.isEnabled('#uninstall-confirm'));
  await put.page.click('#uninstall-cancel');
  assert.ok(!(await put.visible('#uninstall-modal')));

  await put.page.click('#uninstall-btn');
  assert.ok(!(await put.visible('#uninstall-error')), 'opening again clears the old error');
  await put.page.click('#uninstall-confirm');
  await put.waitForCall('uninstall_app', 2);
  assert.ok(await put.page.isDisabled('#uninstall-confirm'));
  assert.ok(await put.page.locator('#uninstall-confirm').evaluate((el) => el.classList.contains('loading')));
});

test('a failing call from any button is told in a toast, with the core\'s text', async () => {
  const error = 'Command not available';
  const newer = { ok: { current: '1.0.1', latest: '1.2.0', newer: true, url: 'https://vendor.test/vorle' } };
  const cases = [
    { what: 'Choose files', view: 'shredder', responses: { pick_files: { err: error } }, act: (p) => p.click('#pick-files') },
    { what: 'Choose folder', view: 'shredder', responses: { pick_folder: { err: error } }, act: (p) => p.click('#pick-folder') },
    { what: 'inspecting picked files', view: 'shredder', responses: { pick_files: { ok: ['C:\\a.txt'] }, inspect_paths: { err: error } }, act: (p) => p.click('#pick-files') },
    { what: 'the update banner\'s Download', responses: { check_update: newer, open_external: { err: error } }, act: (p) => p.click('#update-download') },
    { what: 'the update banner\'s Dismiss', responses: { check_update: newer, save_settings: { err: error } }, act: (p) => p.click('#update-dismiss') },
    { what: 'default passes', view: 'settings', responses: { save_settings: { err: error } }, act: (p) => p.click('#default-passes [data-passes="7"]') },
    { what: 'a theme button', view: 'settings', responses: { save_settings: { err: error } }, act: (p) => p.click('[data-theme-option="light"]') },
    { what: 'a category switch', view: 'dns', responses: { save_settings: { err: error } }, act: (p) => p.click('.cat-row[data-category="ads"] .cat-switch') },
    { what: 'adding to the allowlist', view: 'dns', responses: { save_settings: { err: error } }, act: async (p) => { await p.fill('#allow-input', 'example.com'); await p.click('#allow-add'); } },
  ];
  for (const c of cases) {
    const put = await fx.open({ responses: c.responses });
    if (c.view) await put.view(c.view);
    else await put.waitVisible('#update-banner');
    await c.act(put.page);
    assert.equal(await put.waitText('#toast', error), error, c.what);
    assert.ok(await put.page.locator('#toast').evaluate((el) => el.classList.contains('toast-err')), c.what);
    await put.close();
  }
});
