// The block list, schedules, statistics, phone link and the emergency dialog in Chromium
// against the real program, with a stand-in ntfy server on loopback.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { Service, NtfyStandin, openPage, URL, until, text, waitToast, clickConfirm } = require("./harness");

async function withApp(opts, fn) {
  const service = await Service.start({ state: opts.state, env: opts.env });
  const { browser, page } = await openPage(opts.size);
  try {
    if (opts.beforeLoad) await opts.beforeLoad(page, service, browser);
    await page.goto(URL + (opts.hash || ""));
    await page.waitForSelector("#main .wrap");
    await fn(page, service, browser);
    assert.deepEqual(page.errors.map(String), [], "the page threw");
  } finally {
    await browser.close();
    await service.stop();
  }
}

const texts = (page, sel) => page.$$eval(sel, (es) => es.map((e) => e.textContent));

// Counts the requests to one endpoint that the page sends.
function countRequests(page, endpoint) {
  const seen = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/" + endpoint)) seen.push(r.postDataJSON());
  });
  return seen;
}

// A redraw happened when a marker put on the main area's container is gone.
async function markMain(page) {
  await page.$eval("#main .wrap", (e) => { e.dataset.mark = "1"; });
}
const mainMarked = (page) => page.$$eval("#main .wrap[data-mark]", (e) => e.length === 1);

test("block list: cards switch one category each", async () => {
  await withApp({ hash: "#blocklist" }, async (page, service) => {
    const doc = (await service.api("state")).json;
    const cards = await page.$$eval("#main .tcard", (cs) => cs.map((c) => ({
      label: c.getAttribute("aria-label"), pressed: c.getAttribute("aria-pressed"),
      off: c.classList.contains("off"), badge: c.querySelector(".badge").textContent,
      name: c.querySelector(".name").textContent, desc: c.querySelector(".desc").textContent,
    })));
    assert.deepEqual(cards, doc.categories.map((c) => ({
      label: `${c.name}（${c.enabled ? "ブロックする" : "ブロックしない"}）`,
      pressed: String(c.enabled), off: !c.enabled, badge: c.enabled ? "ブロック中" : "オフ",
      name: c.name, desc: c.desc,
    })));
    const onCount = doc.categories.filter((c) => c.enabled).length;
    assert.equal(await text(page, "#main .cats .note"),
      `${onCount} / ${doc.categories.length} をブロック中・押すと切り替わります`);

    // Switch the first category off and an off one on; only those change.
    const off = doc.categories.findIndex((c) => !c.enabled);
    for (const i of [0, off]) {
      const before = service.stateFile().settings.enabled;
      await page.click(`#main .tcard:nth-child(${i + 1})`);
      await until(page, ([i, want]) => document.querySelectorAll("#main .tcard")[i]
        .getAttribute("aria-pressed") === want, [i, String(!doc.categories[i].enabled)]);
      const after = service.stateFile().settings.enabled;
      const id = doc.categories[i].id;
      assert.deepEqual(after, { ...before, [id]: !before[id] });
    }
    assert.equal(await text(page, "#main .cats .note"),
      `${onCount} / ${doc.categories.length} をブロック中・押すと切り替わります`);
    const prot = doc.protected;
    assert.equal(await text(page, "#main .safe p"), prot.join("、") + "は、ロック中も使えます。");
    assert.equal(await text(page, "#main .safe h2"), "いつでも使えるもの（ブロックできません）");
  });
});

test("block list: own sites and game keywords", async () => {
  await withApp({ hash: "#blocklist" }, async (page, service) => {
    assert.deepEqual(await texts(page, "#main .empty"), ["まだありません", "まだありません"]);
    const sent = countRequests(page, "settings");

    // Typed site, what the list then shows, and whether the hint toast appears.
    const sites = [
      ["https://Example.COM/some/path", ["example.com"], false],
      ["  news.example.org  ", ["example.com", "news.example.org"], false],
      ["example.com", ["example.com", "news.example.org"], true],
      ["not a host", ["example.com", "news.example.org"], true],
    ];
    for (const [typed, list, hint] of sites) {
      await page.evaluate(() => { document.getElementById("toast").hidden = true; });
      await page.fill("#site-in", typed);
      await page.press("#site-in", "Enter");
      await until(page, (n) => document.querySelectorAll("#site-form ~ .items .item").length === n &&
        document.getElementById("site-in").value === "", list.length);
      assert.deepEqual(await texts(page, "#site-form ~ .items .txt"), list, typed);
      if (hint) await waitToast(page, "サイトのアドレスを確認してください");
      else assert.equal(await page.isHidden("#toast"), true, `no toast for ${typed}`);
    }
    assert.deepEqual(service.stateFile().settings.customSites, ["example.com", "news.example.org"]);

    // A blank site field sends nothing.
    const n = sent.length;
    await page.fill("#site-in", "   ");
    await page.click("#site-form button");
    await page.waitForTimeout(300);
    assert.equal(sent.length, n);

    // Keywords under three characters are refused in the page.
    await page.fill("#game-in", " ab ");
    await page.click("#game-form button");
    await waitToast(page, "3 文字以上で入れてください");
    assert.equal(sent.length, n);
    assert.equal(await page.inputValue("#game-in"), " ab ");
    await page.fill("#game-in", "Hearthstone");
    await page.click("#game-form button");
    await until(page, () => document.querySelectorAll("#game-form ~ .items .item").length === 1);
    assert.deepEqual(sent[sent.length - 1], { customGames: ["Hearthstone"] });

    // Delete buttons name their entry and remove it.
    assert.deepEqual(await page.$$eval("#main .x[data-del]", (bs) => bs.map((b) => b.getAttribute("aria-label"))),
      ["example.com を削除", "news.example.org を削除",
        (await texts(page, "#game-form ~ .items .txt"))[0] + " を削除"]);
    await page.click("#main .x[aria-label='example.com を削除']");
    await until(page, () => document.querySelectorAll("#site-form ~ .items .item").length === 1);
    assert.deepEqual(service.stateFile().settings.customSites, ["news.example.org"]);
  });
});

test("block list: a failed save keeps the typed text; markup is shown as text", async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  await withApp({
    hash: "#blocklist",
    state: { settings: { customSites: [evil + ".example.com"], customGames: [evil], ntfyTopic: evil } },
  }, async (page) => {
    assert.deepEqual(await texts(page, "#site-form ~ .items .txt"), [evil + ".example.com"]);
    assert.deepEqual(await texts(page, "#game-form ~ .items .txt"), [evil]);
    assert.equal(await page.getAttribute("#game-form ~ .items .x", "aria-label"), evil + " を削除");

    await page.route("**/api/settings", (r) => r.fulfill({ status: 400, json: { error: "<i>保存できません</i>" } }));
    await page.fill("#site-in", "typed.example.com");
    await page.press("#site-in", "Enter");
    await waitToast(page, "<i>保存できません</i>");
    assert.equal(await page.inputValue("#site-in"), "typed.example.com");

    await page.goto(URL + "#phone");
    await page.waitForSelector("#ph-topic");
    assert.equal(await text(page, "#ph-topic"), evil);
    assert.equal(await page.$$eval("img", (is) => is.length), 1, "only the rail logo is an image");
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

// A time zone in which it is now 23 o'clock: no window of the schedules added below (01:00 to
// 07:00, 07:20 to 07:40, 09:00 to 17:00, 20:00 to 22:00) is open for the next hour, so the
// service starts no lock while a test runs.
function quietZone() {
  let h = (23 - new Date().getUTCHours() + 24) % 24;
  if (h > 12) h -= 24;
  return { TZ: `QZT${h >= 0 ? "-" : "+"}${Math.abs(h)}` };
}

test("schedules: patterns, days, adding, switching and deleting", async () => {
  await withApp({ hash: "#schedule", env: quietZone() }, async (page, service) => {
    assert.equal(await text(page, "#main .panel:nth-child(2) .empty"), "まだ予約はありません");
    const pressedDays = () => page.$$eval("#main [data-day]", (bs) =>
      bs.filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.textContent).join(""));
    assert.equal(await pressedDays(), "月火水木金土日");

    // Form choices and the title that the added schedule then carries.
    const cases = [
      [async () => page.click("#main [data-pattern='1']"), "平日 09:00〜17:00"],
      [async () => page.click("#main [data-pattern='0']"), "毎日 01:00〜07:00"],
      [async () => {
        await page.click("#main [data-pattern='2']");
        for (const d of [0, 1, 2, 3, 4]) await page.click(`#main [data-day='${d}']`);
      }, "土日 20:00〜22:00"],
      [async () => {
        for (const d of [5, 6, 4, 2, 0]) await page.click(`#main [data-day='${d}']`);
        await page.fill("#sch-start", "07:20");
        await page.fill("#sch-end", "07:40");
      }, "月・水・金 07:20〜07:40"],
    ];
    for (const [choose, title] of cases) {
      await choose();
      await page.evaluate(() => { document.getElementById("toast").hidden = true; });
      await page.click("#sch-add");
      await waitToast(page, "予約を追加しました");
      await until(page, (t) => [...document.querySelectorAll("#main .sch .ttl")].some((e) => e.textContent === t), title);
    }
    assert.deepEqual(await texts(page, "#main .sch .ttl"),
      ["平日 09:00〜17:00", "毎日 01:00〜07:00", "土日 20:00〜22:00", "月・水・金 07:20〜07:40"]);
    assert.deepEqual(await texts(page, "#main .sch .nt"), Array(4).fill("いつでもやめられる"));

    // The form keeps its state after an addition and after a visit elsewhere.
    assert.equal(await pressedDays(), "月水金");
    await page.click(".rail a[data-nav='stats']");
    await page.waitForSelector("#main .tiles");
    await page.click(".rail a[data-nav='schedule']");
    await page.waitForSelector("#sch-add");
    assert.equal(await pressedDays(), "月水金");
    assert.equal(await page.inputValue("#sch-start"), "07:20");
    assert.equal(await page.inputValue("#sch-end"), "07:40");

    // No day: the service's refusal as a toast, the form as it was.
    for (const d of [0, 2, 4]) await page.click(`#main [data-day='${d}']`);
    await markMain(page);
    await page.click("#sch-add");
    await waitToast(page, "曜日を 1 つ以上選んでください");
    assert.equal(await mainMarked(page), true, "nothing is redrawn");
    assert.equal(await pressedDays(), "");
    assert.equal(service.stateFile().settings.schedules.length, 4);

    // A row's switch sends the whole list with that one changed, without a toast.
    const sent = countRequests(page, "schedules");
    const before = (await service.api("state")).json.schedules;
    await page.evaluate(() => { document.getElementById("toast").hidden = true; });
    await page.click("#main .sch:nth-child(2) [data-toggle]");
    await page.waitForSelector("#main .sch:nth-child(2).off");
    assert.deepEqual(sent[0].schedules, before.map((s, i) => (i === 1 ? { ...s, on: false } : s)));
    assert.equal(await page.getAttribute("#main .sch:nth-child(2) [data-toggle]", "aria-pressed"), "false");
    assert.equal(await page.isHidden("#toast"), true);
    const opacity = await page.$eval("#main .sch:nth-child(2) .ttl", (e) => getComputedStyle(e).opacity);
    assert.equal(opacity, "0.5");

    // Deleting asks first.
    assert.equal(await clickConfirm(page, "#main .sch:nth-child(1) [data-remove]", false), "この予約を削除しますか？");
    assert.equal(service.stateFile().settings.schedules.length, 4);
    await clickConfirm(page, "#main .sch:nth-child(1) [data-remove]");
    await waitToast(page, "削除しました");
    assert.deepEqual(await texts(page, "#main .sch .ttl"),
      ["毎日 01:00〜07:00", "土日 20:00〜22:00", "月・水・金 07:20〜07:40"]);
    assert.deepEqual(service.stateFile().settings.schedules.map((s) => s.id),
      before.slice(1).map((s) => s.id));
  });
});

test("schedules: the strict switch needs the phone link", async () => {
  await withApp({ hash: "#schedule", env: quietZone() }, async (page, service) => {
    assert.equal(await text(page, "#main .sform-strict .n"), "スマホ連携のテストが済むと選べます");
    await page.click("#sch-strict");
    await waitToast(page, "先にスマホ連携のテストを済ませてください");
    await page.waitForSelector(".rail a.on[data-nav='phone']");
    // A form that once said strict still adds a schedule that is not, without the link.
    await page.evaluate(() => { ui.sched.strict = true; location.hash = "#schedule"; });
    await page.waitForSelector("#sch-add");
    assert.equal(await page.getAttribute("#sch-strict", "aria-pressed"), "false");
    await page.click("#sch-add");
    await waitToast(page, "予約を追加しました");
    assert.equal(service.stateFile().settings.schedules[0].strict, false);
  });
  await withApp({ hash: "#schedule", env: quietZone(), state: { settings: { phoneOk: true } } }, async (page, service) => {
    assert.equal(await text(page, "#main .sform-strict .n"), "途中で止めるには、スマホの緊急コードが必要です");
    await page.click("#sch-strict");
    assert.equal(await page.getAttribute("#sch-strict", "aria-pressed"), "true");
    await page.click("#sch-add");
    await waitToast(page, "予約を追加しました");
    assert.equal(service.stateFile().settings.schedules[0].strict, true);
    assert.equal(await text(page, "#main .sch .nt"), "外せないロック");
  });
});

test("statistics: tiles, units and bars", async (t) => {
  // The figures of a week and what the screen shows of them.
  const day = (label, min, today = false) => ({ label, min, today });
  const week = (mins, today) => ["月", "火", "水", "木", "金", "土", "日"].map((l, i) => day(l, mins[i], i === today));
  const cases = [
    ["an empty week", { weekMin: 0, todayMin: 0, streakDays: 0, emergenciesThisWeek: 0, days: week([0, 0, 0, 0, 0, 0, 0], 2) },
      ["0分", "0分", "0日", "0回"], [8, 8, 8, 8, 8, 8, 8]],
    ["a best day of 30 minutes", { weekMin: 59, todayMin: 30, streakDays: 2, emergenciesThisWeek: 1, days: week([29, 30, 0, 0, 0, 0, 0], 1) },
      ["59分", "30分", "2日", "1回"], [82, 85, 8, 8, 8, 8, 8]],
    ["a best day of 120 minutes", { weekMin: 190, todayMin: 60, streakDays: 3, emergenciesThisWeek: 0, days: week([120, 60, 10, 0, 0, 0, 0], 6) },
      ["3時間10分", "60分", "3日", "0回"], [170, 85, 14, 8, 8, 8, 8]],
    ["an hour", { weekMin: 60, todayMin: 0, streakDays: 0, emergenciesThisWeek: 0, days: week([60, 0, 0, 0, 0, 0, 0], 0) },
      ["1時間0分", "0分", "0日", "0回"], [170, 8, 8, 8, 8, 8, 8]],
  ];
  for (const [name, stats, tiles, bars] of cases) {
    await t.test(name, async () => {
      await withApp({
        hash: "#stats",
        beforeLoad: (page) => page.route("**/api/state", async (route) => {
          const res = await route.fetch();
          const doc = await res.json();
          doc.stats = { ...doc.stats, ...stats };
          await route.fulfill({ response: res, json: doc });
        }),
      }, async (page) => {
        assert.deepEqual(await texts(page, "#main .stile .lbl"),
          ["今週の集中", "今日の集中", "連続で集中した日", "今週の緊急解除"]);
        assert.deepEqual(await texts(page, "#main .stile .val"), tiles);
        assert.deepEqual(await page.$$eval("#main .stile .val small", (s) => s.map((e) => e.textContent)),
          tiles.flatMap((v) => v.match(/[^\d]+/g)));
        assert.deepEqual(await page.$$eval("#main .chart .barv", (bs) => bs.map((b) => b.getBoundingClientRect().height)), bars);
        assert.deepEqual(await texts(page, "#main .chart .cnt"), stats.days.map((d) => String(d.min)));
        assert.deepEqual(await texts(page, "#main .days span"), ["月", "火", "水", "木", "金", "土", "日"]);
        const todayIdx = stats.days.findIndex((d) => d.today);
        assert.deepEqual(await page.$$eval("#main .days span", (s) => s.map((e) => e.classList.contains("today"))),
          stats.days.map((_, i) => i === todayIdx));
        assert.equal(await page.$eval(`#main .chart .col:nth-child(${todayIdx + 1}) .barv`,
          (b) => getComputedStyle(b).backgroundColor), "rgb(77, 107, 255)");
      });
    });
  }
});

test("phone link: copy, a failed test, then the link confirmed", async () => {
  const ntfy = await NtfyStandin.start();
  try {
    await withApp({
      hash: "#phone",
      state: { settings: { ntfyServer: ntfy.url } },
      beforeLoad: (page, service, browser) =>
        browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: URL }),
    }, async (page, service) => {
      const topic = service.stateFile().settings.ntfyTopic;
      assert.equal(await text(page, "#ph-topic"), topic);
      assert.equal(await page.isHidden("#ph-got"), true);
      await page.click("#ph-copy");
      await waitToast(page, "コピーしました");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), topic);

      ntfy.status = 500;
      await page.click("#ph-test");
      await until(page, () => !document.getElementById("toast").hidden &&
        document.getElementById("toast").textContent !== "コピーしました");
      assert.equal(await page.isHidden("#ph-got"), true, "a failed test keeps the button hidden");
      assert.equal(await page.isEnabled("#ph-test"), true);

      ntfy.status = 200;
      await page.click("#ph-test");
      await waitToast(page, "送信しました。スマホに届いたか確認してください");
      assert.equal(await page.isVisible("#ph-got"), true);
      assert.equal(ntfy.requests.length, 2);
      assert.equal(ntfy.requests[1].url, "/" + topic);

      await page.click("#ph-got");
      await waitToast(page, "スマホ連携ができました。外せないロックが使えます");
      assert.equal(await text(page, "#main .state"), "連携済み・外せないロックが使えます");
      assert.equal(service.stateFile().settings.phoneOk, true);
      // The strict choice is on, remembered, and survives a reload.
      await page.goto(URL + "#home");
      await page.reload();
      await page.waitForSelector("#main .wrap-home");
      assert.equal(await page.getAttribute("#h-strict", "aria-pressed"), "true");
    });
  } finally {
    await ntfy.stop();
  }
});

// Reads the emergency code from the last message that the stand-in received.
function codeFrom(ntfy) {
  for (let i = ntfy.requests.length - 1; i >= 0; i--) {
    const m = /緊急解除コード：(\d{3}) (\d{3})/.exec(ntfy.requests[i].body);
    if (m) return m[1] + m[2];
  }
  return null;
}

const codeBoxes = (page) => page.$$eval("#em-body .codes input", (bs) => bs.map((b) => b.value).join(""));
const focusedBox = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#em-body .codes input")].indexOf(document.activeElement));

test("the whole way: link the phone, a strict lock, an emergency unlock", { timeout: 120000 }, async () => {
  const ntfy = await NtfyStandin.start();
  try {
    await withApp({
      hash: "#phone",
      state: { settings: { ntfyServer: ntfy.url } },
      beforeLoad: (page, service, browser) =>
        browser.grantPermissions(["clipboard-read", "clipboard-write"], { origin: URL }),
    }, async (page, service) => {
      await page.click("#ph-test");
      await waitToast(page, "送信しました。スマホに届いたか確認してください");
      await page.click("#ph-got");
      await page.waitForSelector("#main .state");

      await page.click(".rail a[data-nav='home']");
      await page.waitForSelector("#main .wrap-home");
      assert.equal(await page.getAttribute("#h-strict", "aria-pressed"), "true");
      await clickConfirm(page, "#h-start");
      await page.waitForSelector("#locked:not([hidden])");
      assert.equal(service.stateFile().lock.strict, true);

      // The dialog: "やっぱり続ける" changes nothing.
      await page.click("#lk-bottom button");
      assert.equal(await page.isVisible("#em-send"), true);
      await page.click("#em-keep");
      assert.equal(await page.isHidden("#emergency"), true);
      await page.click("#lk-bottom button");
      await page.click("#em-send");
      await page.waitForSelector("#em-body .codes");
      assert.equal(await focusedBox(page), 0, "the first box takes the focus");
      assert.equal(await text(page, "#em-left"), "入力できるのはあと 3 回");
      const code = codeFrom(ntfy);
      assert.match(code, /^\d{6}$/);

      // Closing and opening again while the code is pending shows the code step at once.
      await page.click("#em-keep");
      await page.click("#lk-bottom button");
      await page.waitForSelector("#em-body .codes");

      // Digits move forward, letters are dropped, Backspace in an empty box moves back.
      await page.keyboard.type("1a2");
      assert.equal(await codeBoxes(page), "12");
      assert.equal(await focusedBox(page), 2);
      await page.keyboard.press("Backspace");
      assert.equal(await focusedBox(page), 1);
      // Five digits are refused in the page; the boxes come back empty.
      const sent = countRequests(page, "emergency/verify");
      for (let i = 0; i < 3; i++) await page.keyboard.press("Backspace");
      assert.equal(await codeBoxes(page), "");
      await page.keyboard.type("12345");
      await page.click("#em-verify");
      await until(page, () => document.querySelector("#em-body .err")?.textContent === "6 桁すべて入力してください");
      assert.equal(await codeBoxes(page), "");
      assert.equal(sent.length, 0);

      // One wrong code: the engine's message and two tries left.
      const wrong = code.split("").map((d) => String((Number(d) + 1) % 10)).join("");
      await page.keyboard.type(wrong);
      await page.keyboard.press("Enter");
      await until(page, () => document.getElementById("em-left")?.textContent === "入力できるのはあと 2 回");
      assert.equal(await text(page, "#em-body .err"), "コードが違います（あと 2 回）");
      assert.equal(await codeBoxes(page), "");

      // The right one, pasted with a space in the middle.
      await page.evaluate((c) => navigator.clipboard.writeText(c), code.slice(0, 3) + " " + code.slice(3));
      await page.focus("#em-body .codes input");
      await page.keyboard.press("ControlOrMeta+V");
      assert.equal(await codeBoxes(page), code);
      await page.click("#em-verify");
      await waitToast(page, "緊急解除しました");
      await page.waitForSelector("#locked", { state: "hidden" });
      assert.equal(await page.isHidden("#emergency"), true);
      assert.equal(service.stateFile().lock.active, false);

      await page.click(".rail a[data-nav='stats']");
      await page.waitForSelector("#main .tiles");
      const tiles = await texts(page, "#main .stile .val");
      assert.equal(tiles[3], "1回");
      assert.equal(tiles[0], "0分");
      assert.equal(tiles[1], "0分");
    });
  } finally {
    await ntfy.stop();
  }
});

test("emergency dialog: refusals, three wrong codes, and the lock ending beneath it", async () => {
  const ntfy = await NtfyStandin.start();
  try {
    await withApp({ state: { settings: { ntfyServer: ntfy.url, phoneOk: true } } }, async (page, service) => {
      await service.api("start", { minutes: 30, strict: true });
      await page.waitForSelector("#locked:not([hidden])", { timeout: 20000 });
      await page.click("#lk-bottom button");

      // A failed request keeps the confirm step with the message in it.
      ntfy.status = 502;
      await page.click("#em-send");
      await page.waitForSelector("#em-body .err");
      assert.equal(await page.isVisible("#em-send"), true);
      assert.equal(await text(page, "#em-send"), "はい、コードを送る");
      assert.equal(await page.isEnabled("#em-send"), true);

      ntfy.status = 200;
      await page.click("#em-send");
      await page.waitForSelector("#em-body .codes");
      const code = codeFrom(ntfy);
      const wrong = code.split("").map((d) => String((Number(d) + 1) % 10)).join("");
      for (const left of [2, 1]) {
        await page.keyboard.type(wrong);
        await page.keyboard.press("Enter");
        await until(page, (l) => document.getElementById("em-left")?.textContent === `入力できるのはあと ${l} 回`, left);
      }
      await page.keyboard.type(wrong);
      await page.keyboard.press("Enter");
      await page.waitForSelector("#em-send");
      assert.equal(await text(page, "#em-body .err"), "3 回まちがえたのでコードを無効にしました。もう一度送信してください");

      // Resend goes back to the confirm step.
      await page.click("#em-send");
      await page.waitForSelector("#em-resend");
      await page.click("#em-resend");
      await page.waitForSelector("#em-send");
      assert.equal(await page.$$eval("#em-body .err", (e) => e.length), 0);

      // The lock ends beneath the open dialog: the dialog closes with the end toast.
      await page.click("#em-send");
      await page.waitForSelector("#em-body .codes");
      const res = await service.api("emergency/verify", { code: codeFrom(ntfy) });
      assert.equal(res.status, 200);
      await waitToast(page, "おつかれさまでした！ロックを解除しました", 10000);
      assert.equal(await page.isHidden("#emergency"), true);
      assert.equal(await page.isHidden("#locked"), true);
    });
  } finally {
    await ntfy.stop();
  }
});
