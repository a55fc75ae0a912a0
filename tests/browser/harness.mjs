// What the console's browser tests stand on: both real programs (hostkeep on the memory
// executor, vpndeck on a free loopback port, each in a temporary directory) and Debian's
// chromium driven by playwright-core, with a watch on every request the page makes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const bin = (name, variable) => process.env[variable] || path.join(repoRoot, 'build/debug/bin', name);
export const artifactsDir = process.env.BROWSER_ARTIFACTS || path.join(repoRoot, 'build/browser-artifacts');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it gives a truthy value; fails with `what` and the last value otherwise.
// The deadline is on the monotonic clock: a wall clock stepped by time sync must not end a wait.
export async function until(probe, what, timeoutMs = 15000) {
  const end = performance.now() + timeoutMs;
  let last;
  while (performance.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await sleep(100);
  }
  const label = typeof what === 'function' ? what() : what;
  throw new Error(`timed out waiting for ${label}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The test's environment less the programs' own variables, plus `extra`.
function childEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^(HOSTKEEP_|VPNDECK_|SSTP_)/.test(k)) env[k] = v;
  }
  return Object.assign(env, extra);
}

class Program {
  constructor(file, env, logPath) {
    this.logPath = logPath;
    const out = fs.openSync(logPath, 'a');
    this.child = spawn(file, [], { env: childEnv(env), stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }
  log() { return fs.existsSync(this.logPath) ? fs.readFileSync(this.logPath, 'utf8') : ''; }
  // Ends the program with SIGTERM (SIGKILL after 10 s) and gives how it ended; a graceful end
  // is exit status 0, and the sanitizers of a debug build turn a leak or a fault into another.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exited;
  }
}

export class System {
  // `agentEnv` is added to hostkeep's environment.
  async start(agentEnv = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vpndeck-browser-'));
    this.socket = path.join(this.dir, 'hostkeep.sock');
    this.panels = [];
    this.agentEnv = agentEnv;
    await this.startAgent();
    this.base = await this.startPanel('panel');
  }

  // One more vpndeck on the same agent with its own store and port; gives its address.
  async startPanel(name, env = {}) {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const panel = new Program(bin('vpndeck', 'VPNDECK_BIN'), Object.assign({
      VPNDECK_HTTP_ADDR: `127.0.0.1:${port}`,
      VPNDECK_DB_PATH: path.join(this.dir, name, 'panel.db'),
      VPNDECK_DISCOVERY_JSON: path.join(this.dir, 'none.json'),
      HOSTKEEP_SOCKET: this.socket,
    }, env), path.join(this.dir, name + '.log'));
    this.panels.push([name, panel]);
    await until(async () => (await fetch(base + '/healthz')).ok, () => `${name} to answer:\n` + panel.log());
    return base;
  }

  // Stops the vpndeck started as `name` (its store stays for the next start under that name);
  // gives how it ended.
  async stopPanel(name) {
    const found = this.panels.find(([n, p]) => n === name && p.child.exitCode === null && p.child.signalCode === null);
    return found ? found[1].stop() : null;
  }

  async startAgent() {
    this.agent = new Program(bin('hostkeep', 'HOSTKEEP_BIN'), Object.assign({
      HOSTKEEP_SOCKET: this.socket,
      HOSTKEEP_EXECUTOR: 'memory',
    }, this.agentEnv), path.join(this.dir, 'hostkeep.log'));
    await until(() => fs.existsSync(this.socket), 'the hostkeep socket');
  }

  async stopAgent() { return this.agent.stop(); }

  // Stops both programs; fails, keeping the logs' tails in the message, unless both ended
  // gracefully.
  async stop() {
    const problems = [];
    for (const [name, prog] of [...(this.panels || []), ['hostkeep', this.agent]]) {
      if (!prog) continue;
      const end = await prog.stop();
      if (end.code !== 0) problems.push(`${name} ended with ${JSON.stringify(end)}:\n${prog.log().slice(-4000)}`);
    }
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
    if (problems.length) throw new Error(problems.join('\n'));
  }

  // The API beside the browser, for setting up and for checking what the console did.
  async call(method, route, body) {
    const resp = await fetch(this.base + route, {
      method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await resp.json().catch(() => null);
    return { status: resp.status, answer, data: answer && answer.data };
  }

  // Whether a route the console uses is served by this build (routes still to come answer 503).
  async serves(route) { return (await this.call('GET', route)).status !== 503; }

  async waitJob(jobId) {
    return until(async () => {
      const { data } = await this.call('GET', '/api/v1/jobs');
      const job = (data || []).find((j) => j.id === jobId);
      return job && (job.status === 'succeeded' || job.status === 'failed') ? job : null;
    }, `job ${jobId} to end`);
  }
}

// Chromium with one page on the console; every request to another origin is refused and
// recorded, and so are page errors, script dialogs and CSP reports in the page's console.
export class Browser {
  async start(base) {
    this.base = base;
    this.foreign = [];
    this.errors = [];
    this.dialogs = [];
    this.requests = [];
    const args = [];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    this.browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args });
    this.context = await this.openContext(base);
    this.page = await this.newPage();
  }

  // The console at `base` on the page, once it has reached the API; the page.
  async openConsole(base = this.base) {
    await this.page.goto(base + '/');
    await until(async () => (await this.page.textContent('#badge-api')) === 'ok', 'the api badge to read ok');
    return this.page;
  }

  // A browser context whose pages may reach `base`'s origin only: a request anywhere else is
  // refused and recorded.
  async openContext(base) {
    const origin = new URL(base).origin;
    const context = await this.browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'ru-RU', timezoneId: 'UTC' });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (new URL(url).origin === origin) return route.fallback();
      this.foreign.push(url);
      return route.abort('blockedbyclient');
    });
    return context;
  }

  async newPage(context = this.context) {
    const page = await context.newPage();
    page.on('request', (r) => this.requests.push({ page, request: r, method: r.method(), url: r.url(), body: r.postData(), headers: r.headers() }));
    page.on('pageerror', (err) => this.errors.push('page error: ' + err.message));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) this.errors.push('console: ' + m.text());
    });
    page.on('dialog', (d) => { this.dialogs.push(d.type() + ': ' + d.message()); d.dismiss().catch(() => {}); });
    page.setDefaultTimeout(10000);
    return page;
  }

  // The answer to the first request made since `mark` that matches, once it has come (its body
  // read as well, so the page has had it).
  async answerSince(mark, method, pathPart, page = this.page) {
    const asked = await until(() => this.requestsSince(mark, method, pathPart, page)[0], `a ${method} of ${pathPart}`);
    const response = await asked.request.response();
    if (response) await response.body().catch(() => {});
    return response;
  }

  // The requests made since `mark` (an index into the request list) that match.
  requestsSince(mark, method, pathPart, page = this.page) {
    return this.requests.slice(mark).filter((r) => r.page === page && r.method === method && new URL(r.url).pathname.includes(pathPart));
  }

  async stop() { if (this.browser) await this.browser.close(); }
}
