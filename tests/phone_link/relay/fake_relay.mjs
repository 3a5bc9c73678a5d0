// A stand-in for the relay server: a websocket server on loopback (TLS when given a certificate)
// that logs every opening request and answers by the room's first letters:
//   s401 s403 s429 s404 s409 s500: that HTTP status instead of the upgrade
//   noproto: 101 without Sec-WebSocket-Protocol; other: 101 naming "bravik.other"
//   join: 101 naming the join proof; silent: never answers; anything else: 101 naming "bravik.v1"
// Once open it echoes every message; the text "big N" is answered with N binary bytes and "close"
// with a close frame (1000, "bye").
// Prints "listening <port>", then one line per event: "request <json>", "message <bytes>",
// "closed".
// Usage: node fake_relay.mjs <port> [cert.pem key.pem]
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import { WebSocketServer } from "ws";

const [port, certFile, keyFile] = process.argv.slice(2);
const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
  : http.createServer();
const wss = new WebSocketServer({
  noServer: true,
  handleProtocols: (offered, req) => {
    const room = roomOf(req);
    if (room.startsWith("noproto")) return false;
    if (room.startsWith("other")) return "bravik.other";
    if (room.startsWith("join")) return [...offered].find((p) => p.startsWith("bravik.join.")) ?? false;
    return "bravik.v1";
  },
});
const say = (line) => process.stdout.write(line + "\n");
const roomOf = (req) => (req.url.match(/^\/v1\/room\/([^?]*)/) || [])[1] || "";

server.on("upgrade", (req, socket, head) => {
  say("request " + JSON.stringify({ method: req.method, url: req.url, version: req.httpVersion, headers: req.rawHeaders }));
  socket.on("close", () => say("closed"));
  socket.on("end", () => socket.destroy());  // the server keeps half-open sockets otherwise
  const room = roomOf(req);
  const status = room.match(/^s(\d{3})/);
  if (status) {
    socket.end(`HTTP/1.1 ${status[1]} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  if (room.startsWith("silent")) return socket.resume();  // reads on, so that it sees the end
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on("message", (data, binary) => {
      say("message " + data.length);
      const text = binary ? "" : data.toString();
      if (text.startsWith("big ")) return ws.send(Buffer.alloc(Number(text.slice(4)), 7));
      if (text === "close") return ws.close(1000, "bye");
      ws.send(data, { binary });
    });
  });
});
server.on("tlsClientError", () => say("tls-error"));
server.listen(Number(port), "::", () => say("listening " + server.address().port));
