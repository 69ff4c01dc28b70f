// A movie that asks for full screen as games and video players do: a click
// on its stage toggles stage.displayState, and every change of state or
// size is told to the page through movieReport(text).
import flash.display.StageDisplayState;
import flash.display.StageScaleMode;
import flash.events.Event;
import flash.events.FullScreenEvent;
import flash.events.MouseEvent;
import flash.external.ExternalInterface;

class FullScreen {
  static function main() {
    var stage = flash.Lib.current.stage;
    stage.scaleMode = StageScaleMode.NO_SCALE;
    var root = flash.Lib.current;
    function paint() {
      root.graphics.clear();
      root.graphics.beginFill(0xd07020);
      root.graphics.drawRect(0, 0, stage.stageWidth, stage.stageHeight);
      root.graphics.endFill();
    }
    function report(what:String) {
      ExternalInterface.call("movieReport", what + " " + stage.displayState + " " + stage.stageWidth + "x" + stage.stageHeight);
    }
    paint();
    stage.addEventListener(MouseEvent.CLICK, function(_) {
      stage.displayState = stage.displayState == StageDisplayState.NORMAL ? StageDisplayState.FULL_SCREEN : StageDisplayState.NORMAL;
      report("clicked");
    });
    stage.addEventListener(FullScreenEvent.FULL_SCREEN, function(e:FullScreenEvent) report("event"));
    stage.addEventListener(Event.RESIZE, function(_) {
      paint();
      report("resize");
    });
    report("ready");
  }
}
