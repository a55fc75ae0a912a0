// Changes that wait for confirmation, in a real browser against both real programs (hostkeep on
// its memory executor, one confirmation second lasting 150 ms): a NAT apply with confirmation
// shows its banner on every screen, lapses and comes back as a revert notice; a confirmed one
// stays; the network screen saves and applies unsaved edits in one request; and a forward on the
// ssh port is refused until it is forced, then flagged by the preview. Screenshots of the banner
// and of the notice go under build/browser-artifacts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Browser, System, artifactsDir, until } from './harness.mjs';

const SECOND_MS = 150;
const sys = new System();
const web = new Browser();
let page;

before(async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await sys.start({ HOSTKEEP_CONFIRM_SECOND_MS: String(SECOND_MS) });
  const node = await sys.call('POST', '/api/v1/nodes', {
    code: 'office', display_name: 'Office', host: 'vpn.example.net', route: { remote_subnet: '10.20.0.0/24' },
  });
  assert.equal(node.status, 202);
  assert.equal((await sys.waitJob(node.data.job_id)).status, 'succeeded');
  const rule = await sys.call('POST', '/api/v1/nat/rules', {
    node_id: 'sstp_office', name: 'Camera', external_ip: '203.0.113.5', external_port: 8554,
    destination_ip: '10.20.0.5', destination_port: 554, enabled: true,
  });
  assert.equal(rule.status, 202, JSON.stringify(rule.answer));
  await web.start(sys.base);
  page = await web.openConsole();
});

after(async () => {
  await web.stop();
  await sys.stop();
});

const nav = (name) => page.click(`nav button[data-screen="${name}"]`);
const visible = (id) => page.isVisible(id);
const pending = async () => (await sys.call('GET', '/api/v1/system/pending-change')).data;
const forwardStatus = async () => (await sys.call('GET', '/api/v1/nat/rules')).data
  .find((r) => r.name === 'Camera').verification_status;

test('a NAT apply with confirmation shows its countdown everywhere, lapses and is reverted', async () => {
  await nav('nat');
  await page.fill('#nat-confirm-sec', '30');
  const mark = web.requests.length;
  await page.click('#nat-apply-confirm');
  const sent = JSON.parse(web.requestsSince(mark, 'POST', '/api/v1/nat/actions/apply')[0].body);
  assert.equal(sent.confirm_within_sec, 30);
  const applied = await until(async () => /(job_\d+)/.exec(await page.textContent('#status-nat')), 'the queued job');
  await until(() => visible('#change-banner'), 'the banner of the change that waits');
  assert.match(await page.textContent('#change-text'), /NAT rules/);
  // The banner is no part of one screen.
  await nav('dashboard');
  assert.equal(await visible('#change-banner'), true);
  await page.screenshot({ path: path.join(artifactsDir, 'console-change-waits.png') });
  // Nobody confirms: the host puts the table back, and the console says so.
  await until(() => visible('#revert-notice'), 'the notice of the revert', 20000);
  assert.equal(await visible('#change-banner'), false);
  assert.match(await page.textContent('#revert-text'), /NAT rules не было подтверждено вовремя: хост вернул прежнее состояние/);
  await page.screenshot({ path: path.join(artifactsDir, 'console-change-reverted.png') });
  const view = await pending();
  assert.equal(view.change, null);
  assert.equal(view.last_revert.outcome, 'reverted');
  const revert = await sys.waitJob(view.last_revert.job_id);
  assert.equal(revert.job_type, 'nat.revert');
  assert.equal(revert.target_id, applied[1]);
  assert.equal(view.last_revert.reverted_job_id, applied[1]);
  assert.equal(await forwardStatus(), 'drift');
  // Dismissed, the notice stays away, also after a reload.
  await page.click('#revert-dismiss');
  assert.equal(await visible('#revert-notice'), false);
  await page.reload();
  await until(async () => (await page.textContent('#badge-api')) === 'ok', 'the reloaded page');
  assert.equal(await visible('#revert-notice'), false);
});

test('confirming from the banner on another screen ends the wait and keeps the table', async () => {
  const before = (await pending()).last_revert.job_id;
  await nav('nat');
  await page.fill('#nat-confirm-sec', '120');
  await page.click('#nat-apply-confirm');
  await until(async () => (await visible('#change-banner')) && !(await page.isDisabled('#change-confirm')),
    'the change to wait on the host');
  assert.match(await page.textContent('#change-text'), /откатит его через \d+ с/);
  await nav('jobs');
  const mark = web.requests.length;
  await page.click('#change-confirm');
  await until(async () => !(await visible('#change-banner')), 'the banner to go');
  const body = JSON.parse(web.requestsSince(mark, 'POST', '/api/v1/system/actions/confirm')[0].body);
  assert.match(body.job_id, /^job_\d+$/);
  assert.equal((await pending()).change, null);
  await until(async () => (await forwardStatus()) === 'applied', 'the forward to read applied');
  const audit = (await sys.call('GET', '/api/v1/audit/logs')).data;
  assert.ok(audit.some((a) => a.action === 'system.confirm' && a.object_id === body.job_id));
  assert.equal((await pending()).last_revert.job_id, before, 'no revert after the confirmation');
});

test('the network screen saves unsaved edits and applies them with confirmation in one request', async () => {
  await nav('network');
  await page.waitForSelector('#policy-form [name=interface_name] option[value="eth0"]', { state: 'attached' });
  await page.selectOption('#policy-form [name=interface_name]', 'eth0');
  await page.check('#policy-form [name=enabled]');
  await until(() => visible('#policy-dirty'), 'the form to be dirty');
  const mark = web.requests.length;
  await page.click('#policy-apply-confirm');
  await until(() => web.requestsSince(mark, 'PUT', '/api/v1/network/access-policy').length === 1, 'the PUT');
  const put = JSON.parse(web.requestsSince(mark, 'PUT', '/api/v1/network/access-policy')[0].body);
  assert.equal(put.confirm_within_sec, 60);
  assert.equal(put.interface_name, 'eth0');
  assert.equal(web.requestsSince(mark, 'POST', '/api/v1/network/access-policy/apply').length, 0);
  await until(async () => (await visible('#change-banner')) && !(await page.isDisabled('#change-confirm')),
    'the access change to wait on the host');
  assert.match(await page.textContent('#change-text'), /политики доступа/);
  await page.click('#change-confirm');
  await until(async () => !(await visible('#change-banner')), 'the banner to go');
});

test('a forward on the ssh port is refused until forced, and the preview flags it', async () => {
  await nav('nat');
  await page.click('#nat-create');
  const form = '#nat-create-form';
  await page.fill(`${form} [name=node_id]`, 'sstp_office');
  await page.fill(`${form} [name=name]`, 'Shell');
  await page.fill(`${form} [name=external_ip]`, '203.0.113.5');
  await page.fill(`${form} [name=external_port]`, '22');
  await page.fill(`${form} [name=destination_ip]`, '10.20.0.22');
  await page.fill(`${form} [name=destination_port]`, '22');
  await page.click(`${form} button[type=submit]`);
  await until(async () => /forward refused: .*ssh/.test(await page.textContent('#dlg-nat-create [data-status]')),
    'the refusal in the dialog');
  await page.check(`${form} [name=force]`);
  await page.click(`${form} button[type=submit]`);
  await page.waitForSelector('#dlg-nat-create', { state: 'hidden' });
  await page.click('#nat-preview');
  await until(async () => /port forward Shell: .*ssh/.test(await page.textContent('#nat-warnings')),
    'the preview warning');
});
