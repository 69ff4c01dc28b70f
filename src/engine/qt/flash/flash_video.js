// An H.264 decoder for the Flash emulator, which decodes H.264 video only
// through WebCodecs, absent from this engine. Its glue takes these classes
// where the window has none (window.__karvestaVideo); the page's own globals
// stay as they are. Only what the emulator uses of WebCodecs is here. Behind them a small WebAssembly decoder of the Baseline
// profile (karvesta-h264.wasm beside this file), loaded with the first video.
// Other profiles are refused at configure(), as WebCodecs refuses what it
// cannot decode, with a NotSupportedError.
(function () {
  'use strict';
  var w = window, d = document, me = d.currentScript;
  var wasmUrl = me ? me.src.replace(/[^\/]*$/, 'karvesta-h264.wasm') : '';
  var compiled = null;
  function compile() {
    if (!compiled) compiled = new Promise(function (resolve, reject) {
      var x = new XMLHttpRequest();
      x.open('GET', wasmUrl);
      x.responseType = 'arraybuffer';
      x.onload = function () { resolve(x.response); };
      x.onerror = reject;
      x.send();
    }).then(function (bytes) { return WebAssembly.compile(bytes); });
    return compiled;
  }
  function fail(name, text) { return new DOMException(text, name); }
  function view(to) { return to instanceof ArrayBuffer ? new Uint8Array(to) : new Uint8Array(to.buffer, to.byteOffset, to.byteLength); }
  function bytesOf(source) {
    if (source instanceof ArrayBuffer) return new Uint8Array(source.slice(0));
    return new Uint8Array(source.buffer.slice(source.byteOffset, source.byteOffset + source.byteLength));
  }

  // The decoder's own memory layout, as its build left it.
  var TOP = 8752, BASE = 5251792, PAGE = 65536;
  function Engine(module) {
    var memory = new WebAssembly.Memory({ initial: 256, maximum: 32768 });
    var self = this;
    this.memory = memory;
    new Int32Array(memory.buffer)[TOP >> 2] = BASE;
    return WebAssembly.instantiate(module, { h264: {
      memory: memory,
      memcpy: function (to, from, n) { var h = new Uint8Array(memory.buffer); h.copyWithin(to, from, from + n); return to; },
      resize: function (size) {
        try { memory.grow(Math.ceil((size - memory.buffer.byteLength) / PAGE)); return true; } catch (e) { return false; }
      }
    } }).then(function (instance) {
      var f = instance.exports;
      self.f = f;
      self.storage = f.h264alloc();
      self.out = f.malloc(12);
      self.room = 0;
      f.init(self.storage, 0);
      return self;
    });
  }
  // One NAL unit, start code first; a picture when one is complete.
  Engine.prototype.decode = function (nal) {
    var f = this.f, size = nal.length + 4;
    if (size > this.room) { this.room = Math.max(size, 1 << 20); this.input = f.malloc(this.room); }
    var heap = new Uint8Array(this.memory.buffer);
    heap.set([0, 0, 0, 1], this.input);
    heap.set(nal, this.input + 4);
    var code = f.decode(this.storage, this.input, size, this.out, this.out + 4, this.out + 8);
    if (code !== 1) return code;
    var ints = new Int32Array(this.memory.buffer), at = ints[this.out >> 2];
    var width = ints[(this.out + 4) >> 2], height = ints[(this.out + 8) >> 2];
    return { width: width, height: height, data: new Uint8Array(this.memory.buffer, at, width * height * 3 / 2).slice() };
  };

  // The parts of a sequence parameter set that matter here: its profile and
  // the picture's visible size.
  function Bits(bytes) {
    var clean = [];
    for (var i = 0; i < bytes.length; i++) {
      if (i >= 2 && bytes[i] === 3 && bytes[i - 1] === 0 && bytes[i - 2] === 0) continue;
      clean.push(bytes[i]);
    }
    this.b = clean;
    this.at = 0;
  }
  Bits.prototype.bit = function () { var v = (this.b[this.at >> 3] >> (7 - (this.at & 7))) & 1; this.at++; return v; };
  Bits.prototype.bits = function (n) { var v = 0; while (n--) v = v * 2 + this.bit(); return v; };
  Bits.prototype.ue = function () { var z = 0; while (!this.bit() && z < 32) z++; return (1 << z) - 1 + this.bits(z); };
  Bits.prototype.se = function () { var v = this.ue(); return v & 1 ? (v + 1) / 2 : -v / 2; };
  function readSps(nal) {
    var r = new Bits(nal.subarray(1)), i;
    var sps = { profile: r.bits(8), constraints: r.bits(8) };
    r.bits(8); r.ue();
    if ([100, 110, 122, 244, 44, 83, 86, 118, 128].indexOf(sps.profile) >= 0) return sps;
    r.ue();
    var order = r.ue();
    if (order === 0) r.ue();
    else if (order === 1) { r.bit(); r.se(); r.se(); for (i = r.ue(); i > 0; i--) r.se(); }
    r.ue(); r.bit();
    var width = (r.ue() + 1) * 16, units = r.ue() + 1, frames = r.bit();
    var height = units * 16 * (2 - frames);
    if (!frames) r.bit();
    r.bit();
    var crop = [0, 0, 0, 0];
    if (r.bit()) crop = [r.ue(), r.ue(), r.ue(), r.ue()];
    sps.rect = { x: crop[0] * 2, y: crop[2] * 2 * (2 - frames), width: width - (crop[0] + crop[1]) * 2,
                 height: height - (crop[2] + crop[3]) * 2 * (2 - frames) };
    return sps;
  }
  // avcC: profile, then the parameter sets; the length of the units' sizes.
  function readConfig(avcc) {
    var c = { size: (avcc[4] & 3) + 1, sets: [] }, at = 6, n = avcc[5] & 31, i, len;
    for (i = 0; i < n; i++) { len = avcc[at] << 8 | avcc[at + 1]; c.sets.push(avcc.subarray(at + 2, at + 2 + len)); at += 2 + len; }
    if (c.sets.length) c.sps = readSps(c.sets[0]);
    for (n = avcc[at++], i = 0; i < n; i++) { len = avcc[at] << 8 | avcc[at + 1]; c.sets.push(avcc.subarray(at + 2, at + 2 + len)); at += 2 + len; }
    return c;
  }
  function units(data, size) {
    var list = [], at = 0;
    while (at + size <= data.length) {
      var len = 0;
      for (var i = 0; i < size; i++) len = len * 256 + data[at + i];
      at += size;
      if (len === 0 || at + len > data.length) break;
      list.push(data.subarray(at, at + len));
      at += len;
    }
    return list;
  }

  function EncodedVideoChunk(init) {
    this.type = init.type;
    this.timestamp = init.timestamp;
    this.duration = init.duration;
    this.data = bytesOf(init.data);
    this.byteLength = this.data.length;
  }

  function VideoFrame(picture, rect, timestamp, duration) {
    this.format = 'I420';
    this.codedWidth = picture.width;
    this.codedHeight = picture.height;
    this.visibleRect = rect;
    this.displayWidth = rect.width;
    this.displayHeight = rect.height;
    this.timestamp = timestamp;
    this.duration = duration;
    this.p = picture;
  }
  // The visible part of each plane, packed tight, as WebCodecs lays it out by default.
  VideoFrame.prototype.copyTo = function (to) {
    var p = this.p, r = this.visibleRect, out = view(to);
    if (!p) return Promise.reject(fail('InvalidStateError', 'closed'));
    var at = 0, layout = [], planes = [[0, p.width, r.x, r.y, r.width, r.height]];
    var cw = p.width / 2, ch = p.height / 2, cx = r.x / 2, cy = r.y / 2, w2 = Math.ceil(r.width / 2), h2 = Math.ceil(r.height / 2);
    planes.push([p.width * p.height, cw, cx, cy, w2, h2], [p.width * p.height + cw * ch, cw, cx, cy, w2, h2]);
    planes.forEach(function (q) {
      layout.push({ offset: at, stride: q[4] });
      for (var y = 0; y < q[5]; y++) {
        var from = q[0] + (q[3] + y) * q[1] + q[2];
        out.set(p.data.subarray(from, from + q[4]), at);
        at += q[4];
      }
    });
    return Promise.resolve(layout);
  };
  VideoFrame.prototype.close = function () { this.p = null; };

  function VideoDecoder(init) {
    this.output = init.output;
    this.error = init.error;
    this.state = 'unconfigured';
    this.decodeQueueSize = 0;
    this.queue = [];
    this.engine = null;
    this.generation = 0;
  }
  VideoDecoder.prototype.configure = function (config) {
    if (this.state === 'closed') throw fail('InvalidStateError', 'closed');
    var self = this, generation = ++this.generation;
    this.state = 'configured';
    this.queue = [];
    this.engine = null;
    var c = config.description ? readConfig(bytesOf(config.description)) : null;
    // Baseline, or a stream that says it keeps to it.
    if (!/^avc1\./.test(config.codec) || !c || !c.sps || !c.sps.rect || !(c.sps.profile === 66 || c.sps.constraints & 0x80))
      return setTimeout(function () { if (generation === self.generation) self.abort(fail('NotSupportedError', 'H.264 Baseline only')); });
    this.config = c;
    compile().then(function (module) { return new Engine(module); }).then(function (engine) {
      if (generation !== self.generation || self.state !== 'configured') return;
      c.sets.forEach(function (set) { engine.decode(set); });
      self.engine = engine;
      self.pump();
    }, function () {
      if (generation === self.generation) self.abort(fail('NotSupportedError', 'no decoder'));
    });
  };
  VideoDecoder.prototype.decode = function (chunk) {
    if (this.state !== 'configured') throw fail('InvalidStateError', this.state);
    this.queue.push(chunk);
    this.decodeQueueSize++;
    this.pump();
  };
  VideoDecoder.prototype.pump = function () {
    var self = this;
    if (!this.engine || this.busy) return;
    this.busy = true;
    setTimeout(function () {
      self.busy = false;
      var chunk = self.queue.shift();
      if (!chunk || !self.engine) return self.settle();
      self.decodeQueueSize--;
      var picture = null, list = units(chunk.data, self.config.size);
      for (var i = 0; i < list.length; i++) {
        // Slices and parameter sets; the rest (SEI, delimiters) says nothing about the picture.
        var type = list[i][0] & 31;
        if (type !== 1 && type !== 5 && type !== 7 && type !== 8) continue;
        var got = self.engine.decode(list[i]);
        if (typeof got === 'object') picture = got;
        else if (got >= 3) return self.abort(fail('EncodingError', 'undecodable'));
      }
      if (picture) self.output(new VideoFrame(picture, self.config.sps.rect, chunk.timestamp, chunk.duration));
      self.pump();
    });
  };
  VideoDecoder.prototype.settle = function () {
    var done = this.flushes || [];
    this.flushes = [];
    done.forEach(function (f) { f(); });
  };
  VideoDecoder.prototype.flush = function () {
    var self = this;
    if (this.state !== 'configured') return Promise.reject(fail('InvalidStateError', this.state));
    return new Promise(function (resolve) {
      (self.flushes = self.flushes || []).push(resolve);
      if (!self.queue.length && !self.busy) self.settle();
    });
  };
  VideoDecoder.prototype.reset = function () {
    if (this.state === 'closed') throw fail('InvalidStateError', 'closed');
    this.generation++;
    this.state = 'unconfigured';
    this.queue = [];
    this.decodeQueueSize = 0;
    this.engine = null;
  };
  VideoDecoder.prototype.close = function () {
    this.reset();
    this.state = 'closed';
  };
  VideoDecoder.prototype.abort = function (error) {
    if (this.state === 'closed') return;
    this.close();
    try { this.error(error); } catch (e) {}
  };

  w.__karvestaVideo = { VideoDecoder: VideoDecoder, EncodedVideoChunk: EncodedVideoChunk };
})();
