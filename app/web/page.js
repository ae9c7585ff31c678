// Starts the updater in the page: asks the browser for MIDI access with
// SysEx, then loads and runs the program (q4m-web.js), which draws the dialog
// (web_view.js). Also what only a page has: leaving it during a run asks
// first, the screen is kept on during a run, and the history of runs lives in
// the browser's storage, from where it can be saved as a file.
'use strict';

(function () {
  const japanese = (navigator.languages && navigator.languages[0] || navigator.language || '')
    .toLowerCase().startsWith('ja');
  document.documentElement.lang = japanese ? 'ja' : 'en';
  const demo = new URLSearchParams(location.search).has('demo');

  // The program's threads share its memory, which browsers allow only to a
  // page served cross-origin isolated (COOP/COEP headers).
  function problem(text) {
    const element = document.getElementById('problem');
    element.textContent = text;
    element.hidden = false;
  }

  // What the program learns in Q4M_WEB_MIDI (tools/web/web_main.cpp).
  async function midiAccess() {
    if (demo) return {state: 'simulated'};
    if (typeof navigator.requestMIDIAccess !== 'function') return {state: 'missing'};
    try {
      return {state: 'granted', access: await navigator.requestMIDIAccess({sysex: true})};
    } catch (error) {
      // NotAllowedError / SecurityError: the user or the site's settings said
      // no; anything else: the browser has Web MIDI but no MIDI system.
      const refused = error && (error.name === 'NotAllowedError' || error.name === 'SecurityError');
      return {state: refused ? 'refused' : 'missing'};
    }
  }

  // --- A run in progress -----------------------------------------------------
  let runActive = false;
  let wakeLock = null;
  async function keepAwake() {
    if (!runActive || wakeLock || !('wakeLock' in navigator) || document.visibilityState !== 'visible') return;
    try {
      wakeLock = await navigator.wakeLock.request('screen');
      wakeLock.addEventListener('release', function () { wakeLock = null; });
    } catch (error) {
      wakeLock = null;  // refused (a hidden page, a battery saver): the run goes on
    }
  }
  function setRunActive(active) {
    runActive = active;
    document.body.classList.toggle('busy', active);
    if (active) keepAwake();
    else if (wakeLock) wakeLock.release().catch(function () {});
  }
  // The browser drops the lock whenever the page is hidden.
  document.addEventListener('visibilitychange', keepAwake);
  window.addEventListener('beforeunload', function (event) {
    if (!runActive) return;
    event.preventDefault();
    event.returnValue = '';
  });

  // --- The history of runs ---------------------------------------------------
  const HistoryPrefix = 'q4m-updater-history:';
  function appendHistory(path, line, header) {
    const key = HistoryPrefix + path;
    const kept = localStorage.getItem(key);
    localStorage.setItem(key, (kept === null ? header : kept) + line);
  }
  function exportHistory() {
    let text = '';
    for (let i = 0; i < localStorage.length; ++i) {
      const key = localStorage.key(i);
      if (key.startsWith(HistoryPrefix)) text += localStorage.getItem(key);
    }
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([text], {type: 'text/tab-separated-values'}));
    link.download = 'q4m-updater-history.tsv';
    link.click();
    setTimeout(function () { URL.revokeObjectURL(link.href); }, 10000);
  }
  document.getElementById('export').addEventListener('click', exportHistory);

  async function start() {
    if (!window.crossOriginIsolated) {
      problem('This page must be served with the headers Cross-Origin-Opener-Policy: same-origin ' +
              'and Cross-Origin-Embedder-Policy: require-corp (see the README).');
      return;
    }
    const midi = await midiAccess();
    window.Module = {
      midiAccess: midi.access || null,
      setRunActive: setRunActive,
      appendHistory: appendHistory,
      onViewClose: function () {
        setRunActive(false);
        document.getElementById('ended').hidden = false;
      },
      preRun: [function () {
        Module.ENV.LANG = japanese ? 'ja_JP.UTF-8' : 'en_US.UTF-8';
        Module.ENV.Q4M_WEB_MIDI = midi.state;
      }],
      onRuntimeInitialized: function () { Module.callMain([]); },
      printErr: function (text) { console.warn(text); },
    };
    const script = document.createElement('script');
    script.src = 'q4m-web.js';
    script.onerror = function () { problem('q4m-web.js could not be loaded.'); };
    document.body.appendChild(script);
  }
  start();
})();
