// Shows whether a lock runs, from the state document. The full interface replaces this.
"use strict";
fetch("/api/state")
  .then((r) => r.json())
  .then((s) => {
    document.getElementById("status").textContent = s.locked ? "集中中" : "待機中";
  })
  .catch(() => {
    document.getElementById("status").textContent = "サービスに接続できません";
  });
