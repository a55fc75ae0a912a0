// Named API tokens in a real browser against both real programs: a viewer's console shows its
// token and role and none of the actions the role may not use (and asks for nothing it may not
// read), and an admin makes a token on the "Токены" screen, sees it once, copies it and revokes
// it, with the API refusing the revoked token at once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Browser, System, artifactsDir, until } from './harness.mjs';

const sys = new System();
const web = new Browser();
const secrets = {};

// The API with a token (none: as the open API sees a caller).
async function call(method, route, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const resp = await fetch(sys.base + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const answer = await resp.json().catch(() => null);
  return { status: resp.status, data: answer && answer.data, answer };
}

before(async () => {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await sys.start();
  await web.start(sys.base);
  // The first token is made on the open API; from then on every call needs one.
  const root = await call('POST', '/api/v1/system/tokens', { name: 'root', role: 'admin' });
  assert.equal(root.status, 201, JSON.stringify(root.answer));
  secrets.root = root.data.token;
  assert.equal((await call('GET', '/api/v1/nodes')).status, 401);
  const eyes = await call('POST', '/api/v1/system/tokens', { name: 'eyes', role: 'viewer' }, secrets.root);
  assert.equal(eyes.status, 201, JSON.stringify(eyes.answer));
  secrets.eyes = eyes.data.token;
  const node = await call('POST', '/api/v1/nodes', {
    code: 'office', display_name: 'Office', host: 'vpn.example.net', route: { remote_subnet: '10.20.0.0/24' },
  }, secrets.root);
  assert.equal(node.status, 202, JSON.stringify(node.answer));
});

after(async () => {
  await web.stop();
  await sys.stop();
});

// A fresh tab that is asked for a token at its first call and given `token`.
async function signedIn(token, permissions = []) {
  const context = await web.openContext(sys.base);
  if (permissions.length) await context.grantPermissions(permissions, { origin: sys.base });
  const page = await web.newPage(context);
  const answers = [];
  page.on('response', (r) => answers.push({ status: r.status(), url: r.url() }));
  await page.goto(sys.base + '/');
  await page.waitForSelector('#dlg-token', { state: 'visible' });
  await page.fill('#token-form [name=token]', token);
  await page.click('#token-form button[type=submit]');
  await until(async () => (await page.textContent('#badge-api')) === 'ok', 'the console to load with the token');
  await until(async () => (await page.textContent('#card-nodes')) === '1', 'the node list');
  return { context, page, answers };
}

test('a viewer sees its token and role, and no action its role may not use', async () => {
  const { context, page, answers } = await signedIn(secrets.eyes);
  await until(async () => /eyes\s*viewer/.test(await page.textContent('#whoami')), 'the sidebar to name the token');
  const mark = web.requests.length;

  await page.click('nav button[data-screen="nodes"]');
  await page.click('#node-table tbody tr[data-id="sstp_office"]');
  for (const id of ['node-create', 'node-edit', 'node-start', 'node-stop', 'node-restart', 'node-delete', 'node-logs-refresh']) {
    assert.equal(await page.isVisible('#' + id), false, id + ' is shown to a viewer');
  }
  assert.equal(await page.isVisible('#node-view'), true);
  await page.screenshot({ path: path.join(artifactsDir, 'tokens-viewer-nodes.png') });
  await page.click('#node-view');
  await page.waitForSelector('#dlg-node-view', { state: 'visible' });
  assert.equal(await page.isVisible('#node-view-logs'), false);
  await page.keyboard.press('Escape');

  await page.click('nav button[data-screen="nat"]');
  for (const id of ['nat-create', 'nat-edit', 'nat-preview', 'nat-apply', 'nat-rollback-last', 'nat-rollback', 'nat-backup', 'nat-diff']) {
    assert.equal(await page.isVisible('#' + id), false, id + ' is shown to a viewer');
  }
  assert.equal(await page.isVisible('#nat-refresh'), true);

  await page.click('nav button[data-screen="network"]');
  assert.equal(await page.isVisible('#policy-save'), false);
  assert.equal(await page.isVisible('#policy-apply'), false);
  assert.equal(await page.isVisible('#policy-preview'), true);
  assert.equal(await page.isDisabled('#policy-form [name=interface_name]'), true);
  assert.equal(await page.isVisible('nav button[data-screen="tokens"]'), false);

  // Its actor in the audit: the node was made by "root".
  await page.click('nav button[data-screen="audit"]');
  const row = page.locator('#audit-table tbody tr', { hasText: 'node.create' });
  assert.equal((await row.locator('td:nth-child(5)').textContent()).trim(), 'root');

  // Two refreshes later the page has asked for nothing the role may not read, and been refused
  // nothing.
  const seen = web.requests.length;
  await until(() => web.requestsSince(seen, 'GET', '/api/v1/system/health', page).length >= 2, 'two refreshes', 10000);
  const asked = web.requestsSince(mark, 'GET', '/api/v1/', page).map((r) => new URL(r.url).pathname);
  assert.ok(asked.includes('/api/v1/nodes/sstp_office'), 'the node was read');
  for (const denied of [/^\/api\/v1\/nodes\/[^/]+\/logs$/, /^\/api\/v1\/nat\/actions\/preview$/, /^\/api\/v1\/system\/tokens/]) {
    assert.deepEqual(asked.filter((p) => denied.test(p)), [], 'asked for ' + denied);
  }
  assert.deepEqual(answers.filter((a) => a.status === 403), []);
  await page.screenshot({ path: path.join(artifactsDir, 'tokens-viewer-audit.png') });
  await context.close();
});

test('an admin makes a token, sees it once, copies it and revokes it', async () => {
  const { context, page } = await signedIn(secrets.root, ['clipboard-read', 'clipboard-write']);
  await until(async () => /root\s*admin/.test(await page.textContent('#whoami')), 'the sidebar to name the token');
  await page.click('nav button[data-screen="tokens"]');
  await until(async () => (await page.locator('#tokens-table tbody tr[data-name]').count()) === 2, 'the two tokens listed');

  await page.fill('#token-create-form [name=name]', 'ci-bot');
  await page.selectOption('#token-create-form [name=role]', 'operator');
  await page.selectOption('#token-create-form [name=expires]', '30');
  await page.click('#token-create');
  await page.waitForSelector('#token-secret-box', { state: 'visible' });
  const secret = await page.inputValue('#token-secret');
  assert.match(secret, /^vpd_[A-Za-z0-9_-]{43}$/);
  assert.equal(await page.textContent('#token-secret-name'), 'ci-bot');
  await page.click('#token-copy');
  await until(async () => /скопирован/.test(await page.textContent('#status-token-create')), 'the copy to be confirmed');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);

  const row = page.locator('#tokens-table tbody tr[data-name="ci-bot"]');
  await row.waitFor();
  assert.equal((await row.locator('td:nth-child(2)').textContent()).trim(), 'operator');
  assert.equal((await row.locator('td:nth-child(4)').textContent()).trim(), 'root');
  assert.notEqual((await row.locator('td:nth-child(5)').textContent()).trim(), 'бессрочно');
  assert.ok(!(await page.content()).includes('"digest"'));
  const who = await call('GET', '/api/v1/system/whoami', undefined, secret);
  assert.deepEqual(who.data, { name: 'ci-bot', role: 'operator', open: false });
  await page.screenshot({ path: path.join(artifactsDir, 'tokens-admin-created.png') });

  // Shown once: leaving the screen forgets it.
  await page.click('nav button[data-screen="dashboard"]');
  await page.click('nav button[data-screen="tokens"]');
  assert.equal(await page.isVisible('#token-secret-box'), false);
  assert.equal(await page.inputValue('#token-secret'), '');

  await row.locator('button', { hasText: 'Отозвать' }).click();
  await page.waitForSelector('#dlg-confirm', { state: 'visible' });
  assert.match(await page.textContent('#confirm-text'), /ci-bot/);
  await page.click('#confirm-ok');
  await until(async () => /ci-bot отозван/.test(await page.textContent('#status-tokens')), 'the revocation to be confirmed');
  await until(async () => (await row.count()) === 0, 'the row to go');
  assert.equal((await call('GET', '/api/v1/nodes', undefined, secret)).status, 401);
  assert.equal((await call('GET', '/api/v1/nodes', undefined, secrets.root)).status, 200);

  // The audit names who did it.
  const audit = await call('GET', '/api/v1/audit/logs', undefined, secrets.root);
  const revoked = audit.data.find((a) => a.action === 'token.revoke' && a.object_id === 'ci-bot');
  assert.equal(revoked && revoked.actor, 'root');
  await context.close();
});

test('the pages asked no other origin for anything and raised no error', () => {
  assert.deepEqual(web.foreign, []);
  assert.deepEqual(web.errors, []);
});
