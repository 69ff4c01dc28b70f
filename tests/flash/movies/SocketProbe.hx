// A movie that talks to a server as online games do: Socket or XMLSocket
// (flashvar kind), to host:port, sends `count` messages and reports every
// event to the page through flashReport(text). With the flashvar `policy`
// it names its socket policy server first (Security.loadPolicyFile).
import flash.events.DataEvent;
import flash.events.Event;
import flash.events.IOErrorEvent;
import flash.events.ProgressEvent;
import flash.events.SecurityErrorEvent;
import flash.external.ExternalInterface;
import flash.net.Socket;
import flash.net.XMLSocket;

class SocketProbe {
  static function report(text:String) {
    ExternalInterface.call("flashReport", text);
  }

  static function main() {
    var p:Dynamic = flash.Lib.current.loaderInfo.parameters;
    var host:String = p.host;
    var port:Int = Std.parseInt(p.port);
    var count:Int = p.count == null ? 1 : Std.parseInt(p.count);
    if (p.policy != null) flash.system.Security.loadPolicyFile(p.policy);
    if (p.kind == "xml") {
      var x = new XMLSocket();
      x.addEventListener(Event.CONNECT, function(_) {
        report("connect");
        for (i in 0...count) x.send("<m n=\"" + i + "\"/>");
      });
      x.addEventListener(DataEvent.DATA, function(e:DataEvent) report("data " + e.data));
      x.addEventListener(IOErrorEvent.IO_ERROR, function(e:IOErrorEvent) report("ioError"));
      x.addEventListener(SecurityErrorEvent.SECURITY_ERROR, function(e:SecurityErrorEvent) report("securityError"));
      x.addEventListener(Event.CLOSE, function(_) report("close"));
      x.connect(host, port);
    } else {
      var s = new Socket();
      var received = "";
      s.addEventListener(Event.CONNECT, function(_) {
        report("connect");
        for (i in 0...count) s.writeUTFBytes("m" + i + ";");
        s.flush();
      });
      // Data may arrive in any pieces: report it whole, once all is there.
      s.addEventListener(ProgressEvent.SOCKET_DATA, function(_) {
        received += s.readUTFBytes(s.bytesAvailable);
        if (received.split(";").length > count) report("data " + received);
      });
      s.addEventListener(IOErrorEvent.IO_ERROR, function(e:IOErrorEvent) report("ioError"));
      s.addEventListener(SecurityErrorEvent.SECURITY_ERROR, function(e:SecurityErrorEvent) report("securityError"));
      s.addEventListener(Event.CLOSE, function(_) report("close"));
      s.connect(host, port);
    }
  }
}
