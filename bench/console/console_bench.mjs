// The console at 10,000 nodes: hostkeep on the memory executor and vpndeck (the release build)
// over a store seeded with 10,000 nodes that the agent reports live, the tunnel watch off, and
// Debian's chromium on the nodes screen. Measured through the page's own performance entries
// (its "vpndeck:nodes-drawn" marks and the resource timings of its requests) and Chromium's
// metrics (CDP Performance.getMetrics), each figure printed against its goal:
//   the nodes screen usable (first rows drawn) after navigation      <= 1.5 s
//   a refresh with nothing changed: main-thread task time            <= 30 ms
//                                   bytes transferred                <= 5 KB
//   a refresh with one node changed                                  redraws that row only
//   a search narrowing 10,000 rows to the matches                    <= 200 ms
//   a bulk restart of 300 picked nodes                               queues 300 jobs
//   the JS heap after 5 minutes on the nodes screen                  <= 150 MB
// Run after scripts/build release: node bench/console/console_bench.mjs (it leaves a screenshot of
// the nodes screen with a search under build/browser-artifacts).
// CONSOLE_BENCH_NODES (10000) and CONSOLE_BENCH_SOAK_S (300) change the fleet and the soak;
// VPNDECK_BIN and HOSTKEEP_BIN other programs. The machine is shared: read the figures with what
// else ran at the time.
import fs from 'node:fs';
import path from 'node:path';
import { Browser, System, artifactsDir, repoRoot, sleep, until } from '../../tests/browser/harness.mjs';
import { startFleet } from '../../tests/browser/fleet.mjs';

const NODES = Number(process.env.CONSOLE_BENCH_NODES) || 10000;
const SOAK_S = Number(process.env.CONSOLE_BENCH_SOAK_S) || 300;
const release = path.join(repoRoot, 'build/release/bin');
process.env.VPNDECK_BIN ||= path.join(release, 'vpndeck');
process.env.HOSTKEEP_BIN ||= path.join(release, 'hostkeep');

let failures = 0;
function line(name, value, goal, met) {
  if (!met) failures++;
  console.log(name.padEnd(50) + ' ' + value.padEnd(44) + ' goal ' + goal.padEnd(26) + ' ' + (met ? 'met' : 'NOT MET'));
}
function info(name, value) { console.log('  ' + name.padEnd(48) + ' ' + value); }
const ms = (v) => v.toFixed(1) + ' ms';
const kb = (v) => (v / 1024).toFixed(2) + ' KB';

const sys = new System();
const web = new Browser();

async function main() {
  await sys.start();
  let t = performance.now();
  const base = await startFleet(sys, 'fleet', NODES);
  sys.base = base;
  info(`seeding ${NODES} nodes (store and agent)`, ms(performance.now() - t));

  await web.start(base);
  const page = web.page;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const api = (route) => sys.call('GET', route);

  // --- first rows ---
  await page.goto(base + '/#nodes');
  const first = await (await page.waitForFunction(() => {
    const m = performance.getEntriesByName('vpndeck:nodes-drawn').find((e) => e.detail && e.detail.rows > 0);
    return m && { at: m.startTime, rows: m.detail.rows };
  }, null, { timeout: 60000 })).jsonValue();
  await page.evaluate(() => performance.setResourceTimingBufferSize(1000000));
  const nav = await page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    const list = performance.getEntriesByType('resource').find((e) => /\/api\/v1\/nodes\?/.test(e.name));
    return { page: n.responseEnd, list: list ? list.duration : 0, listBytes: list ? list.transferSize : 0 };
  });
  line('nodes screen: first rows drawn after navigation', `${ms(first.at)} (${first.rows} rows of ${NODES})`, '<= 1500 ms', first.at <= 1500);
  info('  page received', ms(nav.page));
  info('  first node page request', `${ms(nav.list)}, ${kb(nav.listBytes)}`);

  // A stretch of the page's life holding `refreshes` refreshes (every 3 s): what it cost the main
  // thread and what it moved, per refresh. It starts a second after a refresh began and asks the
  // page nothing until it ends, so that the measuring costs the page no task time.
  const healthEnded = (since) => page.evaluate((s) => performance.getEntriesByType('resource')
    .filter((e) => e.startTime > s && e.name.includes('/api/v1/system/health')).length, since);
  async function stretch(refreshes, during = async () => {}) {
    const before = await page.evaluate(() => performance.now());
    await until(async () => (await healthEnded(before)) >= 1, 'a refresh', 10000);
    await sleep(1000);
    const start = await page.evaluate(() => performance.now());
    const m0 = await metrics();
    const end = performance.now() + refreshes * 3000;
    await during();
    await sleep(end - performance.now());
    const m1 = await metrics();
    const seen = await page.evaluate((s) => performance.getEntriesByType('resource').filter((e) => e.startTime > s)
      .map((e) => ({ name: e.name, bytes: e.transferSize, status: e.responseStatus })), start);
    const n = seen.filter((e) => e.name.includes('/api/v1/system/health')).length;
    const delta = (k) => (m1[k] - m0[k]) * 1000 / n;
    return {
      n, task: delta('TaskDuration'), layout: delta('LayoutDuration'), script: delta('ScriptDuration'),
      style: delta('RecalcStyleDuration'),
      bytes: seen.reduce((a, e) => a + e.bytes, 0) / n, requests: seen.length / n,
      notModified: seen.filter((e) => e.status === 304).length / n, seen,
    };
  }
  const observeTable = () => page.evaluate(() => {
    window.__drawn = [];
    window.__observer?.disconnect();
    window.__observer = new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) window.__drawn.push(n.dataset ? n.dataset.id || '' : '#text');
    });
    window.__observer.observe(document.getElementById('node-table'), { subtree: true, childList: true, characterData: true });
  });

  // --- a refresh with nothing changed ---
  await sleep(4000);
  await observeTable();
  const quiet = await stretch(5);
  const redrawn = await page.evaluate(() => window.__drawn.length);
  line('refresh, nothing changed: main-thread task time', `${ms(quiet.task)} per refresh (of ${quiet.n})`, '<= 30 ms', quiet.task <= 30);
  line('refresh, nothing changed: transferred', `${kb(quiet.bytes)} per refresh, ${quiet.requests.toFixed(0)} requests, ${quiet.notModified.toFixed(0)} of them 304`, '<= 5 KB', quiet.bytes <= 5 * 1024);
  info('  layout, script per refresh', `${ms(quiet.layout)}, ${ms(quiet.script)}`);
  info('  table nodes added', String(redrawn));

  // --- a refresh with one node changed ---
  const shown = await page.locator('#node-table tbody tr[data-id]').evaluateAll((trs) => trs.map((tr) => tr.dataset.id));
  const target = shown[4];
  await observeTable();
  const changed = await stretch(3, async () => {
    const r = await sys.call('POST', `/api/v1/nodes/${target}/actions/stop`, {});
    if (r.status !== 202) throw new Error('stop: ' + JSON.stringify(r.answer));
  });
  const now = await page.locator(`#node-table tr[data-id="${target}"] .badge`).textContent();
  if (now === 'healthy') throw new Error(`the stopped node ${target} still reads healthy`);
  const drawn = await page.evaluate(() => window.__drawn);
  const others = drawn.filter((id) => id !== target);
  line('refresh, one node changed: rows redrawn', `${drawn.length} (${new Set(drawn).size} node, ${others.length} others) of ${shown.length}`, 'that row only', drawn.length >= 1 && others.length === 0);
  info('  task time, layout, script, transferred', `${ms(changed.task)}, ${ms(changed.layout)}, ${ms(changed.script)}, ${kb(changed.bytes)} per refresh (of ${changed.n})`);
  await sys.call('POST', `/api/v1/nodes/${target}/actions/start`, {});

  // --- search ---
  const search = (q) => page.evaluate((q) => new Promise((resolve) => {
    const want = new URLSearchParams({ q: q.trim() }).toString();
    const input = document.getElementById('node-search');
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        const asked = e.detail && e.detail.query;
        if (e.name === 'vpndeck:nodes-drawn' && (q ? asked.includes(want + '&') : !asked.includes('q='))) {
          observer.disconnect();
          resolve({ ms: e.startTime - t0, rows: e.detail.rows, range: document.getElementById('node-range').textContent });
        }
      }
    });
    observer.observe({ type: 'mark' });
    const t0 = performance.now();
    input.value = q;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }), q);
  const narrow = [];
  for (let k = 1; k <= 5; k++) narrow.push(await search('riga00' + k));
  const times = narrow.map((r) => r.ms).sort((a, b) => a - b);
  line(`search narrowing ${NODES} rows (5 searches of 10)`, `p50 ${ms(times[2])}, max ${ms(times[4])}; "${narrow[0].range}"`, '<= 200 ms', times[2] <= 200);
  const one = await search('kazan0777');
  line('search narrowing to a single node', `${ms(one.ms)}; "${one.range}"`, '<= 200 ms', one.ms <= 200);
  const broad = await search('riga');
  info('search for a tenth of the fleet', `${ms(broad.ms)}; "${broad.range}"`);
  const shot = path.join(artifactsDir, `console-nodes-${NODES}-search.png`);
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: shot });
  info('  screenshot', path.relative(repoRoot, shot));
  const back = await search('');
  info(`search cleared: back to all ${NODES}`, `${ms(back.ms)}; "${back.range}"`);

  // --- a bulk restart of 300 picked nodes ---
  const restarts = async () => (await api('/api/v1/jobs?type=node.restart&limit=1')).answer.meta.matched;
  const before = await restarts();
  for (let p = 0; p < 3; p++) {
    if (p) {
      const at = await page.textContent('#node-range');
      await page.click('#node-next');
      await until(async () => (await page.textContent('#node-range')) !== at, 'the next page');
    }
    await page.check('#node-pick-page');
  }
  await page.click('#node-bulk-restart');
  const asked = await page.textContent('#bulk-text');
  t = performance.now();
  await page.click('#bulk-ok');
  await until(async () => /^Restart: \d+ jobs/.test(await page.textContent('#status-nodes')), 'the bulk outcome', 30000);
  const took = performance.now() - t;
  const queued = (await restarts()) - before;
  line('bulk restart of 300 picked nodes', `${queued} jobs queued in ${ms(took)}; asked "${asked.split('?')[0]}?"`, '300 jobs', queued === 300 && /\b300\b/.test(asked));
  for (let p = 0; p < 2; p++) await page.click('#node-prev');

  // --- the heap after a while on the nodes screen, a node changing now and then ---
  info(`soak on the nodes screen`, `${SOAK_S} s, a node stopped or started every 20 s`);
  const soakEnd = performance.now() + SOAK_S * 1000;
  for (let k = 0; performance.now() < soakEnd; k++) {
    await sys.call('POST', `/api/v1/nodes/${shown[k % 10]}/actions/${Math.floor(k / 10) % 2 ? 'start' : 'stop'}`, {});
    await sleep(Math.min(20000, Math.max(0, soakEnd - performance.now())));
  }
  const heap = (await metrics()).JSHeapUsedSize / 1048576;
  line(`JS heap after ${SOAK_S} s`, `${heap.toFixed(1)} MB`, '<= 150 MB', heap <= 150);
  await cdp.send('HeapProfiler.collectGarbage');
  const settled = await metrics();
  info('  after a garbage collection', `${(settled.JSHeapUsedSize / 1048576).toFixed(1)} MB; DOM nodes ${settled.Nodes}`);

  if (web.errors.length || web.foreign.length) {
    failures++;
    console.log('page errors: ' + JSON.stringify(web.errors) + ' foreign requests: ' + JSON.stringify(web.foreign));
  }
}

try {
  await main();
} catch (err) {
  failures++;
  console.error(err);
} finally {
  await web.stop();
  await sys.stop().catch((err) => { failures++; console.error(err.message); });
}
process.exitCode = failures ? 1 : 0;
