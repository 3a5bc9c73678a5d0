// A stand-in for the relay server's room, driven by the test over stdin/stdout: the computer
// connects to it as to the real relay (ws://, any room), and the test plays the phone by sending
// and reading the room's messages here. Bytes are hex.
// Commands (to the newest computer connection):
//   binary <hex>          send a binary message
//   text <text...>        send a text message
//   close <code> [reason] close with that code and reason ("-" for a close frame without a code)
//   drop                  end the TCP connection without a close frame
//   raw <hex>             write these bytes as they are (a frame of a broken relay) and answer
//                         nothing more: what arrives then is printed, the TCP end is noticed
//   status <n>            answer later upgrades with HTTP n instead (0: accept again)
//   stall                 read nothing more from the connection, ever (its TCP window fills)
// Prints "listening <port>", then "open <url>", "binary <hex>", "text <text>", "closed", "refused <n>",
// and after raw "deaf <hex>" for the bytes that arrive; "stalled" once it stopped reading.
// Usage: node room_relay.mjs
import http from "node:http";
import readline from "node:readline";
import { WebSocketServer } from "ws";

const say = (line) => process.stdout.write(line + "\n");
const server = http.createServer();
const wss = new WebSocketServer({ noServer: true, handleProtocols: () => "bravik.v1" });
let status = 0;
let current = null;

server.on("upgrade", (req, socket, head) => {
  socket.on("end", () => socket.destroy());
  if (status) {
    say("refused " + status);
    socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    current = ws;
    say("open " + req.url);
    ws.on("message", (data, binary) => say(binary ? "binary " + data.toString("hex") : "text " + data.toString()));
    ws.on("close", () => say("closed"));
  });
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const [command, ...rest] = line.split(" ");
  const arg = rest.join(" ");
  if (command === "status") return (status = Number(arg));
  if (!current) return say("no-connection");
  if (command === "binary") return current.send(Buffer.from(arg, "hex"), { binary: true });
  if (command === "text") return current.send(arg, { binary: false });
  if (command === "close") {
    const [code, ...reason] = rest;
    return code === "-" ? current.close() : current.close(Number(code), reason.join(" "));
  }
  if (command === "drop") return current.terminate();
  if (command === "raw") {
    const socket = current._socket;
    socket.removeAllListeners("data");
    socket.on("data", (data) => say("deaf " + data.toString("hex")));
    return socket.write(Buffer.from(arg, "hex"));
  }
  if (command === "stall") {
    current._socket.pause();
    return say("stalled");
  }
  say("unknown " + command);
});
server.listen(0, "127.0.0.1", () => say("listening " + server.address().port));
