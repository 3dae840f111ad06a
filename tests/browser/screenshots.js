// `make screenshots`: PNGs of every screen, the lock screen and the emergency dialog's two
// steps at 1280x800 and 390x844, for a person to look at. Usage: node screenshots.js OUTDIR
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { Service, NtfyStandin, openPage, URL } = require("./harness");

const SIZES = [
  { name: "wide", width: 1280, height: 800 },
  { name: "narrow", width: 390, height: 844 },
];

// The whole page for the screens; what the window shows for the lock screen and the dialog.
async function shoot(page, dir, name, size, fullPage = false) {
  await page.mouse.move(0, 0); // no hover look
  await page.waitForTimeout(400); // transitions settle
  const file = path.join(dir, `${name}-${size.name}.png`);
  await page.screenshot({ path: file, fullPage });
  console.log(file);
}

// Some finished locks on the days of this week so far, so that the chart has bars.
function weekSessions() {
  const now = new Date();
  const weekday = (now.getDay() + 6) % 7;
  const sessions = [];
  const minutes = [50, 25, 120, 90, 40, 75, 30];
  for (let i = 0; i <= weekday; i++) {
    const start = new Date(now);
    start.setDate(now.getDate() - (weekday - i));
    start.setHours(0, 1, 0, 0);
    if (start > now) continue;
    sessions.push({ start: start.toISOString(), plannedMin: minutes[i], actualSec: minutes[i] * 60, result: "done" });
  }
  return sessions;
}

async function main() {
  const dir = path.resolve(process.argv[2] || "screenshots");
  fs.mkdirSync(dir, { recursive: true });
  const ntfy = await NtfyStandin.start();
  // A zone in which it is now 23 o'clock, so that the schedules below start no lock.
  let h = (23 - new Date().getUTCHours() + 24) % 24;
  if (h > 12) h -= 24;
  const start = () => Service.start({
    env: { TZ: `QZT${h >= 0 ? "-" : "+"}${Math.abs(h)}` },
    state: {
      settings: {
        customSites: ["example.com", "news.example.org"],
        customGames: ["hearthstone"],
        ntfyServer: ntfy.url,
        schedules: [
          { id: "a1", days: [0, 1, 2, 3, 4, 5, 6], start: "01:00", end: "07:00", strict: false, on: true },
          { id: "b2", days: [0, 1, 2, 3, 4], start: "09:00", end: "17:00", strict: true, on: false },
          { id: "c3", days: [0, 2, 4], start: "20:00", end: "22:00", strict: false, on: true },
        ],
      },
      sessions: weekSessions(),
    },
  });
  try {
    for (const size of SIZES) {
      const service = await start();
      const { browser, page } = await openPage(size);
      try {
        await page.goto(URL);
        await page.waitForSelector("#main .wrap-home");
        await shoot(page, dir, "home", size);
        await page.fill("#h-custom", "45");
        await shoot(page, dir, "home-typed", size);

        for (const screen of ["blocklist", "schedule", "stats", "phone"]) {
          await page.goto(URL + "#" + screen);
          await page.waitForSelector(`.rail a.on[data-nav="${screen}"]`);
          await shoot(page, dir, screen, size, true);
        }
        await page.click("#ph-test");
        await page.waitForSelector("#ph-got:not([hidden])");
        await shoot(page, dir, "phone-tested", size, true);
        await page.click("#ph-got");
        await page.waitForSelector("#main .state");
        await shoot(page, dir, "phone-linked", size, true);

        await service.api("start", { minutes: 90, strict: false });
        await page.goto(URL);
        await page.waitForSelector("#locked:not([hidden])");
        await page.waitForTimeout(1500);
        await shoot(page, dir, "locked", size);
        await service.api("stop", {});
        await page.waitForSelector("#locked", { state: "hidden", timeout: 20000 });

        await service.api("start", { minutes: 25, strict: true });
        await page.waitForSelector("#locked:not([hidden])", { timeout: 20000 });
        await page.waitForTimeout(1500);
        await shoot(page, dir, "locked-strict", size);
        await page.click("#lk-bottom button");
        await shoot(page, dir, "emergency-confirm", size);
        await page.click("#em-send");
        await page.waitForSelector("#em-body .codes");
        await page.keyboard.type("000000");
        await page.keyboard.press("Enter");
        await page.waitForSelector("#em-body .err");
        await page.keyboard.type("123");
        await shoot(page, dir, "emergency-code", size);
        const m = /緊急解除コード：(\d{3}) (\d{3})/.exec(ntfy.requests[ntfy.requests.length - 1].body);
        await service.api("emergency/verify", { code: m[1] + m[2] });
        await page.waitForSelector("#locked", { state: "hidden", timeout: 20000 });
      } finally {
        await browser.close();
        await service.stop();
      }
    }
  } finally {
    await ntfy.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
