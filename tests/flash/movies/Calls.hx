// A movie the page talks to: two callbacks for the page, and a stage that
// turns from green to blue and back every 10 frames, so a picture of the
// window shows whether it plays.
import flash.display.Sprite;
import flash.events.Event;
import flash.external.ExternalInterface;

class Calls extends Sprite {
  var frame = 0;

  static function main() {
    flash.Lib.current.addChild(new Calls());
  }

  function new() {
    super();
    ExternalInterface.addCallback("echo", function(text:String) return "echo:" + text);
    ExternalInterface.addCallback("add", function(a:Int, b:Int) return a + b);
    addEventListener(Event.ENTER_FRAME, function(_) {
      graphics.clear();
      graphics.beginFill(Std.int(frame++ / 10) % 2 == 0 ? 0x20c040 : 0x2040c0);
      graphics.drawRect(0, 0, 200, 150);
      graphics.endFill();
    });
  }
}
