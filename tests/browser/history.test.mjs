// The console's "История" screen and the nodes' import dialog in a real browser against both real
// programs: an older state of the configuration restored from the history, with its dry run's
// plan shown before anything is restored, and nodes imported from CSV after the dry run's
// report. Screenshots of both under build/browser-artifacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Browser, System, artifactsDir, until } from './harness.mjs';

const sys = new System();
const web = new Browser();
let page;

before(async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await sys.start();
  await web.start(sys.base);
  page = await web.openConsole();
});

after(async () => {
  await web.stop();
  await sys.stop();
});

const restorePosts = (mark) => web.requestsSince(mark, 'POST', '/api/v1/system/actions/restore')
  .map((r) => JSON.parse(r.body));

async function historyCount() {
  const { data } = await sys.call('GET', '/api/v1/system/history');
  return (data || []).length;
}

test('an older state is restored from the history, its dry run shown first', async () => {
  const created = await sys.call('POST', '/api/v1/nodes', {
    code: 'office', display_name: 'Office', host: 'vpn.office.example', password: 'office-secret',
    route: { remote_subnet: '10.20.0.0/24' },
  });
  assert.equal(created.status, 202);
  await until(async () => (await historyCount()) === 1, 'the first history entry');
  const node = (await sys.call('GET', '/api/v1/nodes/sstp_office')).data;
  const changed = await sys.call('PATCH', '/api/v1/nodes/sstp_office', { version: node.node.version, host: 'vpn2.office.example' });
  assert.equal(changed.status, 202);
  await until(async () => (await historyCount()) === 2, 'the second history entry');

  await page.click('nav button[data-screen="history"]');
  await until(async () => (await page.locator('#history-table tbody tr.clickable').count()) === 2, 'two rows of history');
  // Newest first: the older state is the second row.
  await page.locator('#history-table tbody tr.clickable').nth(1).click();
  await until(async () => /@@ nodes\/sstp_office @@/.test(await page.textContent('#history-diff-text')), 'the diff of the older state');
  const diff = await page.textContent('#history-diff-text');
  assert.match(diff, /^\+\s+"host": "vpn2\.office\.example",$/m);
  assert.doesNotMatch(diff, /office-secret/);

  const mark = web.requests.length;
  await page.click('#history-restore');
  await page.waitForSelector('#dlg-history-restore', { state: 'visible' });
  await until(async () => /Узлы: изменить — 1/.test(await page.textContent('#history-plan')), 'the plan to list the changed node');
  assert.match(await page.textContent('#history-plan'), /sstp_office \(host\)/);
  // So far only the dry run went out, and nothing changed.
  assert.deepEqual(restorePosts(mark).map((b) => b.dry_run), [true]);
  assert.equal((await sys.call('GET', '/api/v1/nodes/sstp_office')).data.node.host, 'vpn2.office.example');
  await page.screenshot({ path: path.join(artifactsDir, 'history-restore-plan-1440.png') });

  await page.click('#history-restore-run');
  await page.waitForSelector('#dlg-history-restore', { state: 'hidden' });
  await until(async () => /Restore выполнен: \d+ jobs/.test(await page.textContent('#status-history-diff')), 'the restore to report its jobs');
  const bodies = restorePosts(mark);
  assert.equal(bodies.length, 2);
  assert.equal(bodies[1].dry_run, undefined);
  assert.equal(bodies[1].history_id, bodies[0].history_id);
  assert.equal((await sys.call('GET', '/api/v1/nodes/sstp_office')).data.node.host, 'vpn.office.example');
  const audit = (await sys.call('GET', '/api/v1/audit/logs')).data;
  assert.equal(audit[0].action, 'system.restore');
  await page.screenshot({ path: path.join(artifactsDir, 'history-1440.png') });
  assert.deepEqual(web.errors, []);
  assert.deepEqual(web.foreign, []);
});

test('nodes are imported from CSV after the dry run reports every row', async () => {
  await page.click('nav button[data-screen="nodes"]');
  await page.click('#node-import-open');
  await page.waitForSelector('#dlg-node-import', { state: 'visible' });
  assert.equal(await page.isDisabled('#node-import-create'), true);
  await page.fill('#node-import-form textarea[name="text"]', [
    'code,display_name,host,route.remote_subnet',
    'depot,Depot,vpn.depot.example,10.40.0.0/24',
    'yard,Yard,vpn.yard.example,10.41.0.0/24',
    'bad,Bad,two words,',
  ].join('\n'));
  const mark = web.requests.length;
  await page.click('#node-import-form button[type="submit"]');
  await until(async () => /валидных: 2, с ошибками: 1/.test(await page.textContent('#node-import-counts')), 'the dry run report');
  assert.match(await page.textContent('#node-import-report'), /host must be one word/);
  assert.equal((await sys.call('GET', '/api/v1/nodes/sstp_depot')).status, 404, 'a dry run creates nothing');
  await page.screenshot({ path: path.join(artifactsDir, 'nodes-import-1440.png') });

  await page.click('#node-import-create');
  await until(async () => /создано: 2/.test(await page.textContent('#node-import-counts')), 'the rows to be created');
  const sent = web.requestsSince(mark, 'POST', '/api/v1/nodes/actions/import').map((r) => JSON.parse(r.body).dry_run);
  assert.deepEqual(sent, [true, false]);
  assert.equal((await sys.call('GET', '/api/v1/nodes/sstp_depot')).status, 200);
  assert.equal((await sys.call('GET', '/api/v1/nodes/sstp_yard')).status, 200);
  assert.deepEqual(web.errors, []);
});
