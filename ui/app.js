// メカツロ: the whole interface. Everything shown comes from the last state document (S) of
// /api/state; the page keeps only its own choices (ui) and two stored preferences.
"use strict";

let S = null; // the last state document, null before the first successful read
let remaining = 0; // seconds left as the page shows them
const ui = {
  minutes: 25,
  custom: "",
  strict: false,
  em: "confirm",
  emErr: "",
  sched: { days: [0, 1, 2, 3, 4, 5, 6], start: "01:00", end: "07:00", strict: false },
};
const PREFS_KEY = "tv-ui";
const DAY_NAMES = ["月", "火", "水", "木", "金", "土", "日"];

const $ = (id) => document.getElementById(id);

// The one way a text from the service or the user enters markup.
function esc(value) {
  return String(value).replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// Line icons on a 24-unit square; strokes come from style.css.
const ICONS = {
  check: '<path d="M5 12.5 9.5 17 19 7.5"/>',
  lock: '<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  cross: '<path d="M6 6l12 12M18 6 6 18"/>',
  shield: '<path d="M12 3 20 6v6c0 4.5-3.4 8.3-8 9-4.6-.7-8-4.5-8-9V6z"/><path d="m8.5 12 2.5 2.5 4.5-5"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  play: '<path class="fill" d="M7 4.5v15l13-7.5z"/>',
  phone: '<rect x="6" y="2" width="12" height="20" rx="2.5"/><path d="M11 18h2"/>',
};
const GLYPHS = {
  video: '<rect x="2.5" y="4" width="19" height="13.5" rx="2.5"/><path d="M10 8.2v5.1l4.4-2.55z"/><path d="M8 21h8"/>',
  sns: '<path d="M4.5 4.5h15A1.5 1.5 0 0 1 21 6v9.5a1.5 1.5 0 0 1-1.5 1.5H10l-5 4v-4h-.5A1.5 1.5 0 0 1 3 15.5V6a1.5 1.5 0 0 1 1.5-1.5z"/><path d="M7.5 9h9M7.5 12.5h6"/>',
  games: '<path d="M7.5 7h9a5 5 0 0 1 4.8 6.3l-.9 3.2a2.4 2.4 0 0 1-4 1.1L14.6 16H9.4l-1.8 1.6a2.4 2.4 0 0 1-4-1.1l-.9-3.2A5 5 0 0 1 7.5 7z"/><path d="M8 10v3.5M6.25 11.75h3.5M15.5 11h.01M17.5 13h.01"/>',
  browsergames: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9c-2.5-2.5-3.8-5.5-3.8-9S9.5 5.5 12 3z"/>',
  shopping: '<path d="M5 8h14l-1.2 12.5H6.2z"/><path d="M9 10V6.5a3 3 0 0 1 6 0V10"/>',
  manga: '<path d="M2.5 5.5c3-1 6.5-.8 9.5 1.2 3-2 6.5-2.2 9.5-1.2v13c-3-1-6.5-.8-9.5 1.2-3-2-6.5-2.2-9.5-1.2z"/><path d="M12 6.7v13"/>',
  bbs: '<rect x="3" y="4" width="18" height="12.5" rx="2"/><path d="M7 8.5h10M7 12h7M8.5 20.5l1.5-4M15.5 20.5l-1.5-4"/>',
  news: '<path d="M4 4.5h12.5V19a2 2 0 0 0 2 2H6a2 2 0 0 1-2-2z"/><path d="M16.5 8.5H20V19a2 2 0 0 1-2 2"/><path d="M7.5 8.5h5.5M7.5 12h5.5M7.5 15.5h3.5"/>',
  chat: '<path d="M12 4c5 0 9 3.1 9 7s-4 7-9 7c-1.1 0-2.1-.1-3-.4L4 20l1.3-3.9A6.5 6.5 0 0 1 3 11c0-3.9 4-7 9-7z"/><path d="M8 11h.01M12 11h.01M16 11h.01"/>',
  custom: '<path d="m12 3 2.7 5.6 6.1.8-4.5 4.3 1.1 6.1L12 16.9l-5.4 2.9 1.1-6.1-4.5-4.3 6.1-.8z"/>',
};
const TILES = {
  video: ["#E5484D", "#FF8A6B"],
  sns: ["#3E63DD", "#5EB1EF"],
  games: ["#8E4EC6", "#D17EF0"],
  browsergames: ["#12A594", "#6BD9B0"],
  shopping: ["#F76B15", "#FFC53D"],
  manga: ["#D6409F", "#FF8DC7"],
  bbs: ["#978365", "#D4B88C"],
  news: ["#0090FF", "#7CE2FE"],
  chat: ["#5865F2", "#99A1FF"],
  custom: ["#5B6478", "#98A1B3"],
};

function svg(body) {
  return `<svg class="ico" viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;
}
function icon(name) {
  return svg(ICONS[name]);
}
// The visuals of a category: its own row of TILES and GLYPHS, or the row "custom".
function visual(id) {
  const key = Object.prototype.hasOwnProperty.call(TILES, id) ? id : "custom";
  return {
    background: `linear-gradient(135deg, ${TILES[key][0]}, ${TILES[key][1]})`,
    glyph: svg(GLYPHS[key]),
  };
}

// ---- preferences ----

function loadPrefs() {
  try {
    const p = JSON.parse(localStorage.getItem(PREFS_KEY));
    if (p && typeof p === "object") {
      if (Number.isInteger(p.minutes) && p.minutes > 0) ui.minutes = p.minutes;
      ui.strict = p.strict === true;
    }
  } catch (e) {
    // unreadable storage: the defaults stay
  }
}

function remember() {
  try {
    localStorage.setItem(PREFS_KEY, JSON.stringify({ minutes: ui.minutes, strict: ui.strict }));
  } catch (e) {
    // storage refused: the choice lasts for this page only
  }
}

// ---- talking to the service ----

// GET /api/<path> without a body, POST with one. Any answer that is not a JSON object counts
// as "通信エラー", whatever its status, so that no such answer ever becomes the state.
async function api(path, body) {
  const init = body === undefined ? {} : {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-TarnVell": "1" },
    body: JSON.stringify(body),
  };
  const res = await fetch("/api/" + path, init);
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  const isObject = data !== null && typeof data === "object" && !Array.isArray(data);
  if (!isObject || !res.ok) {
    const answer = isObject ? data : { error: "通信エラー" };
    const err = new Error(typeof answer.error === "string" && answer.error ? answer.error : "失敗しました");
    err.data = answer;
    throw err;
  }
  return data;
}

// A state document has at least the keys that every screen relies on.
function isStateDoc(d) {
  return typeof d.locked === "boolean" && Array.isArray(d.categories) &&
    Array.isArray(d.customSites) && Array.isArray(d.customGames) &&
    Array.isArray(d.schedules) && Array.isArray(d.protected) &&
    d.phone !== null && typeof d.phone === "object" &&
    d.stats !== null && typeof d.stats === "object" && Array.isArray(d.stats.days);
}

// Keeps an answer of an action as the new state.
function take(d) {
  if (!isStateDoc(d)) return false;
  S = d;
  remaining = Number(d.remainingSec) || 0;
  return true;
}

async function refresh(periodic) {
  let d;
  try {
    d = await api("state");
  } catch (e) {
    return; // the last state stays on screen
  }
  // Compared with the document on screen when the answer arrives: an action's answer may
  // have replaced it while this read was under way.
  const wasLocked = S ? S.locked : null;
  if (!take(d)) return;
  if (wasLocked === true && !S.locked) {
    closeEmergency();
    toast("おつかれさまでした！ロックを解除しました");
  }
  if (periodic && wasLocked === S.locked) {
    if (S.locked) tickLocked();
    return;
  }
  render();
}

function countdown() {
  if (!S || !S.locked) return;
  remaining = Math.max(0, remaining - 1);
  tickLocked();
  if (remaining === 0) refresh(false);
}

// ---- formats and small helpers ----

const two = (n) => String(n).padStart(2, "0");

function fmt(seconds) {
  const t = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

function hhmm(time) {
  return `${two(time.getHours())}:${two(time.getMinutes())}`;
}

function page() {
  return location.hash.replace(/^#/, "") || "home";
}

let toastTimer = 0;
function toast(message) {
  const t = $("toast");
  t.textContent = message;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 4000);
}

function errText(e) {
  return e && e.message ? e.message : "失敗しました";
}

// ---- drawing ----

const VIEWS = { blocklist: viewBlocklist, stats: viewStats, phone: viewPhone, schedule: viewSchedule };

function render() {
  if (!S) return;
  const p = page();
  document.querySelectorAll(".rail [data-nav]").forEach((a) => {
    const on = a.dataset.nav === p;
    a.classList.toggle("on", on);
    if (on) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  });
  $("locked").hidden = !S.locked;
  $("app").inert = S.locked; // nothing beneath the lock screen takes focus or clicks
  if (S.locked) {
    renderLocked();
    return;
  }
  const view = Object.prototype.hasOwnProperty.call(VIEWS, p) ? VIEWS[p] : viewHome;
  $("main").innerHTML = `<div class="wrap${p === "home" ? " wrap-home" : ""}">${view()}</div>`;
  bind();
}

// Binds the controls of whichever screen is in the main area.
function bind() {
  const p = page();
  if (p === "blocklist") bindBlocklist();
  else if (p === "schedule") bindSchedule();
  else if (p === "phone") bindPhone();
  else if (p !== "stats") bindHome();
}

function head(title, lead) {
  return `<header class="hero short"><h1>${esc(title)}</h1><p class="lead">${esc(lead)}</p></header>`;
}

// ---- home screen ----

function minutesNow() {
  const n = parseInt(ui.custom, 10);
  return ui.custom !== "" && n > 0 ? n : ui.minutes;
}

function endLine(minutes) {
  return hhmm(new Date(Date.now() + minutes * 60000)) + " に終了";
}

function presetPressed(value) {
  return ui.custom === "" && ui.minutes === value;
}

function viewHome() {
  const m = minutesNow();
  const ok = S.phone.ok === true;
  const strictOn = ui.strict && ok;
  const presets = [25, 50, 90].map((v) =>
    `<button type="button" class="preset" data-min="${v}" aria-pressed="${presetPressed(v)}">${v} 分</button>`).join("");
  let hint = "";
  if (!ok) {
    hint = '<p class="hint">外せないロックは、<a href="#phone">スマホ連携</a>のテストが済むと使えます。まずは「いつでもやめられる」ロックで試せます。</p>';
  } else if (ui.strict) {
    hint = '<p class="hint">途中で止めるには、スマホに届く緊急コードが必要です。</p>';
  }

  const enabled = S.categories.filter((c) => c.enabled === true);
  const rows = enabled.map((c) => {
    const text = c.id === "games" ? `ゲームアプリ ${S.gameCount} 種も止めます` : c.desc;
    return blockRow(c.id, c.name, text);
  });
  if (S.customSites.length + S.customGames.length > 0) {
    rows.push(blockRow("custom", "自分で追加",
      `サイト ${S.customSites.length} 件・アプリ ${S.customGames.length} 件`));
  }
  const list = rows.length ? rows.join("") :
    '<p class="muted">ブロックするものがありません。「編集する」から選んでください。</p>';

  return `<div class="home-grid">
  <section class="start" aria-labelledby="h-title">
    <h2 id="h-title">次は何分、集中しますか</h2>
    <div class="ring" aria-live="polite"><div class="clock" id="h-clock">${fmt(m * 60)}</div><div class="endat" id="h-end">${endLine(m)}</div></div>
    <div class="presets" role="group" aria-label="集中する時間">${presets}
      <span class="custom-len"><span>ほかの時間</span><input id="h-custom" type="text" inputmode="numeric" autocomplete="off" placeholder="分" value="${esc(ui.custom)}" aria-label="ほかの時間（分）"></span>
    </div>
    <div class="strict-row">
      <button type="button" class="switch" id="h-strict" aria-pressed="${strictOn}" aria-label="外せないロック"><span class="knob"></span></button>
      <div><div class="t">外せないロック</div><div class="n">途中で止められるのは、スマホに届く緊急コードだけ</div></div>
    </div>
    ${hint}
    <button type="button" class="primary" id="h-start">${icon("play")}集中をはじめる</button>
  </section>
  <section class="blocks" aria-labelledby="b-title">
    <div class="sec-head"><h2 id="b-title">ブロックするもの</h2><span class="note">${enabled.length} カテゴリ</span><a href="#blocklist">編集する</a></div>
    <div class="brows">${list}</div>
    <a class="badd" href="#blocklist">${icon("plus")}ブロックするものを選ぶ・自分で追加</a>
  </section>
</div>`;
}

function blockRow(id, name, text) {
  const v = visual(id);
  return `<div class="brow"><span class="tile" style="background:${v.background}">${v.glyph}</span>` +
    `<div class="btext"><b>${esc(name)}</b><span>${esc(text)}</span></div>` +
    `<span class="okmark">${icon("check")}</span></div>`;
}

function bindHome() {
  document.querySelectorAll("#main .preset[data-min]").forEach((b) => {
    b.addEventListener("click", () => {
      ui.minutes = Number(b.dataset.min);
      ui.custom = "";
      remember();
      render();
    });
  });
  const field = $("h-custom");
  if (field) {
    field.addEventListener("input", () => {
      ui.custom = field.value.replace(/[^0-9]/g, "").slice(0, 3);
      const m = minutesNow();
      $("h-clock").textContent = fmt(m * 60);
      $("h-end").textContent = endLine(m);
      document.querySelectorAll("#main .preset[data-min]").forEach((b) => {
        b.setAttribute("aria-pressed", String(presetPressed(Number(b.dataset.min))));
      });
    });
  }
  const sw = $("h-strict");
  if (sw) {
    sw.addEventListener("click", () => {
      if (S.phone.ok !== true) {
        toast("先にスマホ連携のテストを済ませてください");
        location.hash = "#phone";
        return;
      }
      ui.strict = !ui.strict;
      remember();
      render();
    });
  }
  const start = $("h-start");
  if (start) start.addEventListener("click", () => startLock(start));
}

async function startLock(button) {
  const m = minutesNow();
  if (!(m >= 1 && m <= 720)) {
    toast("時間は 1〜720 分で入れてください");
    return;
  }
  const strict = ui.strict && S.phone.ok === true;
  const lines = [`${m} 分間ロックします。`];
  if (strict) lines.push("途中で止めるにはスマホの緊急コードが必要です。");
  lines.push("開いている SNS や動画のタブは閉じておいてください。");
  if (!window.confirm(lines.join("\n"))) return;
  button.disabled = true;
  try {
    const d = await api("start", { minutes: m, strict });
    if (!take(d)) throw new Error("通信エラー");
    render();
  } catch (e) {
    toast(errText(e));
    button.disabled = false;
  }
}

// ---- lock screen ----

function blockChips() {
  const chips = [];
  for (const c of S.categories) {
    if (c.enabled !== true) continue;
    chips.push(c.id === "games" ? `ゲームアプリ ${S.gameCount} 種` : c.name);
  }
  if (S.customSites.length > 0) chips.push(`自分で追加 ${S.customSites.length} 件`);
  return chips;
}

function renderLocked() {
  const dim = document.querySelector("#locked .locked-top .dim");
  dim.textContent = S.strict ? "タイマーが終わるまでロックは外れません" :
    S.by ? "予約ロック中（いつでも終えられます）" : "いつでも終えられるロックです";
  $("lk-chips").innerHTML = blockChips().map((c) => `<span class="chip">${esc(c)} をブロック中</span>`).join("");
  const bottom = $("lk-bottom");
  if (S.strict) {
    bottom.innerHTML = '<button type="button" class="lk-btn" id="lk-emergency">緊急解除</button>' +
      '<p class="lk-note">スマホに届くコードが必要です</p>';
    $("lk-emergency").addEventListener("click", openEmergency);
  } else {
    bottom.innerHTML = '<button type="button" class="lk-btn" id="lk-stop">集中を終える</button>' +
      '<p class="lk-note">外せないロックはオフです</p>';
    $("lk-stop").addEventListener("click", stopLock);
  }
  tickLocked();
}

async function stopLock() {
  if (!window.confirm("集中を終えますか？")) return;
  try {
    const d = await api("stop", {});
    if (!take(d)) throw new Error("通信エラー");
    toast("集中を終えました");
    render();
  } catch (e) {
    toast(errText(e));
  }
}

function tickLocked() {
  if (!S || !S.locked) return;
  $("lk-clock").textContent = fmt(remaining);
  const total = Number(S.totalSec) || 0;
  const done = total > 0 ? Math.min(100, (1 - remaining / total) * 100) : 0;
  $("lk-bar").style.width = Math.max(0, done) + "%";
  $("lk-end").textContent = (S.by ? "予約ロック・" : "") +
    hhmm(new Date(Date.now() + remaining * 1000)) + " に終了";
}

// ---- block-list screen ----

function viewBlocklist() {
  const cats = S.categories;
  const onCount = cats.filter((c) => c.enabled === true).length;
  const cards = cats.map((c) => {
    const on = c.enabled === true;
    const v = visual(c.id);
    return `<button type="button" class="tcard${on ? "" : " off"}" data-cat="${esc(c.id)}" aria-pressed="${on}" aria-label="${esc(c.name)}（${on ? "ブロックする" : "ブロックしない"}）">` +
      `<span class="pic" style="background:${v.background}">${v.glyph}<span class="badge">${on ? "ブロック中" : "オフ"}</span><span class="chk">${icon("check")}</span></span>` +
      `<span class="name">${esc(c.name)}</span><span class="desc">${esc(c.desc)}</span></button>`;
  }).join("");
  return head("ブロックリスト", "ロック中に開けなくするものを選びます。カードを押すとオン・オフが切り替わります。ロック中は変更できません。") +
    `<section class="cats" aria-labelledby="c-title">
  <div class="sec-head"><h2 id="c-title">カテゴリ</h2><span class="note">${onCount} / ${cats.length} をブロック中・押すと切り替わります</span></div>
  <div class="tcards">${cards}</div>
</section>
<div class="panels">
  <section class="panel" aria-labelledby="s-title">
    <h2 id="s-title">自分で追加したサイト</h2>
    <form class="addrow" id="site-form">
      <label class="sr" for="site-in">追加するサイトのアドレス</label>
      <input id="site-in" type="text" placeholder="例：example.com" autocomplete="off">
      <button type="submit" class="btn">追加</button>
    </form>
    ${entryList(S.customSites, "site")}
  </section>
  <section class="panel" aria-labelledby="g-title">
    <h2 id="g-title">自分で追加したゲーム・アプリ</h2>
    <p class="muted">アプリ名の一部を入れると、その名前のアプリは起動してもすぐ閉じます（3 文字以上）。</p>
    <form class="addrow" id="game-form">
      <label class="sr" for="game-in">追加するアプリ名</label>
      <input id="game-in" type="text" placeholder="例：Hearthstone" autocomplete="off">
      <button type="submit" class="btn">追加</button>
    </form>
    ${entryList(S.customGames, "game")}
  </section>
</div>
<section class="safe">${icon("shield")}<div><h2>いつでも使えるもの（ブロックできません）</h2><p>${esc(S.protected.join("、"))}は、ロック中も使えます。</p></div></section>`;
}

function entryList(list, kind) {
  if (list.length === 0) return '<p class="empty">まだありません</p>';
  return `<ul class="items">${list.map((e, i) =>
    `<li class="item"><span class="txt">${esc(e)}</span><button type="button" class="x" data-del="${kind}" data-i="${i}" aria-label="${esc(e)} を削除">${icon("cross")}</button></li>`).join("")}</ul>`;
}

function bindBlocklist() {
  document.querySelectorAll("#main .tcard[data-cat]").forEach((card) => {
    card.addEventListener("click", () => {
      const id = card.dataset.cat;
      const cat = S.categories.find((c) => c.id === id);
      save({ enabled: { [id]: !(cat && cat.enabled === true) } });
    });
  });
  $("site-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const v = $("site-in").value.trim();
    if (!v) return;
    save({ customSites: S.customSites.concat([v]) }, "サイトのアドレスを確認してください");
  });
  $("game-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const v = $("game-in").value.trim();
    if (v.length < 3) {
      toast("3 文字以上で入れてください");
      return;
    }
    save({ customGames: S.customGames.concat([v]) });
  });
  document.querySelectorAll("#main .x[data-del]").forEach((b) => {
    b.addEventListener("click", () => {
      const key = b.dataset.del === "site" ? "customSites" : "customGames";
      const entry = S[key][Number(b.dataset.i)];
      save({ [key]: S[key].filter((e) => e !== entry) });
    });
  });
}

async function save(body, hint) {
  const before = JSON.stringify(S.customSites);
  try {
    const d = await api("settings", body);
    if (!take(d)) throw new Error("通信エラー");
    if (hint && JSON.stringify(S.customSites) === before) toast(hint);
    render();
  } catch (e) {
    toast(errText(e));
  }
}

// ---- schedule screen ----

const PATTERNS = [
  { label: "毎晩 1:00〜7:00（夜ふかし防止）", days: [0, 1, 2, 3, 4, 5, 6], start: "01:00", end: "07:00" },
  { label: "平日 9:00〜17:00（仕事・在宅ワーク）", days: [0, 1, 2, 3, 4], start: "09:00", end: "17:00" },
  { label: "毎日 20:00〜22:00（勉強の時間）", days: [0, 1, 2, 3, 4, 5, 6], start: "20:00", end: "22:00" },
];

function daysLabel(days) {
  const list = Array.isArray(days) ? days : [];
  const same = (a) => list.length === a.length && list.every((d, i) => d === a[i]);
  if (list.length === 7) return "毎日";
  if (same([0, 1, 2, 3, 4])) return "平日";
  if (same([5, 6])) return "土日";
  return list.map((d) => DAY_NAMES[d] !== undefined ? DAY_NAMES[d] : String(d)).join("・");
}

function viewSchedule() {
  const f = ui.sched;
  const ok = S.phone.ok === true;
  const patterns = PATTERNS.map((p, i) =>
    `<button type="button" class="btn ghost" data-pattern="${i}">${esc(p.label)}</button>`).join("");
  const days = DAY_NAMES.map((n, d) =>
    `<button type="button" class="preset day" data-day="${d}" aria-pressed="${f.days.includes(d)}">${n}</button>`).join("");
  const rows = S.schedules.map((s, i) =>
    `<li class="item sch${s.on ? "" : " off"}"><span class="txt"><span class="ttl">${esc(daysLabel(s.days))} ${esc(s.start)}〜${esc(s.end)}</span><span class="nt">${s.strict ? "外せないロック" : "いつでもやめられる"}</span></span>` +
    `<button type="button" class="switch" data-toggle="${i}" aria-pressed="${s.on === true}" aria-label="この予約をオン・オフ"><span class="knob"></span></button>` +
    `<button type="button" class="x" data-remove="${i}" aria-label="この予約を削除">${icon("cross")}</button></li>`).join("");
  return head("予約ロック", "決めた曜日・時刻になると、自動でロックが始まります。パソコンがついていれば、アプリの画面を開いていなくても動きます。") +
    `<div class="panels">
  <section class="panel" aria-labelledby="sa-title">
    <h2 id="sa-title">予約を追加</h2>
    <div class="row">${patterns}</div>
    <div class="row days-row" role="group" aria-label="曜日">${days}</div>
    <div class="times">
      <label>開始 <input type="time" id="sch-start" value="${esc(f.start)}"></label>
      <span>〜</span>
      <label>終了 <input type="time" id="sch-end" value="${esc(f.end)}"></label>
    </div>
    <div class="sform-strict">
      <button type="button" class="switch" id="sch-strict" aria-pressed="${f.strict && ok}" aria-label="外せないロックにする"><span class="knob"></span></button>
      <div><div class="t">外せないロックにする</div><div class="n">${ok ? "途中で止めるには、スマホの緊急コードが必要です" : "スマホ連携のテストが済むと選べます"}</div></div>
    </div>
    <div><button type="button" class="btn blue" id="sch-add">この予約を追加</button></div>
  </section>
  <section class="panel" aria-labelledby="sl-title">
    <h2 id="sl-title">登録した予約</h2>
    ${rows ? `<ul class="items">${rows}</ul>` : '<p class="empty">まだ予約はありません</p>'}
    <p class="muted">ロック中は予約を変更できません。時間の途中でパソコンをつけたときは、その時点から終わりの時刻までロックします。</p>
  </section>
</div>`;
}

function bindSchedule() {
  const f = ui.sched;
  document.querySelectorAll("#main [data-pattern]").forEach((b) => {
    b.addEventListener("click", () => {
      const p = PATTERNS[Number(b.dataset.pattern)];
      f.days = p.days.slice();
      f.start = p.start;
      f.end = p.end;
      render();
    });
  });
  document.querySelectorAll("#main [data-day]").forEach((b) => {
    b.addEventListener("click", () => {
      const d = Number(b.dataset.day);
      if (f.days.includes(d)) f.days = f.days.filter((x) => x !== d);
      else f.days = f.days.concat([d]).sort((a, c) => a - c);
      render();
    });
  });
  $("sch-start").addEventListener("change", (ev) => { f.start = ev.target.value; });
  $("sch-end").addEventListener("change", (ev) => { f.end = ev.target.value; });
  $("sch-strict").addEventListener("click", () => {
    if (S.phone.ok !== true) {
      toast("先にスマホ連携のテストを済ませてください");
      location.hash = "#phone";
      return;
    }
    f.strict = !f.strict;
    render();
  });
  $("sch-add").addEventListener("click", () => {
    const added = {
      days: f.days.slice(), start: f.start, end: f.end,
      strict: f.strict && S.phone.ok === true, on: true,
    };
    saveSched(S.schedules.concat([added]), "予約を追加しました");
  });
  document.querySelectorAll("#main [data-toggle]").forEach((b) => {
    b.addEventListener("click", () => {
      const i = Number(b.dataset.toggle);
      saveSched(S.schedules.map((s, j) => (j === i ? { ...s, on: !s.on } : s)));
    });
  });
  document.querySelectorAll("#main [data-remove]").forEach((b) => {
    b.addEventListener("click", () => {
      if (!window.confirm("この予約を削除しますか？")) return;
      const id = S.schedules[Number(b.dataset.remove)].id;
      saveSched(S.schedules.filter((s) => s.id !== id), "削除しました");
    });
  });
}

async function saveSched(list, message) {
  try {
    const d = await api("schedules", { schedules: list });
    if (!take(d)) throw new Error("通信エラー");
    if (message) toast(message);
    render();
  } catch (e) {
    toast(errText(e));
  }
}

// ---- statistics screen ----

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? Math.max(0, Math.trunc(n)) : 0;
}

function viewStats() {
  const st = S.stats;
  const week = num(st.weekMin);
  const weekVal = week >= 60 ?
    `${Math.floor(week / 60)}<small>時間</small>${week % 60}<small>分</small>` :
    `${week}<small>分</small>`;
  const tile = (label, value, main) =>
    `<div class="stile${main ? " main-tile" : ""}"><span class="lbl">${label}</span><span class="val">${value}</span></div>`;
  const days = st.days;
  const scale = Math.max(60, ...days.map((d) => num(d.min)));
  const cols = days.map((d) => {
    const h = Math.max(8, Math.round((num(d.min) / scale) * 170));
    return `<div class="col${d.today === true ? " today" : ""}"><span class="cnt">${num(d.min)}</span><span class="barv" style="height:${h}px"></span></div>`;
  }).join("");
  const labels = days.map((d) => `<span${d.today === true ? ' class="today"' : ""}>${esc(d.label)}</span>`).join("");
  return head("集中の記録", "緊急解除した回は、集中時間に数えません。") +
    `<div class="tiles">
  ${tile("今週の集中", weekVal, true)}
  ${tile("今日の集中", `${num(st.todayMin)}<small>分</small>`)}
  ${tile("連続で集中した日", `${num(st.streakDays)}<small>日</small>`)}
  ${tile("今週の緊急解除", `${num(st.emergenciesThisWeek)}<small>回</small>`)}
</div>
<section class="panel" aria-labelledby="ch-title">
  <h2 id="ch-title">今週の集中時間（分）</h2>
  <div class="chart">${cols}</div>
  <div class="days">${labels}</div>
</section>`;
}

// ---- phone-link screen ----

function viewPhone() {
  const ok = S.phone.ok === true;
  return head("スマホ連携", "緊急解除コードは、このスマホにだけ届きます。外せないロックを使う前に設定してください。") +
    `<section class="panel" aria-labelledby="ph-title">
  <h2 id="ph-title">設定のしかた</h2>
  <ol class="steps">
    <li><div><span>スマホに無料アプリ「<b>ntfy</b>」を入れる（iPhone は App Store、Android は Google Play）</span></div></li>
    <li><div><span>ntfy アプリで「＋」を押し、下のトピック名をそのまま入れて「購読」する</span>
      <div class="topic"><code id="ph-topic">${esc(S.phone.topic)}</code><button type="button" class="btn ghost" id="ph-copy">コピー</button></div></div></li>
    <li><div><span>下の「テスト送信」を押して、スマホに通知が届くか確かめる</span></div></li>
  </ol>
</section>
<div class="row">
  <button type="button" class="btn blue" id="ph-test">テスト送信</button>
  ${ok ? `<span class="state">${icon("check")}連携済み・外せないロックが使えます</span>` :
    '<button type="button" class="btn ghost" id="ph-got" hidden>スマホに届いた</button>'}
</div>
${ok ? "" : '<p class="muted">テスト通知が届いたら「スマホに届いた」を押してください。これで外せないロックが使えるようになります。</p>'}
<p class="muted">トピック名を知っている人は通知を読めるので、他人に教えないでください。</p>`;
}

function bindPhone() {
  $("ph-copy").addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(String(S.phone.topic));
      toast("コピーしました");
    } catch (e) {
      toast("コピーできませんでした。手で選んでコピーしてください");
    }
  });
  const test = $("ph-test");
  test.addEventListener("click", async () => {
    test.disabled = true;
    try {
      await api("phone/test", {});
      toast("送信しました。スマホに届いたか確認してください");
      const got = $("ph-got");
      if (got) got.hidden = false;
    } catch (e) {
      toast(errText(e));
    }
    test.disabled = false;
  });
  const got = $("ph-got");
  if (got) {
    got.addEventListener("click", async () => {
      try {
        const d = await api("phone/confirm", {});
        if (!take(d)) throw new Error("通信エラー");
        ui.strict = true;
        remember();
        toast("スマホ連携ができました。外せないロックが使えます");
        render();
      } catch (e) {
        toast(errText(e));
      }
    });
  }
}

// ---- emergency dialog ----

function openEmergency() {
  ui.em = S && S.emergency && S.emergency.pending === true ? "code" : "confirm";
  ui.emErr = "";
  $("emergency").hidden = false;
  $("locked").inert = true;
  renderEmergency();
}

function closeEmergency() {
  $("emergency").hidden = true;
  $("locked").inert = false;
}

const EM_WARN = '<p class="warnbox">解除すると、今回の集中は記録に残りません。</p>';

function renderEmergency() {
  const body = $("em-body");
  const err = ui.emErr ? `<p class="err" role="alert">${esc(ui.emErr)}</p>` : "";
  if (ui.em === "code") {
    const left = S && S.emergency ? num(S.emergency.triesLeft) : 3;
    const boxes = [1, 2, 3, 4, 5, 6].map((i) =>
      `<input type="text" inputmode="numeric" autocomplete="one-time-code" aria-label="${i} 桁目">`).join("");
    body.innerHTML = `<p>スマホに 6 桁のコードを送りました。5 分以内に入力してください。</p>
<div class="codes">${boxes}</div>
<div class="between"><span id="em-left">入力できるのはあと ${left} 回</span><button type="button" class="linkbtn" id="em-resend">コードを再送する</button></div>
${err}${EM_WARN}
<div class="btns"><button type="button" class="btn blue" id="em-keep">やっぱり続ける</button><button type="button" class="btn warn" id="em-verify">解除する</button></div>`;
    bindCodes(body);
    $("em-resend").addEventListener("click", () => {
      ui.em = "confirm";
      ui.emErr = "";
      renderEmergency();
    });
    $("em-verify").addEventListener("click", verifyCode);
  } else {
    body.innerHTML = `<p>本当に今すぐ止める必要がありますか？<br>「はい」を押すと、スマホに 6 桁のコードを送ります。</p>
${EM_WARN}${err}
<div class="btns"><button type="button" class="btn blue" id="em-keep">やっぱり続ける</button><button type="button" class="btn warn" id="em-send">はい、コードを送る</button></div>`;
    const send = $("em-send");
    send.addEventListener("click", async () => {
      send.disabled = true;
      send.textContent = "送信中…";
      try {
        const d = await api("emergency/request", {});
        if (!take(d)) throw new Error("通信エラー");
        ui.em = "code";
        ui.emErr = "";
      } catch (e) {
        ui.emErr = errText(e);
      }
      renderEmergency();
    });
  }
  $("em-keep").addEventListener("click", closeEmergency);
}

function bindCodes(body) {
  const boxes = Array.from(body.querySelectorAll(".codes input"));
  boxes.forEach((box, i) => {
    box.addEventListener("input", () => {
      const digits = box.value.replace(/[^0-9]/g, "");
      box.value = digits.slice(-1);
      if (box.value && i < boxes.length - 1) boxes[i + 1].focus();
    });
    box.addEventListener("keydown", (ev) => {
      if (ev.key === "Backspace" && box.value === "" && i > 0) {
        ev.preventDefault();
        boxes[i - 1].focus();
      } else if (ev.key === "Enter") {
        ev.preventDefault();
        $("em-verify").click();
      }
    });
    box.addEventListener("paste", (ev) => {
      const text = (ev.clipboardData || window.clipboardData).getData("text") || "";
      const digits = text.replace(/[^0-9]/g, "").slice(0, 6);
      if (!digits) return;
      ev.preventDefault();
      boxes.forEach((b, j) => { b.value = digits[j] || ""; });
      boxes[Math.min(digits.length, boxes.length) - 1].focus();
    });
  });
  boxes[0].focus();
}

async function verifyCode() {
  const code = Array.from(document.querySelectorAll("#em-body .codes input")).map((b) => b.value).join("");
  if (!/^[0-9]{6}$/.test(code)) {
    ui.emErr = "6 桁すべて入力してください";
    renderEmergency();
    return;
  }
  try {
    const d = await api("emergency/verify", { code });
    if (!take(d)) throw new Error("通信エラー");
    closeEmergency();
    toast("緊急解除しました");
    render();
  } catch (e) {
    ui.emErr = errText(e);
    await refresh(false);
    if (!(S && S.emergency && S.emergency.pending === true)) ui.em = "confirm";
    if (!$("emergency").hidden) renderEmergency();
  }
}

// ---- start ----

loadPrefs();
window.addEventListener("hashchange", () => {
  render();
  if (S && !S.locked) $("main").focus({ preventScroll: true });
});
setInterval(countdown, 1000);
setInterval(() => refresh(true), 5000);
refresh(false);
