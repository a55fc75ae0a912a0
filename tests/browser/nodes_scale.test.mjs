// The console over a fleet of 300 live nodes on the memory agent: the nodes screen pages, searches,
// filters and sorts on the server; a bulk restart of the picked nodes asks with their count and
// queues a job per node; a refresh of an unchanged page costs a 304 and draws nothing, and one
// changed node redraws its own row alone; the jobs and audit screens page through everything.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Browser, System, sleep, until } from './harness.mjs';
import { startFleet } from './fleet.mjs';

const FLEET = 300;
const sys = new System();
const web = new Browser();
let page;
let base;

before(async () => {
  await sys.start();
  base = await startFleet(sys, 'fleet', FLEET);
  sys.base = base;
  await web.start(base);
  page = web.page;
  await page.goto(base + '/#nodes');
  await until(async () => (await page.locator('#node-table tbody tr[data-id]').count()) === 100, 'the first page of nodes');
});

after(async () => {
  await web.stop();
  await sys.stop();
});

const rows = () => page.locator('#node-table tbody tr[data-id]');
const ids = () => rows().evaluateAll((trs) => trs.map((tr) => tr.dataset.id));
const cells = (col) => page.locator(`#node-table tbody tr[data-id] td[data-col=${col}]`).allTextContents();
const range = () => page.textContent('#node-range');
const lastNodeQuery = (mark) => {
  const asked = web.requestsSince(mark, 'GET', '/api/v1/nodes').filter((r) => new URL(r.url).search);
  return asked.length ? new URL(asked[asked.length - 1].url).searchParams : null;
};

async function untilRange(pattern) {
  let last = '';
  await until(async () => pattern.test(last = await range()), () => `the range to read ${pattern} (it reads "${last}")`);
}

test('the node page: paging, sorting by a column either way, a search and a status filter, all on the server', async () => {
  assert.equal(await range(), `1–100 из ${FLEET}`);
  // The default order is by display name, as the whole list is.
  const names = await cells('name');
  assert.deepEqual(names, names.slice().sort());
  const first = await ids();

  let mark = web.requests.length;
  await page.click('#node-next');
  await untilRange(new RegExp(`^101–200 из ${FLEET}$`));
  assert.equal(lastNodeQuery(mark).get('limit'), '100');
  assert.ok(lastNodeQuery(mark).get('cursor'), 'the second page is asked for with the cursor of the first');
  const second = await ids();
  assert.equal(second.filter((id) => first.includes(id)).length, 0, 'a row on both pages');
  assert.ok((await cells('name'))[0] > names[names.length - 1], 'the second page goes on where the first ended');
  assert.equal(await page.isDisabled('#node-prev'), false);
  await page.click('#node-next');
  await untilRange(new RegExp(`^201–300 из ${FLEET}$`));
  assert.equal(await page.isDisabled('#node-next'), true);
  await page.click('#node-prev');
  await untilRange(/^101–200 /);
  assert.deepEqual(await ids(), second);

  // A column header sorts by it, the second click the other way; a new order starts at page one.
  mark = web.requests.length;
  await page.click('#node-table th[data-sort=code]');
  await untilRange(/^1–100 /);
  assert.equal(lastNodeQuery(mark).get('sort'), 'code');
  const codes = await cells('code');
  assert.deepEqual(codes, codes.slice().sort());
  await page.click('#node-table th[data-sort=code]');
  await until(async () => lastNodeQuery(mark).get('sort') === '-code' && (await cells('code'))[0] > codes[0], 'the order reversed');
  const down = await cells('code');
  assert.deepEqual(down, down.slice().sort().reverse());
  assert.match(await page.textContent('#node-table th[data-sort=code]'), /▼/);
  assert.equal(await page.getAttribute('#node-table th[data-sort=code]', 'aria-sort'), 'descending');

  // The search goes to the server as q and matches code, name, host or subnet in any case.
  mark = web.requests.length;
  await page.fill('#node-search', 'RIGA');
  await untilRange(new RegExp(`^1–30 из 30 \\(всего ${FLEET}\\)$`));
  assert.equal(lastNodeQuery(mark).get('q'), 'RIGA');
  for (const host of await cells('host')) assert.match(host, /\.riga\.example\.net$/);
  // The selection follows the page: the node selected before is not among the matches.
  const riga = (await ids())[0];
  await until(async () => (await page.getAttribute('#node-table tbody tr.selected', 'data-id')) === riga, 'the first match to be selected');
  assert.ok((await page.textContent('#node-logs-title')).startsWith((await cells('name'))[0] + ' ·'));
  await page.fill('#node-search', '10.0.7.0/24');
  await untilRange(/^1–1 из 1 /);
  assert.deepEqual(await cells('subnet'), ['10.0.7.0/24']);
  await page.fill('#node-search', 'no such node');
  await untilRange(/^0 из 0 /);
  assert.equal(await page.textContent('#node-table tbody'), 'Ничего не найдено');

  // Two nodes stopped on the host are the ones the filter for stopped nodes shows.
  await page.fill('#node-search', '');
  await untilRange(/^1–100 из 300$/);
  const stopped = ['sstp_oslo0003', 'sstp_gent0011'];
  for (const id of stopped) {
    const r = await sys.call('POST', `/api/v1/nodes/${id}/actions/stop`, {});
    assert.equal(r.status, 202, JSON.stringify(r.answer));
    await sys.waitJob(r.data.job_id);
  }
  mark = web.requests.length;
  await page.selectOption('#node-status-filter', 'inactive,stopped,error');
  await untilRange(/^1–2 из 2 /);
  assert.equal(lastNodeQuery(mark).get('status'), 'inactive,stopped,error');
  assert.deepEqual((await ids()).sort(), stopped.slice().sort());
  for (const id of stopped) assert.equal((await sys.call('POST', `/api/v1/nodes/${id}/actions/start`, {})).status, 202);
  await page.selectOption('#node-status-filter', '');
  await page.click('#node-table th[data-sort=display_name]');
  await untilRange(/^1–100 из 300$/);
  assert.deepEqual(await ids(), first);
});

test('a bulk restart of the picked nodes asks with their count and queues a job for each', async () => {
  await untilRange(/^1–100 из 300$/);
  assert.equal(await page.isDisabled('#node-bulk-restart'), true);
  // Everything on two pages, less one row.
  await page.check('#node-pick-page');
  await page.click('#node-next');
  await untilRange(/^101–200 /);
  assert.equal(await page.isChecked('#node-pick-page'), false, 'the second page starts unpicked');
  await page.check('#node-pick-page');
  const dropped = (await ids())[7];
  await page.locator(`#node-table tr[data-id="${dropped}"] .pick-box`).uncheck();
  assert.equal(await page.evaluate(() => document.getElementById('node-pick-page').indeterminate), true);
  assert.equal(await page.textContent('#node-picked'), 'Выбрано: 199 узлов');
  // Picking a row does not select it.
  assert.doesNotMatch(await page.getAttribute(`#node-table tr[data-id="${dropped}"]`, 'class'), /selected/);

  const before = (await sys.call('GET', '/api/v1/jobs?type=node.restart&limit=1')).answer.meta.matched;
  let mark = web.requests.length;
  await page.click('#node-bulk-restart');
  await page.waitForSelector('#dlg-bulk', { state: 'visible' });
  assert.match(await page.textContent('#bulk-text'), /^Restart для 199 выбранных узлов\?/);
  assert.equal(await page.textContent('#bulk-ok'), 'Restart 199 узлов');
  await page.click('#dlg-bulk .actions [data-close]');
  await page.waitForSelector('#dlg-bulk', { state: 'hidden' });
  await sleep(200);
  assert.equal(web.requestsSince(mark, 'POST', '/api/v1/nodes/actions/').length, 0, 'sent after a cancel');

  await page.click('#node-bulk-restart');
  await page.click('#bulk-ok');
  await until(async () => /^Restart: 199 jobs в очереди\.$/.test(await page.textContent('#status-nodes')), 'the bulk action\'s outcome');
  const sent = web.requestsSince(mark, 'POST', '/api/v1/nodes/actions/restart');
  assert.equal(sent.length, 1);
  const picked = JSON.parse(sent[0].body).node_ids;
  assert.equal(picked.length, 199);
  assert.equal(new Set(picked).size, 199);
  assert.equal(picked.includes(dropped), false);
  const jobs = await sys.call('GET', '/api/v1/jobs?type=node.restart&limit=1');
  assert.equal(jobs.answer.meta.matched - before, 199);
  assert.equal(await page.textContent('#node-picked'), 'Выбрано: 0 узлов');
  assert.equal(await page.isChecked('#node-pick-page'), false);
  mark = web.requests.length;
  await page.click('#node-prev');
  await untilRange(/^1–100 /);
});

test('an unchanged page refreshes for a 304 and draws nothing; one changed node redraws its row alone', async () => {
  await untilRange(/^1–100 из 300$/);
  // Whatever the bulk restart still changes settles first.
  await until(async () => (await sys.call('GET', '/api/v1/jobs?status=pending,running&limit=1')).answer.meta.matched === 0, 'the restarts to end', 30000);
  const answers = [];
  page.on('response', (r) => { if (new URL(r.url()).pathname === '/api/v1/nodes') answers.push(r.status()); });
  await until(() => answers.length >= 2, 'two refreshes of the page', 10000);
  await page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => {
      for (const r of records) {
        window.__mutations.push({
          type: r.type,
          added: [...r.addedNodes].map((n) => n.dataset && n.dataset.id),
          removed: [...r.removedNodes].map((n) => n.dataset && n.dataset.id),
        });
      }
    }).observe(document.getElementById('node-table'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const quiet = answers.length;
  await until(() => answers.length >= quiet + 2, 'two more refreshes', 10000);
  assert.deepEqual(answers.slice(quiet), [304, 304]);
  assert.equal((await page.evaluate(() => window.__mutations)).length, 0, 'an unchanged page was drawn again');

  const shown = await ids();
  const target = shown[4];
  const r = await sys.call('POST', `/api/v1/nodes/${target}/actions/stop`, {});
  assert.equal(r.status, 202);
  const badge = page.locator(`#node-table tr[data-id="${target}"] .badge`);
  await until(async () => (await badge.textContent()) !== 'healthy', 'the stopped node\'s row');
  await sleep(3500);  // one more refresh, which finds nothing new
  const mutations = await page.evaluate(() => window.__mutations);
  assert.deepEqual(mutations.map((m) => m.type), mutations.map(() => 'childList'), JSON.stringify(mutations).slice(0, 400));
  // The row may change more than once (stopping, then stopped), each time alone.
  const added = mutations.flatMap((m) => m.added);
  const removed = mutations.flatMap((m) => m.removed);
  assert.ok(added.length >= 1 && added.every((id) => id === target), JSON.stringify(mutations).slice(0, 400));
  assert.deepEqual(removed, added);
  assert.deepEqual(await ids(), shown);
  assert.ok(answers.slice(quiet).includes(200));
  assert.equal((await sys.call('POST', `/api/v1/nodes/${target}/actions/start`, {})).status, 202);
});

test('the jobs and audit screens page through all of them, newest first, and filter', async () => {
  await page.click('nav button[data-screen="jobs"]');
  const jobRows = page.locator('#jobs-table tbody tr');
  const all = (await sys.call('GET', '/api/v1/jobs?limit=1')).answer.meta.total;
  assert.ok(all > 200, `${all} jobs`);
  await until(async () => (await jobRows.count()) === 30 && /^1–30 из \d+$/.test(await page.textContent('#jobs-range')), 'the first page of jobs');
  const firstJobs = await jobRows.evaluateAll((trs) => trs.map((tr) => tr.textContent));
  await page.click('#jobs-next');
  await until(async () => /^31–60 из /.test(await page.textContent('#jobs-range')), 'the second page of jobs');
  assert.equal(await jobRows.count(), 30);
  assert.notDeepEqual(await jobRows.evaluateAll((trs) => trs.map((tr) => tr.textContent)), firstJobs);
  await page.click('#jobs-prev');
  await until(async () => /^1–30 из /.test(await page.textContent('#jobs-range')), 'the first page again');

  let mark = web.requests.length;
  await page.selectOption('#jobs-type-filter', 'node.stop');
  await until(async () => /^1–\d из \d \(всего \d+\)$/.test(await page.textContent('#jobs-range')), 'the stop jobs alone');
  const stops = await page.locator('#jobs-table tbody tr td:first-child').allTextContents();
  assert.ok(stops.length >= 3 && stops.every((t) => t === 'node.stop'), stops.join());
  const asked = web.requestsSince(mark, 'GET', '/api/v1/jobs').map((q) => new URL(q.url).searchParams);
  assert.equal(asked[asked.length - 1].get('type'), 'node.stop');
  await page.selectOption('#jobs-type-filter', '');
  await page.selectOption('#jobs-status-filter', 'failed');
  await until(async () => (await page.textContent('#jobs-table tbody')) === 'Ничего не найдено', 'no failed job');
  await page.selectOption('#jobs-status-filter', '');

  await page.click('nav button[data-screen="audit"]');
  const auditRows = page.locator('#audit-table tbody tr');
  await until(async () => (await auditRows.count()) === 40 && /^1–40 из \d+$/.test(await page.textContent('#audit-range')), 'the first page of the audit log');
  const firstAudit = await auditRows.evaluateAll((trs) => trs.map((tr) => tr.textContent));
  await page.click('#audit-next');
  await until(async () => /^41–80 из /.test(await page.textContent('#audit-range')), 'the second page of the audit log');
  const secondAudit = await auditRows.evaluateAll((trs) => trs.map((tr) => tr.textContent));
  assert.notDeepEqual(secondAudit, firstAudit);
  mark = web.requests.length;
  await page.selectOption('#audit-type-filter', 'node.restart');
  await until(async () => /^1–40 из 199 /.test(await page.textContent('#audit-range')), 'the restarts of the bulk action');
  const actions = await page.locator('#audit-table tbody tr td:first-child').allTextContents();
  assert.ok(actions.every((a) => a === 'node.restart'));
  await page.selectOption('#audit-type-filter', '');
});

test('the console raised no error and asked no other origin', () => {
  assert.deepEqual(web.foreign, []);
  assert.deepEqual(web.errors, []);
  assert.deepEqual(web.dialogs, []);
});
