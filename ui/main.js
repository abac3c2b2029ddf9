"use strict";

// The main window's page: the engine, pairing and update cards. It reaches the program only
// through window.mirelo (invoke a command, listen to an event). Every text that comes from
// the program goes in as text, never as markup; the one exception is the pairing code's SVG.

const PAIRING_REFRESH_MS = 5000;
const ENGINE_REFRESH_MS = 5000;
const COUNTDOWN_TICK_MS = 1000;

// The last engine view rendered, and the running pairing countdown.
let engineView = null;
let qrTimer = null;
// What the engine card's options and the phone list were last built from. The 5 s refreshes
// rebuild them only when that changed: an open page with nothing new then stays idle (no
// layout, no repaint every few seconds) and keeps the keyboard focus on its buttons.
let choicesShown = null;
let phonesShown = null;

function byId(id) {
  return document.getElementById(id);
}

// Writes an element's text only when it differs: the same text written again still costs a
// layout and a repaint.
function setText(id, text) {
  const element = byId(id);
  if (element.textContent !== text) {
    element.textContent = text;
  }
}

// The same for a property such as `hidden`: set again to the value it has, it still makes the
// page work out its style anew.
function setProperty(element, name, value) {
  if (element[name] !== value) {
    element[name] = value;
  }
}

function invoke(command, args) {
  return window.mirelo.invoke(command, args);
}

function listen(event, handler) {
  return window.mirelo.listen(event, handler);
}

function isSet(value) {
  return value !== null && value !== undefined && value !== "";
}

// The program rejects with its bare error text; anything else is shown as it prints.
function errorText(error) {
  return typeof error === "string" ? error : String(error);
}

// Bytes as MiB with one decimal, without unit.
function mb(bytes) {
  return (bytes / 1024 / 1024).toFixed(1);
}

function percent(done, total) {
  return `${Math.min((done / total) * 100, 100)}%`;
}

// ---- Update card ------------------------------------------------------------------------

async function runCheck() {
  byId("check").disabled = true;
  byId("install").hidden = true;
  byId("update-notes").hidden = true;
  byId("update-status").textContent = "正在检查…";
  try {
    const offer = await invoke("check_update");
    if (offer !== null && typeof offer === "object") {
      showOffer(offer);
    } else {
      byId("update-status").textContent = "已是最新版本。";
    }
  } catch (error) {
    byId("update-status").textContent = `检查更新没成功：${errorText(error)}`;
  }
  byId("check").disabled = false;
}

function showOffer(offer) {
  const notes = isSet(offer.notes) ? String(offer.notes) : "";
  byId("update-status").textContent = `有新版本 ${offer.version}`;
  byId("update-notes").textContent = notes;
  byId("update-notes").hidden = notes === "";
  byId("install").hidden = false;
}

async function runInstall() {
  byId("check").disabled = true;
  byId("install").disabled = true;
  byId("progress").hidden = false;
  byId("update-status").textContent = "正在下载新版本…";
  try {
    await invoke("install_update");
    // Nothing to do: the program ends while the installer runs.
  } catch (error) {
    byId("update-status").textContent = `更新没成功：${errorText(error)}`;
    byId("progress").hidden = true;
    byId("check").disabled = false;
    byId("install").disabled = false;
  }
}

function showUpdateProgress(progress) {
  const { downloaded = 0, total = null } = progress ?? {};
  if (typeof total === "number" && total !== 0) {
    byId("progress-bar").style.width = percent(downloaded, total);
    byId("update-status").textContent = `正在下载新版本… ${mb(downloaded)} / ${mb(total)} MB`;
  } else {
    // Size unknown: the bar keeps whatever width it had.
    byId("update-status").textContent = `正在下载新版本… ${mb(downloaded)} MB`;
  }
}

function showAppInfo(info) {
  byId("version").textContent = `版本 ${info.version}`;
  if (!isSet(info.update_host)) {
    byId("update-status").textContent = "这个版本没配更新地址，查不了更新。";
    byId("check").disabled = true;
  }
}

// The tray's "检查更新": the user looks for the check and its result, so the card comes into
// view when the check starts and again when its result (maybe a longer text) is in.
async function runTrayCheck() {
  const card = byId("update-status").closest(".card");
  card.scrollIntoView({ block: "nearest" });
  await runCheck();
  card.scrollIntoView({ block: "nearest" });
}

function startUpdateCard() {
  listen("update-progress", showUpdateProgress);
  listen("update-available", showOffer);
  listen("tray-check-update", runTrayCheck);
  byId("check").addEventListener("click", runCheck);
  byId("install").addEventListener("click", runInstall);
  // A rejection leaves the header at "版本 …" and the card as it is.
  invoke("app_info").then(showAppInfo, () => {});
}

// ---- Engine card ------------------------------------------------------------------------

function selectedChoice() {
  const checked = byId("engine-choices").querySelector('input[name="engine"]:checked');
  return checked === null ? null : checked.value;
}

function choiceOption(choice, selected, installed) {
  const option = document.createElement("label");
  option.className = "choice";

  const radio = document.createElement("input");
  radio.type = "radio";
  radio.name = "engine";
  radio.value = choice.id;
  radio.checked = selected;

  const text = document.createElement("div");
  const title = document.createElement("div");
  title.className = "title";
  title.textContent = installed ? `${choice.title}（已装好）` : choice.title;
  const detail = document.createElement("div");
  detail.className = "line";
  detail.textContent = choice.detail;
  const facts = document.createElement("div");
  facts.className = "line";
  facts.textContent = `${choice.accuracy} · ${choice.download}`;
  text.append(title, detail, facts);

  option.append(radio, text);
  return option;
}

function engineStatusText(view) {
  if (isSet(view.installed) && view.running === true) {
    return isSet(view.message) ? view.message : "转写引擎在运行。";
  }
  if (isSet(view.external)) {
    return `现在接的是这台电脑上另装的转写服务（${view.external}），不用再装；要换成下面某一档，选好点按钮。`;
  }
  return isSet(view.message) ? view.message : "还没装本地转写引擎。";
}

function renderEngine(view) {
  engineView = view;
  const choices = Array.isArray(view.choices) ? view.choices : [];
  // The same choices and installed tier would build the same options: the user's pick is
  // already in them, and without one the fallback below picks what it picked last time.
  const shown = JSON.stringify([choices, view.installed ?? null]);
  if (shown !== choicesShown) {
    choicesShown = shown;
    // What the user picked outlives the rebuild; only a fresh list falls back to the view.
    let selected = selectedChoice();
    if (selected === null) {
      selected = isSet(view.installed) ? view.installed : (choices[0]?.id ?? null);
    }
    byId("engine-choices").replaceChildren(
      ...choices.map((choice) => choiceOption(choice, choice.id === selected, choice.id === view.installed)),
    );
  }

  const busy = isSet(view.installing);
  const button = byId("engine-install");
  setProperty(button, "disabled", busy);
  setText("engine-install", isSet(view.installed) ? "换成选中的这一档" : "下载并装好");
  if (!busy) {
    // While busy the progress events own the status line.
    setText("engine-status", engineStatusText(view));
  }
  setProperty(byId("engine-progress"), "hidden", !busy);
}

function refreshEngine() {
  return invoke("engine_view").then(renderEngine, (error) => {
    setText("engine-status", errorText(error));
  });
}

async function installEngine() {
  const choice = selectedChoice();
  if (choice === null) {
    return;
  }
  byId("engine-install").disabled = true;
  byId("engine-progress").hidden = false;
  byId("engine-status").textContent = "开始装…";
  try {
    await invoke("engine_install", { choice });
    byId("engine-status").textContent = "装好了，转写引擎正在启动…";
  } catch (error) {
    byId("engine-status").textContent = `没装成：${errorText(error)}`;
  }
  byId("engine-progress").hidden = true;
  refreshEngine();
  refreshEdge();
}

function showEngineProgress(progress) {
  const { label = "", downloaded = 0, total = 0 } = progress ?? {};
  byId("engine-progress").hidden = false;
  if (typeof total === "number" && total !== 0) {
    byId("engine-bar").style.width = percent(downloaded, total);
    byId("engine-status").textContent = `${label}… ${mb(downloaded)} / ${mb(total)} MB`;
  } else {
    // A step without a size: a full bar and its name.
    byId("engine-bar").style.width = "100%";
    byId("engine-status").textContent = `${label}…`;
  }
}

function startEngineCard() {
  byId("engine-install").addEventListener("click", installEngine);
  listen("engine-progress", showEngineProgress);
  refreshEngine();
  // A disabled button with an idle last view means this page's own install is running:
  // its reply refreshes the card, so the timer stays out of the way.
  setInterval(() => {
    if (!byId("engine-install").disabled || isSet(engineView?.installing)) {
      refreshEngine();
    }
  }, ENGINE_REFRESH_MS);
}

// ---- Pairing card -----------------------------------------------------------------------

function edgeStatusText(status) {
  const phones = Array.isArray(status.phones) ? status.phones : [];
  const engine = status.engine_configured === true ? "转写引擎已接上" : "转写引擎还没装好";
  const count = phones.length > 0 ? `，已配对 ${phones.length} 台手机` : "，还没配对手机";
  return `这台电脑：${status.host}，端口 ${status.port}，${engine}${count}。`;
}

function pairedDate(seconds) {
  return new Date(seconds * 1000).toLocaleDateString("zh-CN");
}

function unpair(button, phoneId) {
  button.disabled = true;
  invoke("edge_unpair", { phoneId })
    .then(
      () => {},
      (error) => {
        byId("edge-status").textContent = `取消配对没成功：${errorText(error)}`;
      },
    )
    .then(() => {
      // The list is built anew even when the phone is still in it, so that its button is on again.
      phonesShown = null;
      return refreshEdge();
    });
}

function phoneEntry(phone) {
  const entry = document.createElement("li");
  const text = document.createElement("span");
  text.textContent = `${phone.name}（${pairedDate(phone.paired_at)} 配对）`;
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = "取消配对";
  button.addEventListener("click", () => unpair(button, phone.id));
  entry.append(text, button);
  return entry;
}

function renderPhones(phones) {
  const shown = JSON.stringify(phones);
  if (shown !== phonesShown) {
    phonesShown = shown;
    byId("phones").replaceChildren(...phones.map(phoneEntry));
  }
}

function showEdgeStatus(status) {
  setText("edge-status", edgeStatusText(status));
  renderPhones(Array.isArray(status.phones) ? status.phones : []);
}

function refreshEdge() {
  return invoke("edge_status").then(showEdgeStatus, (error) => {
    setText("edge-status", errorText(error));
  });
}

// "{minutes}:{seconds}", the seconds always with two digits.
function countdownText(secondsLeft) {
  const minutes = Math.floor(secondsLeft / 60);
  const seconds = String(secondsLeft % 60).padStart(2, "0");
  return `${minutes}:${seconds}`;
}

function qrHintText(secondsLeft) {
  return `用 iPhone 相机扫这个码，点弹出的「岚栖」，在岚栖里确认配对。只能用一次，${countdownText(secondsLeft)} 后失效。`;
}

function hideQr() {
  clearInterval(qrTimer);
  qrTimer = null;
  byId("qr").hidden = true;
  byId("qr-hint").hidden = true;
  byId("qr").replaceChildren();
}

// Counts the shown code down and hides it on the tick that writes 0:00. Replaces any
// countdown still running, so there is never more than one.
function startCountdown(seconds) {
  clearInterval(qrTimer);
  let left = seconds;
  const tick = () => {
    byId("qr-hint").textContent = qrHintText(left);
    if (left <= 0) {
      hideQr();
    } else {
      left -= 1;
    }
  };
  qrTimer = setInterval(tick, COUNTDOWN_TICK_MS);
  tick();
}

function showPairOffer(offer) {
  // The program's own SVG of the code's squares: the one markup the page takes from it.
  byId("qr").innerHTML = offer.qr_svg;
  byId("qr").hidden = false;
  byId("qr-hint").hidden = false;
  startCountdown(offer.expires_in_seconds);
}

async function showQr() {
  hideQr();
  let offer;
  try {
    offer = await invoke("edge_new_offer");
  } catch (error) {
    byId("edge-status").textContent = `二维码没出来：${errorText(error)}`;
    return;
  }
  showPairOffer(offer);
}

function startPairingCard() {
  byId("show-qr").addEventListener("click", showQr);
  refreshEdge();
  setInterval(refreshEdge, PAIRING_REFRESH_MS);
}

// ---- Load ---------------------------------------------------------------------------------

startUpdateCard();
startPairingCard();
startEngineCard();
