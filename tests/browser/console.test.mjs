// The operator's console in a real browser against both real programs on the memory executor:
// every screen, the node, NAT and access policy forms and actions with what they send, the
// refresh rules, escaping of answer values, the API token prompt, the watch's view of a node and
// its events, the agent going offline, and screenshots of every screen at two window sizes (under
// build/browser-artifacts).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Browser, System, artifactsDir, sleep, until } from './harness.mjs';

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

const nav = (name) => page.click(`nav button[data-screen="${name}"]`);
const nodeRow = (id) => page.locator(`#node-table tbody tr[data-id="${id}"]`);
const ruleRow = (name) => page.locator('#nat-table tbody tr', { hasText: name });
const statusOf = async (id) => ({ text: await page.textContent(id), cls: await page.getAttribute(id, 'class') });

async function expectStatus(id, pattern, good) {
  let last = '';
  await until(async () => pattern.test(last = await page.textContent(id)), () => `${id} to match ${pattern} (it reads "${last}")`);
  const s = await statusOf(id);
  assert.match(s.cls, good ? /\bgood\b/ : /\bbad\b/, `${id}: ${s.text}`);
  return s.text;
}

// Waits for a dialog to close after its action; fails with what its status line says otherwise.
async function closes(dialog) {
  await page.waitForSelector(dialog, { state: 'hidden' }).catch(async () => {
    assert.fail(`${dialog} stayed open: ${await page.textContent(dialog + ' [data-status]')}`);
  });
}

async function nodeBadge(id) { return (await nodeRow(id).locator('td[data-col=status] .badge').textContent()).trim(); }

// The job id a status line names, and that job's end as the API reports it.
async function jobFrom(statusId) {
  const m = /(job_\d+)/.exec(await page.textContent(statusId));
  assert.ok(m, 'no job id in ' + statusId);
  return sys.waitJob(m[1]);
}

async function fill(form, values) {
  for (const [name, value] of Object.entries(values)) {
    const field = page.locator(`${form} [name="${name}"]`);
    const tag = await field.evaluate((e) => e.tagName + ':' + e.type);
    if (tag.startsWith('SELECT')) await field.selectOption(String(value));
    else if (tag.endsWith(':checkbox')) await field.setChecked(Boolean(value));
    else await field.fill(String(value));
  }
}

async function skipUnless(t, route, what) {
  if (await sys.serves(route)) return false;
  const reason = `${what}: this build answers ${route} with 503 "not_available" (the routes have not landed yet)`;
  console.log('# SKIP ' + reason);
  t.skip(reason);
  return true;
}

test('the page comes with its content type and the headers that confine it', async () => {
  const resp = await fetch(sys.base + '/any/path');
  assert.equal(resp.status, 200);
  assert.equal(resp.headers.get('content-type'), 'text/html; charset=utf-8');
  const csp = resp.headers.get('content-security-policy');
  assert.match(csp, /default-src 'none'/);
  assert.match(csp, /script-src 'sha256-[A-Za-z0-9+/]+=*'(;|$)/);
  assert.match(csp, /connect-src 'self'/);
  assert.match(csp, /frame-ancestors 'none'/);
  assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|https?:|\*/);
  assert.equal(resp.headers.get('x-frame-options'), 'DENY');
  assert.equal(resp.headers.get('x-content-type-options'), 'nosniff');
  assert.equal(resp.headers.get('referrer-policy'), 'no-referrer');
  // The policy admits the page's own script: the console drew the health figures.
  await until(async () => (await page.textContent('#card-health')) === 'ok', 'the health card to read ok');
  assert.equal(await page.textContent('#badge-storage'), 'ok');
  assert.equal(await page.textContent('#badge-agent'), 'ok');
});

test('dashboard shows the host figures from the health report', async () => {
  await nav('dashboard');
  assert.equal(await page.textContent('#screen-title'), 'Дашборд');
  // The memory executor's fixed figures: 3.8 % CPU, 315 MB of 3.8 GB memory (8.1 %).
  await until(async () => /3\.8 %/.test(await page.textContent('#res-cpu')), 'the CPU figure');
  assert.match(await page.textContent('#res-mem'), /315 MB из 3\.8 GB \(8\.1 %\)/);
  const names = await page.locator('#dash-ifaces tbody tr td:first-child').allTextContents();
  assert.deepEqual(names, ['eth0', 'wlan0'], 'interfaces sorted by total throughput, highest first');
  const eth0 = await page.locator('#dash-ifaces tbody tr').first().locator('td').allTextContents();
  assert.deepEqual(eth0.slice(1), ['1.2 Mbps', '0.7 Mbps', '1.9 Mbps', '1000 Mbps', '0.1 %', '0 / 0']);
});

test('nodes: create, edit with a rename, stop and start, delete after a confirmation', async () => {
  await nav('nodes');
  await page.click('#node-create');
  const form = '#node-create-form';
  // The presets the create form starts with.
  assert.equal(await page.inputValue(`${form} [name=sstp_port]`), '443');
  assert.equal(await page.inputValue(`${form} [name=username]`), 'admin');
  assert.equal(await page.inputValue(`${form} [name=base_interval_sec]`), '300');
  assert.equal(await page.isChecked(`${form} [name=monitor_enabled]`), true);
  // Required fields are asked for before anything is sent.
  let mark = web.requests.length;
  await page.click(`${form} button[type=submit]`);
  await until(async () => /Заполните/.test(await page.textContent('#dlg-node-create [data-status]')), 'the required-field message');
  assert.equal(web.requestsSince(mark, 'POST', '/api/v1/nodes').length, 0);

  await fill(form, { code: 'office', display_name: 'Office', host: 'vpn.example.net', password: 'first-secret', remote_subnet: '10.20.0.0/24', remote_gateway: '10.20.0.1' });
  mark = web.requests.length;
  await page.click(`${form} button[type=submit]`);
  await closes('#dlg-node-create');
  await expectStatus('#status-nodes', /job_\d+/, true);
  const sent = JSON.parse(web.requestsSince(mark, 'POST', '/api/v1/nodes')[0].body);
  assert.equal(sent.route.route_apply_mode, 'agent_live');
  assert.deepEqual(sent.monitor, { enabled: true, base_interval_sec: 300, max_restart_attempts: 3, dns_check_enabled: true, tcp_check_enabled: true, route_check_enabled: true });
  assert.equal(sent.sstp_port, 443);
  // The form is back at its presets for the next node.
  assert.equal(await page.inputValue(`${form} [name=code]`), '');
  await until(async () => (await nodeBadge('sstp_office')) === 'healthy', 'the new node to turn healthy');
  assert.match(await nodeRow('sstp_office').textContent(), /sstpOffice\.service/);

  // The only node is selected at once; healthy counts as running, so only Stop is offered.
  await nodeRow('sstp_office').click();
  await until(async () => /simulated log line/.test(await page.textContent('#node-logs')), 'the node logs');
  assert.equal(await page.isDisabled('#node-start'), true);
  assert.equal(await page.isDisabled('#node-stop'), false);

  // A node listed before it, which the console would fall back to if it lost the renamed one.
  assert.equal((await sys.call('POST', '/api/v1/nodes', { code: 'aaa-first', display_name: 'A first', host: 'a.example.net' })).status, 202);
  await until(async () => (await page.locator('#node-table tbody tr').first().getAttribute('data-id')) === 'sstp_aaa_first', 'the other node at the top');

  // Edit: filled from the details, the password starts empty; the refresh leaves the open
  // form alone.
  await page.click('#node-edit');
  const edit = '#node-edit-form';
  await page.waitForSelector('#dlg-node-edit', { state: 'visible' });
  assert.equal(await page.inputValue(`${edit} [name=host]`), 'vpn.example.net');
  assert.equal(await page.inputValue(`${edit} [name=remote_subnet]`), '10.20.0.0/24');
  assert.equal(await page.inputValue(`${edit} [name=password]`), '');
  assert.equal(await page.inputValue(`${edit} [name=monitor_enabled]`), 'on');
  await page.fill(`${edit} [name=display_name]`, 'Office East (typing)');
  mark = web.requests.length;
  await until(() => web.requestsSince(mark, 'GET', '/api/v1/nodes').length > 0, 'a periodic refresh');
  await sleep(400);
  assert.equal(web.requestsSince(mark, 'GET', '/api/v1/nodes/sstp_office').length, 0, 'details reloaded under an open edit dialog');
  assert.equal(await page.inputValue(`${edit} [name=display_name]`), 'Office East (typing)');

  await fill(edit, { code: 'Office East', display_name: 'Office East' });
  mark = web.requests.length;
  await page.click(`${edit} button[type=submit]`);
  await closes('#dlg-node-edit');
  await expectStatus('#status-nodes', /job_\d+/, true);
  const patch = JSON.parse(web.requestsSince(mark, 'PATCH', '/api/v1/nodes/sstp_office')[0].body);
  assert.equal(patch.version, 1);
  assert.equal('password' in patch, false, 'an untouched password field is not sent');
  assert.deepEqual(patch.monitor, { enabled: true, base_interval_sec: 300 });
  // A new code gives a new id; the renamed node stays selected.
  await until(async () => (await page.getAttribute('#node-table tbody tr.selected', 'data-id')) === 'sstp_office_east', 'the renamed node to be selected');
  await until(async () => (await nodeBadge('sstp_office_east')) === 'healthy', 'the renamed node to turn healthy');

  await page.click('#node-stop');
  await expectStatus('#status-nodes', /^Stop sstp_office_east: job_\d+/, true);
  assert.equal((await jobFrom('#status-nodes')).status, 'succeeded');
  await until(async () => (await nodeBadge('sstp_office_east')) === 'stopped', 'the node to show stopped');
  assert.equal(await page.isDisabled('#node-start'), false);
  assert.equal(await page.isDisabled('#node-stop'), true);
  assert.match(await nodeRow('sstp_office_east').locator('.badge').getAttribute('class'), /\bbad\b/);
  await page.click('#node-start');
  await expectStatus('#status-nodes', /^Start sstp_office_east: job_\d+/, true);
  await until(async () => (await nodeBadge('sstp_office_east')) === 'healthy', 'the node to run again');
  await page.click('#node-restart');
  await expectStatus('#status-nodes', /^Restart sstp_office_east: job_\d+/, true);
  assert.equal((await jobFrom('#status-nodes')).status, 'succeeded');

  // Delete: the confirmation names the node and says it cannot be undone; Cancel sends nothing.
  mark = web.requests.length;
  await page.click('#node-delete');
  await page.waitForSelector('#dlg-confirm', { state: 'visible' });
  assert.match(await page.textContent('#dlg-confirm'), /Office East[\s\S]*нельзя/);
  await page.click('#dlg-confirm .actions [data-close]');
  await page.waitForSelector('#dlg-confirm', { state: 'hidden' });
  assert.equal(web.requestsSince(mark, 'DELETE', '/api/v1/nodes').length, 0);
  await page.click('#node-delete');
  await page.click('#confirm-ok');
  await expectStatus('#status-nodes', /job_\d+/, true);
  const del = JSON.parse(web.requestsSince(mark, 'DELETE', '/api/v1/nodes/sstp_office_east')[0].body);
  assert.equal(del.mode, 'delete');
  await until(async () => (await nodeRow('sstp_office_east').count()) === 0, 'the deleted node to leave the table');
});

test('dialogs close with their close button, Cancel, a click beside them and Escape', async () => {
  await nav('nodes');
  const ways = {
    'close button': () => page.click('#dlg-node-create .close'),
    'Cancel': () => page.click('#dlg-node-create .actions [data-close]'),
    'a click beside': () => page.mouse.click(8, 8),
    'Escape': () => page.keyboard.press('Escape'),
  };
  for (const [way, close] of Object.entries(ways)) {
    await page.click('#node-create');
    await page.waitForSelector('#dlg-node-create', { state: 'visible' });
    await close();
    await page.waitForSelector('#dlg-node-create', { state: 'hidden', timeout: 2000 }).catch(() => assert.fail('not closed by ' + way));
  }
});

test('a display name holding markup is shown as text and runs nothing', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  await nav('nodes');
  await page.click('#node-create');
  await fill('#node-create-form', { code: 'xss', display_name: evil, host: '<b>host</b>', remote_subnet: '10.30.0.0/24' });
  await page.click('#node-create-form button[type=submit]');
  await closes('#dlg-node-create');
  await until(async () => (await nodeRow('sstp_xss').count()) === 1, 'the node row');
  await nodeRow('sstp_xss').click();
  await until(async () => (await page.textContent('#node-logs-title')).includes(evil), 'the display name as text');
  assert.equal(await nodeRow('sstp_xss').locator('td[data-col=host]').textContent(), '<b>host</b>');
  await page.click('#node-view');
  await until(async () => (await page.textContent('#node-view-details')).includes(evil), 'the details as text');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlg-node-view', { state: 'hidden' });
  await sleep(300);
  assert.equal(await page.locator('img, b').count(), 0, 'markup from an answer became elements');
  assert.deepEqual(web.dialogs, []);
  assert.equal(web.requests.filter((r) => new URL(r.url).pathname === '/x').length, 0);
});

test('NAT rules: create, edit, preview, apply, roll back, archive', async (t) => {
  if (await skipUnless(t, '/api/v1/nat/rules', 'NAT rules')) return;
  await until(async () => (await sys.call('GET', '/api/v1/nodes/sstp_xss')).data?.health_summary?.effective_status === 'healthy', 'the node for the rules');
  await nav('nat');
  await page.click('#nat-create');
  const form = '#nat-create-form';
  assert.equal(await page.inputValue(`${form} [name=protocol]`), 'tcp');
  await fill(form, { node_id: 'sstp_xss', name: 'camera', external_ip: '10.0.0.38', external_port: 8554, destination_ip: '10.30.0.10', destination_port: 554, purpose: 'rtsp', comment: 'front door' });
  let mark = web.requests.length;
  await page.click(`${form} button[type=submit]`);
  await closes('#dlg-nat-create');
  await expectStatus('#status-nat', /job_\d+/, true);
  const created = JSON.parse(web.requestsSince(mark, 'POST', '/api/v1/nat/rules')[0].body);
  assert.equal(created.external_port, 8554);
  assert.equal(created.destination_port, 554);
  assert.equal(created.enabled, true);
  await until(async () => (await ruleRow('camera').count()) === 1, 'the new rule');
  const cells = await ruleRow('camera').locator('td').allTextContents();
  assert.deepEqual(cells.slice(0, 6), ['camerafront door', 'sstp_xss', '10.0.0.38:8554', '10.30.0.10:554', 'tcp', 'rtsp']);

  // Edit: the form is filled from the selected rule; the state stays unless chosen.
  await ruleRow('camera').click();
  await page.click('#nat-edit');
  assert.equal(await page.inputValue('#nat-edit-form [name=external_port]'), '8554');
  await fill('#nat-edit-form', { name: 'camera-main', external_port: 8555 });
  mark = web.requests.length;
  await page.click('#nat-edit-form button[type=submit]');
  await closes('#dlg-nat-edit');
  await expectStatus('#status-nat', /job_\d+/, true);
  const edited = JSON.parse(web.requestsSince(mark, 'PATCH', '/api/v1/nat/rules/')[0].body);
  assert.equal(edited.external_port, 8555);
  assert.equal('enabled' in edited, false);
  assert.equal('node_id' in edited, false);
  await until(async () => (await ruleRow('camera-main').count()) === 1, 'the renamed rule');

  await page.click('#nat-preview');
  await expectStatus('#status-nat', /Preview/, true);
  assert.match(await page.textContent('#nat-preview-counts'), /^Live rules: \d+, desired: 1$/);
  assert.match(await page.textContent('#nat-desired'), /8555/);

  // Two applies: the second backs up the table the first one loaded.
  for (let i = 0; i < 2; i++) {
    mark = web.requests.length;
    await page.click('#nat-apply');
    await expectStatus('#status-nat', /^Apply: job_\d+/, true);
    assert.deepEqual(JSON.parse(web.requestsSince(mark, 'POST', '/api/v1/nat/actions/apply')[0].body), { reason: 'Apply NAT changes from UI' });
    assert.equal((await jobFrom('#status-nat')).status, 'succeeded');
  }
  await until(async () => (await page.locator('#nat-backup option').count()) > 1, 'a backup in the chooser');

  // No backup chosen: nothing is sent and the operator is asked to choose.
  mark = web.requests.length;
  await page.selectOption('#nat-backup', '');
  await page.click('#nat-rollback');
  await expectStatus('#status-nat', /выберите backup/i, false);
  await sleep(200);
  assert.equal(web.requestsSince(mark, 'POST', '/api/v1/nat/actions/rollback').length, 0);

  await page.click('#nat-rollback-last');
  await expectStatus('#status-nat', /^Откат к последнему backup: job_\d+/, true);
  assert.deepEqual(JSON.parse(web.requestsSince(mark, 'POST', '/api/v1/nat/actions/rollback-last')[0].body), { reason: 'Rollback latest NAT backup from UI' });
  assert.equal((await jobFrom('#status-nat')).status, 'succeeded');

  const backup = await page.locator('#nat-backup option').nth(1).getAttribute('value');
  mark = web.requests.length;
  await page.selectOption('#nat-backup', backup);
  await page.click('#nat-rollback');
  await expectStatus('#status-nat', /job_\d+/, true);
  assert.deepEqual(JSON.parse(web.requestsSince(mark, 'POST', '/api/v1/nat/actions/rollback')[0].body),
    { reason: 'Rollback selected NAT backup from UI', backup_path: backup });
  assert.equal((await jobFrom('#status-nat')).status, 'succeeded');

  // Archive from the edit dialog, without a confirmation. The rollback job gave the stored rules
  // a new version, so the archive waits for a refresh that brings it.
  mark = web.requests.length;
  await web.answerSince(mark, 'GET', '/api/v1/nat/rules');
  await sleep(200);
  await ruleRow('camera-main').first().click();
  const id = await ruleRow('camera-main').first().getAttribute('data-id');
  await page.click('#nat-edit');
  mark = web.requests.length;
  await page.click('#nat-archive');
  await closes('#dlg-nat-edit');
  await expectStatus('#status-nat', /архивировано/, true);
  assert.equal(JSON.parse(web.requestsSince(mark, 'DELETE', '/api/v1/nat/rules/')[0].body).mode, 'archive');
  const after = await sys.call('GET', '/api/v1/nat/rules/' + encodeURIComponent(id));
  assert.ok(after.status === 404 || after.data.lifecycle_status === 'archived', JSON.stringify(after.answer));
});

test('NAT table sorts by node and by destination, ties in rule id order', async (t) => {
  if (await skipUnless(t, '/api/v1/nat/rules', 'NAT sorting')) return;
  const rules = [['sort-b', '10.30.0.9', 80], ['sort-a', '10.30.0.20', 80], ['sort-c', '10.30.0.9', 22]];
  for (const [name, ip, port] of rules) {
    const r = await sys.call('POST', '/api/v1/nat/rules', { node_id: 'sstp_xss', name, external_ip: '10.0.0.38', external_port: 9000 + port + ip.length, protocol: 'tcp', destination_ip: ip, destination_port: port, purpose: 'sort', comment: '', enabled: true });
    assert.equal(r.status, 202, JSON.stringify(r.answer));
  }
  await nav('nat');
  await until(async () => (await page.locator('#nat-table tbody tr', { hasText: 'sort-' }).count()) === 3, 'the three rules');
  const order = async () => (await page.locator('#nat-table tbody tr td:nth-child(4)').allTextContents()).filter((d) => d.startsWith('10.30.0.'));
  await page.click('#nat-table th[data-sort=destination]');
  assert.deepEqual((await order()).filter((d) => d !== '10.30.0.10:554'), ['10.30.0.9:22', '10.30.0.9:80', '10.30.0.20:80']);
  await page.click('#nat-table th[data-sort=destination]');
  assert.deepEqual((await order()).filter((d) => d !== '10.30.0.10:554'), ['10.30.0.20:80', '10.30.0.9:80', '10.30.0.9:22']);
  // By node: node ids in order, and within one node the rule ids ascending, in both directions.
  const pairs = async () => page.locator('#nat-table tbody tr').evaluateAll((rows) => rows.map((r) => [r.children[1].textContent, r.dataset.id]));
  const byNodeThenId = (dir) => (a, b) => (a[0] !== b[0] ? (a[0] < b[0] ? -dir : dir) : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0);
  await page.click('#nat-table th[data-sort=node]');
  const asc = await pairs();
  assert.ok(asc.length >= 3);
  assert.deepEqual(asc, asc.slice().sort(byNodeThenId(1)));
  await page.click('#nat-table th[data-sort=node]');
  const desc = await pairs();
  assert.deepEqual(desc, desc.slice().sort(byNodeThenId(-1)));
});

test('access policy in wifi_ap mode: the passphrase starts empty, an empty one keeps the stored one', async (t) => {
  if (await skipUnless(t, '/api/v1/network/access-policy', 'access policy')) return;
  await page.reload();
  await nav('network');
  await until(async () => (await page.locator('#net-ifaces tbody tr').count()) === 2, 'the host interfaces');
  const wlan = await page.locator('#net-ifaces tbody tr', { hasText: 'wlan0' }).locator('td').allTextContents();
  assert.deepEqual([wlan[1], wlan[3], wlan[4], wlan[5], wlan[7]], ['wifi', 'down', '—', 'ap_ready', '1500']);
  const eth = await page.locator('#net-ifaces tbody tr', { hasText: 'eth0' }).locator('td').allTextContents();
  assert.deepEqual([eth[1], eth[4], eth[5], eth[6]], ['wired', 'default', 'n/a', '10.0.0.38/24']);

  const form = '#policy-form';
  assert.equal(await page.isVisible('#policy-wifi'), false);
  await fill(form, { interface_name: 'wlan0', enabled: true, access_mode: 'wifi_ap' });
  assert.equal(await page.isVisible('#policy-wifi'), true);
  assert.equal(await page.inputValue(`${form} [name=wifi_psk]`), '');
  assert.equal(await page.inputValue(`${form} [name=wifi_country]`), 'US');
  assert.equal(await page.inputValue(`${form} [name=wifi_channel]`), '6');
  assert.equal(await page.inputValue(`${form} [name=wifi_subnet]`), '10.77.0.1/24');
  await fill(form, { wifi_ssid: 'deck-ap' });

  // Nothing stored yet: an empty passphrase is refused.
  await page.click('#policy-save');
  await expectStatus('#status-policy', /wifi_psk/, false);

  await fill(form, { wifi_psk: 'passphrase-1' });
  let mark = web.requests.length;
  await page.click('#policy-save');
  await expectStatus('#status-policy', /сохранена \(версия 1\)/, true);
  const first = JSON.parse(web.requestsSince(mark, 'PUT', '/api/v1/network/access-policy')[0].body);
  assert.deepEqual(first, {
    version: 0, enabled: true, interface_name: 'wlan0', access_mode: 'wifi_ap', mode: 'nat', scope: 'all_live_sstp_routes',
    wifi_ssid: 'deck-ap', wifi_psk: 'passphrase-1', wifi_country: 'US', wifi_channel: 6, wifi_subnet: '10.77.0.1/24',
    wifi_dhcp_start: '10.77.0.50', wifi_dhcp_end: '10.77.0.200',
  });
  assert.equal(await page.inputValue(`${form} [name=wifi_psk]`), '', 'the passphrase input empties after a save');
  assert.equal(await page.inputValue(`${form} [name=version]`), '1');
  assert.equal(await page.isVisible('#policy-dirty'), false);

  // The enabled policy is applied by the dispatcher on its own, which stamps it with a new
  // version; the clean form takes it with the next refresh.
  await until(async () => (await sys.call('GET', '/api/v1/jobs')).data.some((j) => j.job_type === 'network.access.apply' && j.status !== 'pending' && j.status !== 'running'), 'the automatic access apply');
  const stamped = (await sys.call('GET', '/api/v1/network/access-policy')).data.version;
  await until(async () => (await page.inputValue(`${form} [name=version]`)) === String(stamped), 'the form to take the stamped version');

  // Saved again with the input left empty: accepted, so the stored passphrase stayed in force.
  await fill(form, { wifi_ssid: 'deck-ap-2' });
  mark = web.requests.length;
  await page.click('#policy-save');
  await expectStatus('#status-policy', new RegExp(`сохранена \\(версия ${stamped + 1}\\)`), true);
  assert.equal(JSON.parse(web.requestsSince(mark, 'PUT', '/api/v1/network/access-policy')[0].body).wifi_psk, '');

  mark = web.requests.length;
  await page.click('#policy-preview');
  await expectStatus('#status-policy', /Preview/, true);
  assert.equal(web.requestsSince(mark, 'GET', '/api/v1/network/access-policy/preview').length, 1);
  assert.match(await page.textContent('#access-uplinks'), /default route\): eth0; для NAT остаются: eth0/);
  assert.doesNotMatch(await page.textContent('#access-warnings'), /wifi_psk/);
  const render = await page.textContent('#access-render');
  assert.match(render, /# wifi_ap\.ssid: deck-ap-2/);
  assert.match(render, /-A SSTP_ACCESS_FORWARD -i wlan0 -d 10\.30\.0\.0\/24 -j ACCEPT/);

  await page.click('#policy-apply');
  await expectStatus('#status-policy', /^Apply: job_\d+/, true);
  assert.equal(JSON.parse(web.requestsSince(mark, 'POST', '/api/v1/network/access-policy/apply')[0].body).reason, 'Apply network access policy from UI');
});

test('a dirty access form survives the periodic refresh', async (t) => {
  if (await skipUnless(t, '/api/v1/network/access-policy', 'dirty access form')) return;
  await page.reload();
  await nav('network');
  await until(async () => (await page.inputValue('#policy-form [name=version]')) !== '', 'the policy form');
  await page.selectOption('#policy-form [name=access_mode]', 'wifi_ap');
  await page.fill('#policy-form [name=wifi_ssid]', 'not saved yet');
  assert.equal(await page.isVisible('#policy-dirty'), true);
  const mark = web.requests.length;
  await until(() => web.requestsSince(mark, 'GET', '/api/v1/network/access-policy/preview').length > 0, 'a refresh of the Network screen');
  await sleep(300);
  assert.equal(await page.inputValue('#policy-form [name=wifi_ssid]'), 'not saved yet');
  assert.equal(web.requestsSince(mark, 'GET', '/api/v1/network/access-policy').filter((r) => new URL(r.url).pathname.endsWith('/access-policy')).length, 0,
    'the policy was reloaded under a dirty form');
  await page.reload();
});

test('a vpndeck that requires a token: the page asks for it once and sends it on every call', async () => {
  const token = 's3cret-token';
  const base = await sys.startPanel('guarded', { VPNDECK_API_TOKEN: token });
  const context = await web.openContext(base);
  const p = await web.newPage(context);
  const mark = web.requests.length;
  await p.goto(base + '/');
  await p.waitForSelector('#dlg-token', { state: 'visible' });
  await until(async () => (await p.textContent('#card-health')) === 'error', 'the load failure in the health card');
  assert.match(await p.textContent('#card-health-note'), /token|unauthorized|401/i);
  // Every call of the load was refused, yet one question is asked.
  assert.equal(await p.locator('dialog[open]').count(), 1);

  // Cancelled, the question waits for the sidebar's button instead of coming back every 3 s.
  await p.keyboard.press('Escape');
  const cancelled = web.requests.length;
  await until(() => web.requestsSince(cancelled, 'GET', '/api/v1/system/health', p).length > 0, 'a refresh after the cancel');
  await sleep(300);
  assert.equal(await p.isVisible('#dlg-token'), false);
  await p.click('#token-open');
  await p.waitForSelector('#dlg-token', { state: 'visible' });

  // A wrong token is refused by the API and asked for again, saying so.
  await p.fill('#token-form [name=token]', 'wrong-token');
  await p.click('#token-form button[type=submit]');
  await until(async () => /не подошёл/.test(await p.textContent('#dlg-token [data-status]')), 'the wrong token to be asked again');
  assert.equal(await p.locator('dialog[open]').count(), 1);

  await p.fill('#token-form [name=token]', token);
  const sent = web.requests.length;
  await p.click('#token-form button[type=submit]');
  await until(async () => (await p.textContent('#card-health')) === 'ok', 'the console to load with the token');
  assert.equal(await p.isVisible('#dlg-token'), false);
  assert.equal(await p.evaluate(() => sessionStorage.getItem('vpndeck.api_token')), token);
  const calls = web.requests.slice(sent).filter((r) => r.page === p && new URL(r.url).pathname.startsWith('/api/'));
  assert.ok(calls.length > 5, 'the console made its calls');
  for (const c of calls) assert.equal(c.headers.authorization, 'Bearer ' + token, c.url);
  // The page itself needs no token, and the token never shows in a URL.
  assert.ok(web.requests.slice(mark).every((r) => !r.url.includes(token)));

  // The tab keeps the token: a reload asks nothing.
  await p.reload();
  await until(async () => (await p.textContent('#badge-api')) === 'ok', 'the reloaded console');
  assert.equal(await p.isVisible('#dlg-token'), false);
  await context.close();
});

test('every screen at 1440×900 and 1024×768, without sideways scrolling', async () => {
  await page.reload();
  await until(async () => (await page.textContent('#card-health')) === 'ok', 'the page to load without an error');
  for (const [w, h] of [[1440, 900], [1024, 768]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const screen of ['dashboard', 'nodes', 'nat', 'network', 'jobs', 'audit']) {
      await nav(screen);
      await sleep(250);
      assert.equal(await page.isVisible('#screen-' + screen), true);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${screen} at ${w}px scrolls sideways by ${overflow}px`);
      await page.screenshot({ path: path.join(artifactsDir, `console-${screen}-${w}x${h}.png`) });
    }
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await nav('jobs');
  const jobRows = await page.locator('#jobs-table tbody tr').count();
  assert.ok(jobRows > 0 && jobRows <= 30);
});

test('the node view shows what the watch saw, and the dashboard its newest events', async () => {
  // A vpndeck of its own whose watch checks every 3 s instead of every 300 s; its node's server
  // name never resolves, so the watch finds the node down and records that.
  const base = await sys.startPanel('watched', { VPNDECK_WATCH_SCALE: '100' });
  const call = (method, route, body) => fetch(base + route, {
    method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
  }).then((r) => r.json());
  await call('POST', '/api/v1/nodes', { code: 'watched', display_name: 'Watched', host: 'down.invalid',
    route: { remote_subnet: '10.77.0.0/24' },
    monitor: { enabled: true, base_interval_sec: 300, max_restart_attempts: 3, dns_check_enabled: true, tcp_check_enabled: true, route_check_enabled: true },
  });
  await until(async () => (await call('GET', '/api/v1/nodes/sstp_watched')).data?.watch?.last_check?.failed_check, 'the watch to check the node', 30000);

  const context = await web.openContext(base);
  const p = await web.newPage(context);
  await p.goto(base + '/');
  await until(async () => (await p.locator('#dash-events tbody tr', { hasText: 'sstp_watched is down' }).count()) === 1, 'the down event on the dashboard');
  assert.match(await p.textContent('#dash-events tbody tr:has-text("is down")'), /warning.*watch.*dns_unresolved/s);

  await p.click('nav button[data-screen="nodes"]');
  const row = p.locator('#node-table tbody tr[data-id="sstp_watched"]');
  assert.equal(await row.locator('.tag').textContent(), 'watch');
  await row.click();
  await p.click('#node-view');
  await until(async () => /не прошла: dns_unresolved/.test(await p.textContent('#node-view-watch')), 'the watch section');
  const watch = await p.textContent('#node-view-watch');
  assert.match(watch, /Состояние(watched|paused)/);
  assert.match(watch, /Неудач подряд[1-9]/);
  assert.match(watch, /Перезапусков\d из 3/);
  assert.match(watch, /DNSнет/);
  await context.close();
});

test('with hostkeep stopped the agent badge reads offline and the page keeps refreshing', async () => {
  await nav('dashboard');
  await sys.stopAgent();
  await until(async () => (await page.textContent('#badge-agent')) === 'offline', 'the agent badge to read offline');
  assert.match(await page.getAttribute('#badge-agent', 'class'), /\bbad\b/);
  const mark = web.requests.length;
  await until(() => web.requestsSince(mark, 'GET', '/api/v1/system/health').length >= 2, 'two more refreshes', 10000);
  assert.equal(await page.textContent('#badge-api'), 'ok');
  assert.equal(await page.textContent('#badge-agent'), 'offline');
});

test('the page asked no other origin for anything and raised no error', () => {
  assert.deepEqual(web.foreign, []);
  assert.deepEqual(web.errors, []);
  assert.deepEqual(web.dialogs, []);
});
