// The emulator's saves, kept where a crash does not lose them. The emulator
// keeps each SharedObject in localStorage, which the engine writes to disk
// only seconds after a change; its glue takes this store instead, which
// also puts every save into IndexedDB, written as soon as the save is made.
// Before the emulator starts, what localStorage lost comes back from there.
// Loaded with the emulator, not in every frame; it loads the emulator last.
(function () {
  'use strict';
  var w = window, d = document, me = d.currentScript;
  var emulator = me ? me.src.replace(/[^\/]*$/, 'ruffle.js') : '';
  var started = false;
  function start() {
    if (started || !emulator) return;
    started = true;
    var script = d.createElement('script');
    script.src = emulator;
    (d.head || d.documentElement).appendChild(script);
  }
  var local = null;
  try { local = w.localStorage; } catch (e) { local = null; }
  if (!local || !w.indexedDB) return start();
  var STORE = 'saves', db = null, waiting = [];
  function keep(key, value) {
    if (!db) return waiting.push([key, value]);
    try {
      var saves = db.transaction(STORE, 'readwrite').objectStore(STORE);
      if (value === null) saves.delete(key);
      else saves.put(value, key);
    } catch (e) {
      // closed or full: localStorage still has it
    }
  }
  var store = new Proxy({}, {
    get: function (t, key) {
      if (typeof key !== 'string') return undefined;
      var value = local.getItem(key);
      return value === null ? undefined : value;
    },
    has: function (t, key) { return typeof key === 'string' && local.getItem(key) !== null; },
    set: function (t, key, value) {
      var failure = null;
      value = String(value);
      try { local.setItem(key, value); } catch (e) { failure = e; }
      keep(key, value);
      // The movie learns that its flush failed, as before.
      if (failure) throw failure;
      return true;
    },
    deleteProperty: function (t, key) {
      local.removeItem(key);
      keep(key, null);
      return true;
    }
  });
  Object.defineProperty(w, '__karvestaFlashSaves', { value: store });
  // Storage that does not answer keeps no movie from playing.
  var late = setTimeout(start, 3000), open;
  try { open = w.indexedDB.open('karvesta-flash-saves', 1); } catch (e) { return start(); }
  open.onupgradeneeded = function () { open.result.createObjectStore(STORE); };
  open.onerror = open.onblocked = function () { start(); };
  open.onsuccess = function () {
    db = open.result;
    var restore = db.transaction(STORE, 'readonly'), each = restore.objectStore(STORE).openCursor();
    each.onsuccess = function () {
      var c = each.result;
      if (!c) return;
      try {
        if (local.getItem(c.key) !== c.value) local.setItem(c.key, c.value);
      } catch (e) {
        // full: the movie finds the older save
      }
      c.continue();
    };
    restore.oncomplete = restore.onabort = restore.onerror = function () {
      clearTimeout(late);
      waiting.splice(0).forEach(function (s) { keep(s[0], s[1]); });
      start();
    };
  };
})();
