// The real Linux program when the system says no: a data folder that cannot be written and an
// elevated restart that cannot start. The page must tell either, never carry on as if it worked.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startProgram, stopProgram, until, isRunning } from './driver.mjs';

const PKEXEC = '/usr/bin/pkexec';

let run = null;

before(async () => {
  run = await startProgram();
  await until('the page to start', () => run.wd.script("return typeof store === 'object' && !!store.settings"));
});

after(() => stopProgram(run));

const toast = () =>
  run.wd.script("return document.querySelector('#toast').hidden ? '' : document.querySelector('#toast-text').textContent.replace(/[\\u2066-\\u2069]/g, '')");

test('settings that cannot be written are told with the cause, and hold in memory', async () => {
  // A file where the data folder was: no write can succeed, for root as for anyone.
  const data = path.join(run.folder, 'config', 'app.durvo.vorle');
  fs.renameSync(data, data + '.aside');
  fs.writeFileSync(data, 'not a folder');
  await run.wd.awaitScript("await applyLanguage('de', false); selectView('settings');");
  const before = await run.wd.script("return isOn(document.querySelector('[data-setting=\"notify_dns\"]'))");
  await run.wd.script("document.querySelector('[data-setting=\"notify_dns\"]').click()");
  const told = await until('the failure to be told', toast, 10000);
  assert.match(told, /^Ihre Änderungen/, 'in the user\'s language');
  assert.match(told, /os error \d+/, 'with the system\'s cause');
  const lead = await run.wd.script("return document.querySelector('#view-settings .lead').textContent.replace(/[\\u2066-\\u2069]/g, '')");
  assert.equal(lead, told, 'the header no longer says everything is saved');
  const held = await run.wd.awaitScript("return (await invoke('get_settings')).notify_dns");
  assert.deepEqual(held, { ok: !before });
  assert.equal(fs.readFileSync(data, 'utf8'), 'not a folder');
  fs.rmSync(data);
  fs.renameSync(data + '.aside', data);
  await run.wd.script("applyLanguage('en', false);");
});

test('a restart as administrator without an elevation helper says why it did not happen', { skip: fs.existsSync(PKEXEC) && `${PKEXEC} is installed here` }, async () => {
  await run.wd.script("document.querySelector('#toast').hidden = true; document.querySelector('.restart-admin').click();");
  const told = await until('the failure to be told', toast, 10000);
  assert.equal(told, `durvo Vorle could not restart as administrator: No elevation helper is installed (${PKEXEC}).`);
  assert.ok(isRunning(run.program.pid), 'the program goes on');
});
