// The real program started with `run` on scratch paths, and Debian's Chromium driven by
// playwright-core with a fresh profile: shared by the browser tests and `make screenshots`.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const BINARY = process.env.TARNVELL_BINARY || path.join(ROOT, "build", "tarnvell");
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const ORIGIN = "http://127.0.0.1:47615";
const URL = ORIGIN + "/";
const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const HOSTS_TEXT = "127.0.0.1 localhost\n::1 localhost\n# the user's own line\n";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Programs still running when this process ends are killed with it.
const running = new Set();
process.on("exit", () => { for (const child of running) child.kill("SIGKILL"); });

// One HTTP exchange on loopback; resolves { status, headers, body } and never rejects on a
// status.
function request(method, url, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, timeout: 5000 }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString("utf8"),
      }));
    });
    req.on("timeout", () => req.destroy(new Error("timed out")));
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The program on its fixed port with its own data directory and hosts file. `state` is written
// as the state file before the start (the program completes what it leaves out).
class Service {
  constructor(dir) {
    this.dir = dir;
    this.data = path.join(dir, "data");
    this.hosts = path.join(dir, "hosts");
    this.log = "";
    this.child = null;
  }

  static async start({ state, env = {} } = {}) {
    const s = new Service(fs.mkdtempSync(path.join(os.tmpdir(), "tv-browser-")));
    fs.mkdirSync(s.data);
    fs.writeFileSync(s.hosts, HOSTS_TEXT);
    if (state !== undefined) fs.writeFileSync(path.join(s.data, "state.json"), JSON.stringify(state));
    try {
      await s.launch(env);
    } catch (e) {
      fs.rmSync(s.dir, { recursive: true, force: true });
      throw e;
    }
    return s;
  }

  async launch(env) {
    this.child = spawn(BINARY, ["run"], {
      env: { ...process.env, ...env, TARNVELL_DATA: this.data, TARNVELL_HOSTS: this.hosts },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const child = this.child;
    running.add(child);
    this.exited = new Promise((resolve) => child.on("exit", () => { running.delete(child); resolve(); }));
    this.child.stdout.on("data", (c) => { this.log += c; });
    this.child.stderr.on("data", (c) => { this.log += c; });
    // Ours answers when the topic it reports is the one of our fresh state file.
    for (let i = 0; i < 200; i++) {
      if (this.child.exitCode !== null) throw new Error("the program ended at start:\n" + this.log);
      try {
        const st = JSON.parse(fs.readFileSync(path.join(this.data, "state.json"), "utf8"));
        const res = await request("GET", ORIGIN + "/api/state");
        if (res.status === 200 && JSON.parse(res.body).phone.topic === st.settings.ntfyTopic) return;
      } catch (e) {
        // not up yet
      }
      await sleep(50);
    }
    this.child.kill("SIGKILL");
    await this.exited;
    throw new Error("the program did not answer on " + ORIGIN + ":\n" + this.log);
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill("SIGTERM");
      await this.exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  stateFile() {
    return JSON.parse(fs.readFileSync(path.join(this.data, "state.json"), "utf8"));
  }

  hostsText() {
    return fs.readFileSync(this.hosts, "utf8");
  }

  // A call of the API as the interface makes it; the answer's JSON (null when it is none).
  async api(pathName, body) {
    const opts = body === undefined ? {} : {
      headers: { "Content-Type": "application/json", "X-TarnVell": "1", Origin: ORIGIN },
      body: JSON.stringify(body),
    };
    const res = await request(body === undefined ? "GET" : "POST", ORIGIN + "/api/" + pathName, opts);
    let json = null;
    try { json = JSON.parse(res.body); } catch (e) { json = null; }
    return { status: res.status, json };
  }
}

// A stand-in ntfy server on loopback: records every request (method, url, headers, body) and
// answers with `status` (200 unless changed).
class NtfyStandin {
  static start() {
    const s = new NtfyStandin();
    s.requests = [];
    s.status = 200;
    s.server = http.createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        s.requests.push({
          method: req.method, url: req.url, headers: req.headers,
          body: Buffer.concat(chunks).toString("utf8"),
        });
        res.writeHead(s.status, { "Content-Type": "application/json" });
        res.end(s.status === 200 ? '{"id":"standin"}\n' : '{"error":"stand-in refuses"}\n');
      });
    });
    return new Promise((resolve, reject) => {
      s.server.once("error", reject);
      s.server.listen(0, "127.0.0.1", () => {
        s.url = `http://127.0.0.1:${s.server.address().port}`;
        resolve(s);
      });
    });
  }

  stop() {
    return new Promise((resolve) => {
      this.server.closeAllConnections();
      this.server.close(() => resolve());
    });
  }
}

// Chromium with a fresh profile. The returned context is the browser; close() removes the
// profile too.
async function openBrowser({ width = 1280, height = 800 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tv-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width, height },
    locale: "ja-JP",
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// A page of a fresh browser at the interface's address, with its first screen drawn.
async function openPage(size) {
  const browser = await openBrowser(size);
  const page = browser.pages()[0] || (await browser.newPage());
  page.on("pageerror", (e) => { page.errors.push(e); });
  page.errors = [];
  return { browser, page };
}

const until = (page, fn, arg, timeout = 10000) => page.waitForFunction(fn, arg, { timeout });
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

// Waits until the toast shows `message`; on failure says what it shows instead.
async function waitToast(page, message, timeout) {
  try {
    await until(page, (m) => {
      const t = document.getElementById("toast");
      return !t.hidden && t.textContent === m;
    }, message, timeout);
  } catch (e) {
    const shown = await page.$eval("#toast", (t) => (t.hidden ? "(hidden)" : t.textContent));
    throw new Error(`no toast ${JSON.stringify(message)}; the toast shows ${JSON.stringify(shown)}`);
  }
}

// Clicks `selector`, answers the confirmation that it opens, and gives the dialog's text.
async function clickConfirm(page, selector, accept = true) {
  const shown = new Promise((resolve) => {
    page.once("dialog", async (d) => {
      const msg = d.message();
      if (accept) await d.accept(); else await d.dismiss();
      resolve(msg);
    });
  });
  await page.click(selector);
  return shown;
}

module.exports = {
  Service, NtfyStandin, openBrowser, openPage, request, sleep, URL, ORIGIN, ROOT,
  until, text, waitToast, clickConfirm,
};
