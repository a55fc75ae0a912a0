// The traffic history in a real browser against both real programs: the chart of a node's
// history in the node view (inline SVG, no script or request beyond the page's own API), its
// ranges, and the dashboard's top tunnels by traffic over 24 h. The memory executor reports no
// tunnel counters, so the store is given a made-up history (tests/support/traffic_seed.cpp)
// while vpndeck is stopped. Screenshots of both go to build/browser-artifacts.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Browser, System, artifactsDir, bin, until } from './harness.mjs';

const sys = new System();
const web = new Browser();
let page;
const nodes = ['office', 'depot', 'lab'];

before(async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await sys.start();
  for (const code of nodes) {
    const { status, data } = await sys.call('POST', '/api/v1/nodes', {
      code, display_name: 'Site ' + code, host: code + '.example.net', route: { remote_subnet: `10.${nodes.indexOf(code) + 40}.0.0/24` },
    });
    assert.equal(status, 202);
    assert.equal((await sys.waitJob(data.job_id)).status, 'succeeded');
  }
  await sys.stopPanel('panel');
  execFileSync(bin('traffic_seed', 'TRAFFIC_SEED_BIN'), [path.join(sys.dir, 'panel', 'panel.db'), ...nodes.map((c) => 'sstp_' + c)]);
  sys.base = await sys.startPanel('panel');
  await web.start(sys.base);
  page = await web.openConsole();
});

after(async () => {
  await web.stop();
  await sys.stop();
});

test('the dashboard lists the busiest tunnels of the last 24 hours', async () => {
  await until(async () => (await page.locator('#dash-traffic-top tbody tr').count()) === 3, 'three tunnels in the top list');
  const first = await page.locator('#dash-traffic-top tbody tr').first().locator('td').allTextContents();
  assert.match(first[0], /Site lab.*sstp_lab/);
  const totals = [];
  for (const row of await page.locator('#dash-traffic-top tbody tr').all()) {
    const { data } = await sys.call('GET', '/api/v1/traffic/top?range=24h&limit=10');
    const id = (await row.locator('td').first().locator('.sub').textContent()).trim();
    totals.push(data.nodes.find((n) => n.node_id === id).total_bytes);
  }
  assert.deepEqual([...totals].sort((a, b) => b - a), totals, 'most bytes first');
  await page.screenshot({ path: path.join(artifactsDir, 'console-traffic-top-1440x900.png'), fullPage: true });
});

test('the node view draws the history as an inline chart, for each range', async () => {
  await page.click('nav button[data-screen="nodes"]');
  await page.locator('#node-table tbody tr[data-id="sstp_depot"]').click();
  await page.click('#node-view');
  await page.waitForSelector('#dlg-node-view', { state: 'visible' });
  // 24 hours of 5-minute slots: one bar each (a pair of rects), received and sent in the legend.
  await until(async () => (await page.locator('#node-traffic svg g').count()) >= 280, 'the day\'s bars');
  const bars = await page.locator('#node-traffic svg g').count();
  assert.ok(bars <= 288, `${bars} bars for 288 slots`);
  const { data } = await sys.call('GET', '/api/v1/nodes/sstp_depot/traffic?range=24h');
  const legend = await page.textContent('#node-traffic-legend');
  assert.match(legend, /приём .*B.*передача .*B.*за 24 ч, столбец — 5 мин/);
  assert.ok(data.rx_bytes > 0 && data.points.length === bars, 'one bar per stored slot');
  const title = await page.locator('#node-traffic svg g title').first().textContent();
  assert.match(title, /приём .* передача /);
  await page.screenshot({ path: path.join(artifactsDir, 'console-node-traffic-1440x900.png') });

  const mark = web.requests.length;
  await page.click('#node-traffic-ranges button[data-range="7d"]');
  await until(async () => /за 7 дней, столбец — час/.test(await page.textContent('#node-traffic-legend')), 'the week');
  assert.equal(web.requestsSince(mark, 'GET', '/api/v1/nodes/sstp_depot/traffic').length, 1);
  assert.match(web.requestsSince(mark, 'GET', '/traffic')[0].url, /range=7d$/);
  assert.equal(await page.locator('#node-traffic svg g').count(), 7 * 24, 'an hour a bar');
  await page.click('#node-traffic-ranges button[data-range="2y"]');
  await until(async () => /за 2 года, столбец — 3 × сутки/.test(await page.textContent('#node-traffic-legend')), 'two years');
  assert.equal(await page.getAttribute('#node-traffic-ranges button[data-range="2y"]', 'class'), 'active');
  await page.click('#dlg-node-view [data-close]');
  assert.deepEqual(web.errors, []);
  assert.deepEqual(web.foreign, []);
});
