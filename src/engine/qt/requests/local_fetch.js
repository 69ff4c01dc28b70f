// fetch() for pages of our local schemes, over XMLHttpRequest, streamed in
// ranged pieces (local_fetch.cpp says why). Run at document creation.
(function (p) {
  var schemes = p.schemes;
  var own = location.protocol.slice(0, -1);
  if (schemes.indexOf(own) < 0 || typeof window.fetch !== 'function') return;
  var nativeFetch = window.fetch;
  var XHR = XMLHttpRequest;
  var PIECE = 8 << 20, AHEAD = 4;
  window.fetch = function (input, init) {
    var address = (typeof input === 'string' || input instanceof URL) ? String(input) : (input && input.url);
    var url;
    try { url = new URL(address, location.href); } catch (e) { return nativeFetch.apply(this, arguments); }
    if (url.protocol !== location.protocol) return nativeFetch.apply(this, arguments);
    var method = ((init && init.method) || (input && input.method) || 'GET').toUpperCase();
    var body = init && init.body !== undefined ? init.body : null;
    function request(range, done, fail) {
      var xhr = new XHR();
      xhr.open(method, url.href);
      xhr.responseType = 'arraybuffer';
      if (range) xhr.setRequestHeader('Range', range);
      xhr.onload = function () { done(xhr); };
      xhr.onerror = function () { fail(new TypeError('Failed to fetch')); };
      xhr.send(body);
    }
    function respond(xhr, content) {
      var type = xhr.getResponseHeader('Content-Type');
      return new Response(content, {status: xhr.status || 200, headers: type ? {'Content-Type': type} : {}});
    }
    return new Promise(function (resolve, reject) {
      if (method !== 'GET' || typeof ReadableStream !== 'function') {
        request(null, function (xhr) { resolve(respond(xhr, xhr.response)); }, reject);
        return;
      }
      // The body streams in ranged pieces, a few in flight ahead of the
      // reader. Each piece after the first starts one byte back: a range
      // past the end fails, and piece k starts inside the body whenever
      // piece k - 1 was whole. A short piece is the last.
      function piece(k) {
        var start = k * PIECE, from = start > 0 ? start - 1 : 0;
        return new Promise(function (done) {
          request('bytes=' + from + '-' + (start + PIECE - 1), function (xhr) {
            var bytes = new Uint8Array(xhr.response || new ArrayBuffer(0));
            done({xhr: xhr, bytes: bytes.subarray(start - from, start - from + PIECE)});
          }, function (e) { done({error: e}); });
        });
      }
      piece(0).then(function (first) {
        if (first.error) throw first.error;
        var ahead = [], next = 1;
        function more() { while (ahead.length < AHEAD) ahead.push(piece(next++)); }
        var whole = first.bytes.length === PIECE;
        if (whole) more();
        resolve(respond(first.xhr, new ReadableStream({
          start: function (c) {
            if (first.bytes.length) c.enqueue(first.bytes);
            if (!whole) c.close();
          },
          pull: function (c) {
            return ahead.shift().then(function (p) {
              if (p.error) return c.error(p.error);
              if (p.bytes.length) c.enqueue(p.bytes);
              if (p.bytes.length < PIECE) {
                ahead = [];
                c.close();
              } else {
                more();
              }
            });
          }
        }, {highWaterMark: 0})));
      }).catch(function () {
        // No range for an empty body or one of unknown length: all at once.
        request(null, function (xhr) { resolve(respond(xhr, xhr.response)); }, reject);
      });
    });
  };
})
