// The window tests' page: checks what the host allows and refuses, lists the results, and hands
// them over through the clipboard.
(function () {
  'use strict';
  var results = [];
  var list = document.getElementById('lines');
  function show(key, value) {
    results.push(key + ': ' + value);
    var li = document.createElement('li');
    li.textContent = key + ': ' + value;
    list.appendChild(li);
  }
  function done() {
    document.body.setAttribute('data-done', results.join('|'));
    if (window.webkit) window.__lm.setClipboard(results.join('\n'));
  }
  show('shim', typeof window.__lm === 'object' && typeof window.__lm.call === 'function' ? 'loaded' : 'missing');
  show('inline script', window.__inlineRan ? 'ran' : 'refused');
  var evalRan = false;
  try { evalRan = eval('true'); } catch (e) { evalRan = false; }
  show('eval', evalRan ? 'ran' : 'refused');
  if (!window.webkit) { done(); return; }
  var lm = window.__lm;
  // Subscribe late, after the program has emitted its first "dataUpdated": it must wait for the
  // ready note and arrive before the note's answer.
  setTimeout(function () {
    var early = false;
    lm.on('dataUpdated', function () { early = true; });
    lm.ready().then(function () {
      show('event before ready', early ? 'delivered after ready' : 'lost');
      return lm.call('IsWindowVisible');
    }).then(function (v) {
      show('call', 'resolved ' + JSON.stringify(v));
      return lm.call('ShowWindow', 'yes').then(function () { show('failing call', 'resolved'); },
        function (text) { show('failing call', 'rejected ' + (typeof text) + ' "' + text + '"'); });
    }).then(function () {
      return lm.call('NoSuchMethod').then(function () { show('unknown call', 'resolved'); },
        function (text) { show('unknown call', 'rejected "' + text + '"'); });
    }).then(function () {
      var w = window.open('https://example.invalid/', '_blank');
      show('new window', w ? 'opened' : 'refused');
      var before = location.href;
      location.href = 'https://example.invalid/';
      setTimeout(function () {
        show('navigation', location.href === before ? 'refused' : 'allowed');
        done();
      }, 800);
    });
  }, 1500);
})();
