// A movie that uploads a file as Flash uploaders did: a click on its stage
// lets the player choose a file (FileReference.browse), which goes to the
// flashvar `to` by FileReference.upload; every event is told to the page
// through movieReport(text).
import flash.events.DataEvent;
import flash.events.Event;
import flash.events.HTTPStatusEvent;
import flash.events.IOErrorEvent;
import flash.events.MouseEvent;
import flash.events.ProgressEvent;
import flash.events.SecurityErrorEvent;
import flash.external.ExternalInterface;
import flash.net.FileReference;
import flash.net.URLRequest;
import flash.net.URLRequestMethod;
import flash.net.URLVariables;

class Upload {
  static function report(text:String) {
    ExternalInterface.call("movieReport", text);
  }

  static function main() {
    var root = flash.Lib.current;
    var stage = root.stage;
    var to:String = root.loaderInfo.parameters.to;
    root.graphics.beginFill(0x3070d0);
    root.graphics.drawRect(0, 0, 300, 200);
    root.graphics.endFill();
    var file = new FileReference();
    file.addEventListener(Event.SELECT, function(_) {
      report("select " + file.name + " " + file.size);
      var request = new URLRequest(to);
      request.method = URLRequestMethod.POST;
      var fields = new URLVariables();
      fields.player = "ada";
      request.data = fields;
      file.upload(request, "Filedata");
    });
    file.addEventListener(Event.CANCEL, function(_) report("cancel"));
    file.addEventListener(Event.OPEN, function(_) report("open"));
    file.addEventListener(ProgressEvent.PROGRESS, function(e:ProgressEvent) report("progress " + e.bytesLoaded + "/" + e.bytesTotal));
    file.addEventListener(HTTPStatusEvent.HTTP_STATUS, function(e:HTTPStatusEvent) report("httpStatus " + e.status));
    file.addEventListener(Event.COMPLETE, function(_) report("complete"));
    file.addEventListener(DataEvent.UPLOAD_COMPLETE_DATA, function(e:DataEvent) report("data " + e.data));
    file.addEventListener(IOErrorEvent.IO_ERROR, function(e:IOErrorEvent) report("ioError"));
    file.addEventListener(SecurityErrorEvent.SECURITY_ERROR, function(e:SecurityErrorEvent) report("securityError"));
    stage.addEventListener(MouseEvent.CLICK, function(_) {
      report("browse " + file.browse());
    });
    report("ready");
  }
}
