// Movies that the engine took from a frame's navigation, where the address
// the page wrote is not the movie's own: an inner frame whose address is a
// movie (<iframe src="movie.swf">), which stayed empty, and a frame or a
// typeless <embed>/<object> whose address redirects to one. The engine tells
// the top frame the movie's address and those that led to it; every frame
// passes it on, fills its own empty frames that asked for
// one of them, and has the emulator told of the address its typeless
// elements name. The engine's message to this script is its own, so that
// the order of the page scripts does not matter.
(function (p) {
  'use strict';
  var token = p.token;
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
    if (!m || typeof m !== 'object' || m.karvestaFrames !== token) return;
    e.stopImmediatePropagation();
    if ((e.source !== w && e.source !== w.parent) || typeof m.url !== 'string' || !Array.isArray(m.from)) return;
    for (var f = 0; f < w.frames.length; f++) w.frames[f].postMessage(m, '*');
    var link = d.createElement('a'), told = {}, i;
    function asked(address) {
      link.href = address || 'about:blank';
      return m.from.indexOf(link.href) >= 0 ? link.href : '';
    }
    var frames = d.getElementsByTagName('iframe');
    for (i = 0; i < frames.length; i++)
      if (asked(frames[i].getAttribute('src')) && blank(frames[i])) play(frames[i], m.url);
    var typeless = d.querySelectorAll('embed:not([type]),object:not([type])');
    for (i = 0; i < typeless.length; i++) {
      var el = typeless[i], address = asked(el.getAttribute(el.localName === 'embed' ? 'src' : 'data'));
      // An object that shows a document of its own is not the movie.
      if (!address || address === m.url || told[address] || (el.contentDocument && !blank(el))) continue;
      told[address] = true;
      w.postMessage({ karvestaFlash: token, url: address }, '*');
    }
  }, true);
})
