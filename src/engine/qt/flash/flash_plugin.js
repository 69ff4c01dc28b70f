// Pages ask for the plug-in before they write their <embed>: tell them it
// is there, as the emulator itself does once loaded. It knows this entry
// as its own by the file name. Run at document creation in every frame,
// beside the emulator's own page script (flash_emulator.js).
(function () {
  'use strict';
  var nav = window.navigator;
  var TYPES = ['application/x-shockwave-flash', 'application/futuresplash',
               'application/x-shockwave-flash2-preview', 'application/vnd.adobe.flash.movie'];
  function list(tag, items, key, own) {
    var o = own || {};
    items.forEach(function (it, i) {
      o[i] = it;
      if (it[key] && !(it[key] in o)) Object.defineProperty(o, it[key], { value: it });
    });
    Object.defineProperty(o, 'length', { value: items.length });
    Object.defineProperty(o, 'item', { value: function (i) { return items[i >>> 0] || null; } });
    Object.defineProperty(o, 'namedItem', { value: function (n) {
      for (var i = 0; i < items.length; i++) if (items[i][key] === n) return items[i];
      return null;
    } });
    Object.defineProperty(o, Symbol.iterator, { value: function () { return items[Symbol.iterator](); } });
    Object.defineProperty(o, Symbol.toStringTag, { value: tag });
    return o;
  }
  try {
    if (!nav.plugins.namedItem('Shockwave Flash')) {
      var plugin = { name: 'Shockwave Flash', description: 'Shockwave Flash 32.0 r0', filename: 'ruffle.js' };
      var mimes = TYPES.map(function (t) {
        return { type: t, description: 'Shockwave Flash', suffixes: t === TYPES[1] ? 'spl' : 'swf',
                 enabledPlugin: plugin };
      });
      list('Plugin', mimes, 'type', plugin);
      var plugins = list('PluginArray', Array.from(nav.plugins).concat([plugin]), 'name');
      var types = list('MimeTypeArray', Array.from(nav.mimeTypes).concat(mimes), 'type');
      Object.defineProperty(plugins, 'refresh', { value: function () {} });
      Object.defineProperty(nav, 'plugins', { value: plugins, configurable: true });
      Object.defineProperty(nav, 'mimeTypes', { value: types, configurable: true });
    }
  } catch (e) {}
})
