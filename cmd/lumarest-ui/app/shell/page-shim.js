// The page's side of the desktop host: calls through the "lm" script message handler (with
// reply), events delivered by the host as __lm.emit(name, payload) after the page's ready note.
// Loaded twice (injected by the host and imported by the bundle) it keeps the first instance.
(function () {
  'use strict';
  if (window.__lm) return;
  var handlers = Object.create(null);
  var nextId = 1;
  function post(m, a) {
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lm;
    if (!h) return Promise.reject('the desktop host is not available');
    var p;
    try {
      p = h.postMessage({ id: nextId++, m: String(m), a: a });
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    return Promise.resolve(p).then(
      function (text) { return typeof text === 'string' && text !== '' ? JSON.parse(text) : null; },
      function (e) { throw String(e && e.message !== undefined ? e.message : e); });
  }
  var lm = {
    call: function (m) { return post(m, Array.prototype.slice.call(arguments, 1)); },
    on: function (name, fn) {
      (handlers[name] = handlers[name] || []).push(fn);
      return function () {
        var list = handlers[name];
        if (!list) return;
        var i = list.indexOf(fn);
        if (i >= 0) list.splice(i, 1);
      };
    },
    off: function (name) { delete handlers[name]; },
    emit: function (name, payload) {
      var list = (handlers[name] || []).slice();
      for (var i = 0; i < list.length; i++) {
        try { list[i](payload); } catch (e) { console.error('event handler for ' + name + ' failed:', e); }
      }
    },
    ready: function () { return post('lm.ready', []); },
    openURL: function (url) { return post('BrowserOpenURL', [String(url)]); },
    setClipboard: function (text) { return post('ClipboardSetText', [String(text)]); }
  };
  Object.freeze(lm);
  Object.defineProperty(window, '__lm', { value: lm, writable: false, configurable: false });
})();
