// A movie that plays the video at the flashvar `src` as Flash video players
// did (NetConnection to nothing, NetStream, Video), on a white stage. It tells
// the page through movieReport(text) every status of the stream, its
// metadata, and once a second the stream's clock.
import flash.events.NetStatusEvent;
import flash.external.ExternalInterface;
import flash.media.Video;
import flash.net.NetConnection;
import flash.net.NetStream;

class VideoPlayer {
  static function report(text:String) {
    ExternalInterface.call("movieReport", text);
  }

  static function main() {
    var root = flash.Lib.current;
    var src:String = root.loaderInfo.parameters.src;
    var connection = new NetConnection();
    connection.connect(null);
    var stream = new NetStream(connection);
    stream.client = {onMetaData: function(data:Dynamic) report("metadata " + data.width + "x" + data.height)};
    stream.addEventListener(NetStatusEvent.NET_STATUS, function(e:NetStatusEvent) report("status " + e.info.code));
    var video = new Video(160, 128);
    video.attachNetStream(stream);
    root.addChild(video);
    stream.play(src);
    var clock = new flash.utils.Timer(1000);
    clock.addEventListener("timer", function(_) report("time " + Math.round(stream.time * 10) / 10));
    clock.start();
  }
}
