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
  const wasLocked = S ? S.locked : null;
  let d;
  try {
    d = await api("state");
  } catch (e) {
    return; // the last state stays on screen
  }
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

// ---- the other screens ----

function viewBlocklist() {
  return head("ブロックリスト", "ロック中に開けなくするものを選びます。カードを押すとオン・オフが切り替わります。ロック中は変更できません。");
}
function bindBlocklist() {}

function viewSchedule() {
  return head("予約ロック", "決めた曜日・時刻になると、自動でロックが始まります。パソコンがついていれば、アプリの画面を開いていなくても動きます。");
}
function bindSchedule() {}

function viewStats() {
  return head("集中の記録", "緊急解除した回は、集中時間に数えません。");
}

function viewPhone() {
  return head("スマホ連携", "緊急解除コードは、このスマホにだけ届きます。外せないロックを使う前に設定してください。");
}
function bindPhone() {}

// ---- emergency dialog ----

function openEmergency() {
  ui.em = S && S.emergency && S.emergency.pending ? "code" : "confirm";
  ui.emErr = "";
  $("emergency").hidden = false;
  $("locked").inert = true;
  renderEmergency();
}

function closeEmergency() {
  $("emergency").hidden = true;
  $("locked").inert = false;
}

function renderEmergency() {
  $("em-body").innerHTML = "";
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
