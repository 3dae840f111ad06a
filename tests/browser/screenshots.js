// `make screenshots`: PNGs of every screen at 1280x800 and 390x844, for a person to look at.
// Usage: node screenshots.js OUTDIR
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { Service, openPage, URL } = require("./harness");

const SIZES = [
  { name: "wide", width: 1280, height: 800 },
  { name: "narrow", width: 390, height: 844 },
];

async function shoot(page, dir, name, size) {
  await page.waitForTimeout(400); // transitions settle
  const file = path.join(dir, `${name}-${size.name}.png`);
  await page.screenshot({ path: file });
  console.log(file);
}

async function main() {
  const dir = path.resolve(process.argv[2] || "screenshots");
  fs.mkdirSync(dir, { recursive: true });
  const service = await Service.start({
    state: {
      settings: {
        customSites: ["example.com", "news.example.org"],
        customGames: ["hearthstone"],
      },
    },
  });
  try {
    for (const size of SIZES) {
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
          await shoot(page, dir, screen, size);
        }

        await service.api("start", { minutes: 90, strict: false });
        await page.goto(URL);
        await page.waitForSelector("#locked:not([hidden])");
        await page.waitForTimeout(1500);
        await shoot(page, dir, "locked", size);
        await service.api("stop", {});
      } finally {
        await browser.close();
      }
    }
  } finally {
    await service.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
