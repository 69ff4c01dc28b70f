// A movie in an inner frame of its own (<iframe src="movie.swf">, or an
// address that redirects there): with no plug-in to show it, the frame's
// navigation became a download that the engine took, and the frame stayed
// empty. The engine tells the top frame which addresses led to the movie;
// every frame passes it on (flash_emulator.js) and fills its own empty
// frames that asked for one of them. Its listener must come first.
(function (token) {
  'use strict';
  var w = window, d = document;
  // Shows nothing of its own: a frame that loaded anything else is left alone.
  function blank(frame) {
    var doc = frame.contentDocument;
    return !!doc && doc.URL === 'about:blank' && !(doc.body && doc.body.innerHTML.trim());
  }
  // The movie fills the frame, as the plug-in showed it there. The frame's
  // first empty document runs none of the engine's page scripts: an empty
  // document loaded into it does, and takes the movie.
  function play(frame, url) {
    frame.addEventListener('load', function () {
      if (!blank(frame)) return;
      var doc = frame.contentDocument;
      doc.documentElement.innerHTML = '<style>html,body{margin:0;height:100%;overflow:hidden;background:#000}</style>' +
        '<embed type="application/x-shockwave-flash" width="100%" height="100%">';
      doc.querySelector('embed').src = url;
    }, { once: true });
    frame.contentWindow.location.replace('about:blank');
  }
  w.addEventListener('message', function (e) {
    var m = e.data;
    if (!m || typeof m !== 'object' || m.karvestaFlash !== token || !Array.isArray(m.from)) return;
    if ((e.source !== w && e.source !== w.parent) || typeof m.url !== 'string') return;
    var frames = d.getElementsByTagName('iframe'), address = d.createElement('a');
    for (var i = 0; i < frames.length; i++) {
      address.href = frames[i].getAttribute('src') || 'about:blank';
      if (m.from.indexOf(address.href) >= 0 && blank(frames[i])) play(frames[i], m.url);
    }
  }, true);
})(FLASH_TOKEN);
