// The shell, the home screen and the lock screen in Chromium against the real program.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { Service, openPage, URL, until, text, waitToast, clickConfirm } = require("./harness");

const BLOCK_START = "# >>> TARN-VELL START";
const SIZES = { wide: { width: 1280, height: 800 }, narrow: { width: 390, height: 844 } };

// Runs fn with a fresh program (state file `state` if given) and a fresh browser page.
async function withApp(opts, fn) {
  const service = await Service.start({ state: opts.state });
  const { browser, page } = await openPage(opts.size);
  try {
    if (opts.beforeLoad) await opts.beforeLoad(page, service);
    if (opts.load !== false) {
      await page.goto(URL + (opts.hash || ""));
      await page.waitForSelector("#main .wrap");
    }
    await fn(page, service);
    assert.deepEqual(page.errors.map(String), [], "the page threw");
  } finally {
    await browser.close();
    await service.stop();
  }
}


test("first load draws the home screen from the state document", async (t) => {
  await withApp({
    beforeLoad: async (page) => {
      // The moment the home screen first reaches the screen, in the page's own clock.
      await page.addInitScript(() => {
        new MutationObserver((_, obs) => {
          if (document.querySelector("#main .wrap-home")) {
            obs.disconnect();
            requestAnimationFrame(() => { window.__homeDrawnAt = performance.now(); });
          }
        }).observe(document, { childList: true, subtree: true });
      });
    },
  }, async (page, service) => {
    assert.equal(await page.title(), "メカツロ");
    const nav = await page.$$eval(".rail[aria-label='メニュー'] a[data-nav]", (as) =>
      as.map((a) => [a.getAttribute("href"), a.dataset.nav, a.textContent.trim(), a.classList.contains("on")]));
    assert.deepEqual(nav, [
      ["#home", "home", "ホーム", true],
      ["#blocklist", "blocklist", "ブロック", false],
      ["#schedule", "schedule", "予約", false],
      ["#stats", "stats", "記録", false],
      ["#phone", "phone", "スマホ", false],
    ]);
    assert.equal(await page.getAttribute(".rail img", "alt"), "メカツロ");
    assert.equal(await page.isHidden("#locked"), true);
    assert.equal(await page.isHidden("#emergency"), true);

    // One row per enabled category, in the document's order, games with its count.
    const doc = (await service.api("state")).json;
    const enabled = doc.categories.filter((c) => c.enabled);
    const rows = await page.$$eval("#main .brow", (rs) =>
      rs.map((r) => [r.querySelector("b").textContent, r.querySelector(".btext span").textContent]));
    assert.deepEqual(rows, enabled.map((c) =>
      [c.name, c.id === "games" ? `ゲームアプリ ${doc.gameCount} 種も止めます` : c.desc]));
    assert.equal(await text(page, "#main .sec-head .note"), `${enabled.length} カテゴリ`);
    assert.equal(await text(page, "#h-clock"), "25:00");
    assert.match(await text(page, "#h-end"), /^\d\d:\d\d に終了$/);
    assert.equal(await page.$eval("#h-strict", (e) => e.getAttribute("aria-pressed")), "false");

    await until(page, () => window.__homeDrawnAt !== undefined && document.readyState === "complete");
    const drawnMs = await page.evaluate(() => window.__homeDrawnAt);
    const bytes = await page.evaluate(() => performance.getEntriesByType("navigation")
      .concat(performance.getEntriesByType("resource"))
      .reduce((sum, e) => sum + e.transferSize, 0));
    t.diagnostic(`first drawn home screen ${drawnMs.toFixed(0)} ms after navigation start`);
    t.diagnostic(`transferred ${bytes} bytes (page, script, style, icon, first state read)`);
    console.log(`figures: home drawn at ${drawnMs.toFixed(0)} ms, ${bytes} bytes transferred`);
  });
});

test("presets and the typed length set the clock, the stored choice survives a reload", async () => {
  await withApp({}, async (page) => {
    await page.click(".preset[data-min='50']");
    assert.equal(await text(page, "#h-clock"), "50:00");
    const pressed = () => page.$$eval(".preset[data-min]", (bs) =>
      bs.map((b) => b.getAttribute("aria-pressed")));
    assert.deepEqual(await pressed(), ["false", "true", "false"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("tv-ui")),
      '{"minutes":50,"strict":false}');

    // Typed text, the clock it gives and whether the chosen preset still shows pressed.
    const cases = [
      ["12a", "12:00", false],
      ["0", "50:00", false],
      ["", "50:00", true],
      ["1234", "2:03:00", false],
      ["9ab0", "1:30:00", false],
      ["abc", "50:00", true],
    ];
    for (const [typed, clock, presetPressed] of cases) {
      await page.fill("#h-custom", typed);
      assert.equal(await text(page, "#h-clock"), clock, `typed ${JSON.stringify(typed)}`);
      assert.equal(await page.inputValue("#h-custom"), typed, "the field keeps the text as typed");
      assert.equal((await pressed())[1], String(presetPressed), `typed ${JSON.stringify(typed)}`);
    }

    // A periodic read while the user is typing leaves the field alone.
    await page.fill("#h-custom", "45");
    await page.waitForResponse((r) => r.url().endsWith("/api/state"), { timeout: 20000 });
    await page.waitForTimeout(100);
    assert.equal(await page.inputValue("#h-custom"), "45");
    assert.equal(await text(page, "#h-clock"), "45:00");

    // A preset empties the field on its redraw; the typed length is never stored.
    await page.click(".preset[data-min='90']");
    assert.equal(await page.inputValue("#h-custom"), "");
    await page.reload();
    await page.waitForSelector("#main .wrap-home");
    assert.equal(await text(page, "#h-clock"), "1:30:00");
    assert.deepEqual(await pressed(), ["false", "false", "true"]);
  });
});

test("a start, the countdown and a stop", async () => {
  await withApp({ state: { settings: { customSites: ["example.com"] } } }, async (page, service) => {
    // Declining the confirmation starts nothing.
    assert.equal(await clickConfirm(page, "#h-start", false),
      "25 分間ロックします。\n開いている SNS や動画のタブは閉じておいてください。");
    assert.equal((await service.api("state")).json.locked, false);

    let sent = null;
    page.on("request", (r) => { if (r.url().endsWith("/api/start")) sent = r.postDataJSON(); });
    await clickConfirm(page, "#h-start");
    await page.waitForSelector("#locked:not([hidden])");
    assert.deepEqual(sent, { minutes: 25, strict: false });
    assert.ok(service.hostsText().includes(BLOCK_START), "the hosts file carries the block");
    assert.equal(await page.$eval("#app", (e) => e.inert), true);

    assert.match(await text(page, "#lk-clock"), /^(25:00|24:5\d)$/);
    await until(page, () => /^24:5\d$/.test(document.getElementById("lk-clock").textContent));
    assert.equal(await text(page, "#locked .dim"), "いつでも終えられるロックです");
    assert.match(await text(page, "#lk-end"), /^\d\d:\d\d に終了$/);
    const doc = (await service.api("state")).json;
    const chips = await page.$$eval("#lk-chips .chip", (cs) => cs.map((c) => c.textContent));
    assert.deepEqual(chips, doc.categories.filter((c) => c.enabled)
      .map((c) => (c.id === "games" ? `ゲームアプリ ${doc.gameCount} 種` : c.name) + " をブロック中")
      .concat(["自分で追加 1 件 をブロック中"]));
    const width = await page.$eval("#lk-bar", (e) => parseFloat(e.style.width));
    assert.ok(width > 0 && width < 5, `bar at ${width}%`);
    assert.equal(await text(page, "#lk-bottom .lk-note"), "外せないロックはオフです");

    // A change of fragment while locked leaves the main area beneath as it was.
    const beneath = await page.$eval("#main", (e) => e.innerHTML);
    await page.evaluate(() => { location.hash = "#stats"; });
    await page.waitForSelector(".rail a.on[data-nav='stats']");
    assert.equal(await page.$eval("#main", (e) => e.innerHTML), beneath);
    assert.equal(await page.isVisible("#locked"), true);

    assert.equal(await clickConfirm(page, "#lk-stop"), "集中を終えますか？");
    await waitToast(page, "集中を終えました");
    await page.waitForSelector("#locked", { state: "hidden" });
    await page.waitForSelector("#main .hero h1");
    assert.equal(await text(page, "#main h1"), "集中の記録");
    assert.equal(service.stateFile().lock.active, false);
    assert.ok(!service.hostsText().includes(BLOCK_START), "the block is gone");
  });
});

test("a one-minute lock runs out and the page says so", { timeout: 150000 }, async () => {
  await withApp({}, async (page, service) => {
    await page.fill("#h-custom", "1");
    assert.equal(await clickConfirm(page, "#h-start"),
      "1 分間ロックします。\n開いている SNS や動画のタブは閉じておいてください。");
    await page.waitForSelector("#locked:not([hidden])");
    await until(page, () => /^00:5\d$/.test(document.getElementById("lk-clock").textContent));
    await waitToast(page, "おつかれさまでした！ロックを解除しました", 90000);
    await page.waitForSelector("#locked", { state: "hidden" });
    await page.waitForSelector("#main .wrap-home");
    assert.equal(await page.$eval("#app", (e) => e.inert), false);
    const sessions = service.stateFile().sessions;
    assert.equal(sessions.length, 1);
    assert.equal(sessions[0].result, "done");
  });
});

test("the strict switch: to #phone without a link, strict locks with one", async (t) => {
  await t.test("without a phone link", async () => {
    await withApp({
      beforeLoad: (page) => page.addInitScript(() => {
        localStorage.setItem("tv-ui", JSON.stringify({ minutes: 50, strict: true }));
      }),
    }, async (page, service) => {
      // The stored strict choice shows off without a link, and a start is not strict.
      assert.equal(await page.getAttribute("#h-strict", "aria-pressed"), "false");
      assert.equal(await text(page, "#main .hint"),
        "外せないロックは、スマホ連携のテストが済むと使えます。まずは「いつでもやめられる」ロックで試せます。");
      await page.click("#h-strict");
      await waitToast(page, "先にスマホ連携のテストを済ませてください");
      await page.waitForSelector(".rail a.on[data-nav='phone']");
      assert.equal(new globalThis.URL(page.url()).hash, "#phone");

      await page.goto(URL + "#home");
      await page.waitForSelector("#main .wrap-home");
      await clickConfirm(page, "#h-start");
      await page.waitForSelector("#locked:not([hidden])");
      const lock = service.stateFile().lock;
      assert.equal(lock.strict, false);
      assert.equal(lock.totalSec, 3000);
    });
  });

  await t.test("with a confirmed phone link", async () => {
    await withApp({ state: { settings: { phoneOk: true } } }, async (page, service) => {
      assert.equal(await page.isHidden("#main .hint"), true);
      await page.click("#h-strict");
      assert.equal(await page.getAttribute("#h-strict", "aria-pressed"), "true");
      assert.equal(await text(page, "#main .hint"), "途中で止めるには、スマホに届く緊急コードが必要です。");
      assert.equal(await page.evaluate(() => localStorage.getItem("tv-ui")),
        '{"minutes":25,"strict":true}');
      assert.equal(await clickConfirm(page, "#h-start"),
        "25 分間ロックします。\n途中で止めるにはスマホの緊急コードが必要です。\n開いている SNS や動画のタブは閉じておいてください。");
      await page.waitForSelector("#locked:not([hidden])");
      assert.equal(service.stateFile().lock.strict, true);
      assert.equal(await text(page, "#locked .dim"), "タイマーが終わるまでロックは外れません");
      assert.equal(await text(page, "#lk-bottom button"), "緊急解除");
      assert.equal(await text(page, "#lk-bottom .lk-note"), "スマホに届くコードが必要です");
      await page.click("#lk-bottom button");
      assert.equal(await page.isVisible("#emergency"), true);
    });
  });
});

test("refused starts show a toast and keep the home screen", async () => {
  await withApp({}, async (page, service) => {
    for (const typed of ["721", "999"]) {
      await page.fill("#h-custom", typed);
      let asked = false;
      const onDialog = (d) => { asked = true; d.dismiss(); };
      page.on("dialog", onDialog);
      await page.click("#h-start");
      await waitToast(page, "時間は 1〜720 分で入れてください");
      page.off("dialog", onDialog);
      assert.equal(asked, false, "nothing is confirmed or sent");
    }
    assert.equal((await service.api("state")).json.locked, false);

    // The service refuses: a lock was started elsewhere while the confirmation stood open.
    await page.fill("#h-custom", "30");
    const shown = new Promise((resolve) => {
      page.once("dialog", async (d) => {
        await service.api("start", { minutes: 5 });
        await d.accept();
        resolve();
      });
    });
    await page.click("#h-start");
    await shown;
    await waitToast(page, "すでに集中中です");
    assert.equal(await page.isEnabled("#h-start"), true);
    assert.equal(service.stateFile().lock.totalSec, 300);
    // The next read shows the lock that runs.
    await page.waitForSelector("#locked:not([hidden])", { timeout: 20000 });
  });
});

test("markup from the service is shown as text", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">&amp;"\'';
  await withApp({
    state: { settings: { customSites: ["example.com"] } },
    beforeLoad: (page) => page.route("**/api/state", async (route) => {
      const res = await route.fetch();
      const doc = await res.json();
      doc.categories[0].name = "名" + evil;
      doc.categories[0].desc = "説明" + evil;
      doc.categories[0].enabled = true;
      await route.fulfill({ response: res, json: doc });
    }),
  }, async (page, service) => {
    const first = await page.$$eval("#main .brow", (rs) =>
      [rs[0].querySelector("b").textContent, rs[0].querySelector(".btext span").textContent]);
    assert.deepEqual(first, ["名" + evil, "説明" + evil]);
    await service.api("start", { minutes: 5 });
    await page.waitForSelector("#locked:not([hidden])", { timeout: 20000 });
    assert.equal(await text(page, "#lk-chips .chip"), "名" + evil + " をブロック中");
    assert.equal(await page.$$eval("img", (is) => is.length), 1, "only the rail logo is an image");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test("a service that is down or answers oddly never breaks the page", async (t) => {
  // Reads: the answer of /api/state is replaced; the home screen drawn before stays.
  const reads = [
    ["403 forbidden", { status: 403, contentType: "text/plain; charset=utf-8", body: "forbidden\n" }],
    ["200 not JSON", { status: 200, contentType: "text/html", body: "<h1>hello</h1>" }],
    ["200 JSON that is no state", { status: 200, contentType: "application/json", body: "[1,2]" }],
    ["500 empty", { status: 500, body: "" }],
  ];
  for (const [name, answer] of reads) {
    await t.test(`read answered ${name}`, async () => {
      await withApp({}, async (page) => {
        await page.fill("#h-custom", "33");
        const before = await page.$eval("#main", (e) => e.innerHTML);
        await page.route("**/api/state", (route) => route.fulfill(answer));
        await page.waitForResponse((r) => r.url().endsWith("/api/state"), { timeout: 20000 });
        await page.evaluate(() => refresh(false));
        assert.equal(await page.$eval("#main", (e) => e.innerHTML), before);
        assert.equal(await page.inputValue("#h-custom"), "33");
        assert.equal(await page.isHidden("#toast"), true, "reads fail silently");
      });
    });
  }

  // Actions: the start is answered so; the toast says what the interface promises.
  const actions = [
    ["403 forbidden", { status: 403, contentType: "text/plain", body: "forbidden\n" }, "通信エラー"],
    ["400 without error", { status: 400, contentType: "application/json", body: "{}" }, "失敗しました"],
    ["400 with error", { status: 400, json: { error: "<b>だめ</b>" } }, "<b>だめ</b>"],
    ["200 not JSON", { status: 200, contentType: "text/plain", body: "ok" }, "通信エラー"],
  ];
  for (const [name, answer, message] of actions) {
    await t.test(`start answered ${name}`, async () => {
      await withApp({}, async (page, service) => {
        await page.route("**/api/start", (route) => route.fulfill(answer));
        await clickConfirm(page, "#h-start");
        await waitToast(page, message);
        assert.equal(await page.isEnabled("#h-start"), true);
        assert.equal(await page.isHidden("#locked"), true);
        assert.equal((await service.api("state")).json.locked, false);
      });
    });
  }

  await t.test("the service stops", async () => {
    await withApp({}, async (page, service) => {
      await service.stop();
      await page.evaluate(() => refresh(false));
      assert.equal(await page.isVisible("#main .wrap-home"), true);
      await clickConfirm(page, "#h-start");
      await until(page, () => !document.getElementById("toast").hidden);
      assert.notEqual(await text(page, "#toast"), "");
      assert.equal(await page.isEnabled("#h-start"), true);
    });
  });

  await t.test("the first read fails: blank until a periodic read succeeds", async () => {
    await withApp({
      load: false,
      beforeLoad: (page) => page.route("**/api/state", (route) => route.abort(), { times: 1 }),
    }, async (page) => {
      await page.goto(URL);
      await page.waitForTimeout(500);
      assert.equal(await page.$eval("#main", (e) => e.innerHTML), "");
      assert.equal(await page.isHidden("#locked"), true);
      await page.waitForSelector("#main .wrap-home", { timeout: 20000 });
    });
  });
});

test("a fragment that names no screen shows home with no entry marked", async () => {
  await withApp({ hash: "#nowhere" }, async (page) => {
    assert.equal(await page.isVisible("#main .home-grid"), true);
    assert.equal(await page.$$eval("#main .wrap-home", (e) => e.length), 0);
    assert.equal(await page.$$eval(".rail a.on", (e) => e.length), 0);
  });
});

// Every element of the page lies within the viewport's width.
async function overflow(page) {
  return page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const out = [];
    if (document.documentElement.scrollWidth > vw) out.push(`page ${document.documentElement.scrollWidth} > ${vw}`);
    for (const e of document.querySelectorAll("body *")) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (e.closest(".sr")) continue;
      if (r.left < -0.5 || r.right > vw + 0.5) out.push(`${e.tagName}.${e.className} ${r.left}..${r.right}`);
    }
    return out;
  });
}

for (const [name, size] of Object.entries(SIZES)) {
  test(`layout at ${size.width}x${size.height}`, async () => {
    await withApp({ size, state: { settings: { customSites: ["a-rather-long-site-name.example.com"] } } },
      async (page, service) => {
        assert.deepEqual(await overflow(page), []);
        const rail = await page.$eval(".rail", (e) => e.getBoundingClientRect().toJSON());
        const start = await page.$eval("#main .start", (e) => e.getBoundingClientRect().toJSON());
        const blocks = await page.$eval("#main .blocks", (e) => e.getBoundingClientRect().toJSON());
        if (name === "wide") {
          assert.deepEqual([rail.left, rail.top, rail.width, rail.height], [0, 0, 92, 800]);
          assert.equal(await page.isVisible(".rail .logo"), true);
          assert.ok(blocks.left > start.right, "the two sections stand side by side");
        } else {
          assert.deepEqual([rail.left, rail.top, rail.width], [0, 0, 390]);
          assert.ok(rail.height < 100, `the top bar is ${rail.height} px high`);
          assert.equal(await page.isHidden(".rail .logo"), true);
          assert.ok(blocks.top >= start.bottom, "the sections stand one above the other");
          // The top bar stays while the page scrolls.
          await page.mouse.wheel(0, 600);
          await page.waitForTimeout(200);
          assert.equal(await page.$eval(".rail", (e) => e.getBoundingClientRect().top), 0);
        }

        await service.api("start", { minutes: 90 });
        await page.waitForSelector("#locked:not([hidden])", { timeout: 20000 });
        const lk = await page.$eval("#locked", (e) => e.getBoundingClientRect().toJSON());
        assert.deepEqual([lk.left, lk.top, lk.width, lk.height], [0, 0, size.width, size.height]);
        assert.match(await text(page, "#lk-clock"), /^1:(30:00|29:5\d)$/);
        assert.deepEqual(await overflow(page), []);
      });
  });
}
