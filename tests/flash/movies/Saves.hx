// A movie that keeps a text in a SharedObject, as games keep their saves:
// save(text) flushes it at once, load() reads it back.
import flash.display.Sprite;
import flash.external.ExternalInterface;
import flash.net.SharedObject;

class Saves extends Sprite {
  static function main() {
    flash.Lib.current.addChild(new Saves());
  }

  function new() {
    super();
    ExternalInterface.addCallback("save", function(text:String) {
      var so = SharedObject.getLocal("karvesta-saves");
      so.data.text = text;
      return Std.string(so.flush());
    });
    ExternalInterface.addCallback("load", function() {
      var so = SharedObject.getLocal("karvesta-saves");
      return so.data.text == null ? "" : Std.string(so.data.text);
    });
  }
}
