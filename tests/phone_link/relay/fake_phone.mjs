// The phone's half of the relay encryption, written apart from the program's code with Node's own
// crypto so that the two can only agree through the wire format. Talks over stdin/stdout, one
// command a line, bytes in hex:
//   start:            prints "init <hex>": a fresh nonce and init for the key and room of the
//                     arguments; the session starts over
//   init-with K R:    prints "init <hex>" made with relay key K (base64url) and room R
//   accept <hex>:     checks the computer's accept, derives the session keys; prints "ok" or "bad-accept"
//   seal <hex>:       prints "frame <hex>" (phone to computer, next sequence number)
//   seal-plain <hex>: seals the given padded plaintext as it is (for malformed plaintexts)
//   open <hex>:       prints "payload <hex>" or "refused"
// Usage: node fake_phone.mjs <relay key base64url> <room>
import crypto from "node:crypto";
import readline from "node:readline";

const LABEL = "bravik-relay/v1";
const [keyText, room] = process.argv.slice(2);
const relayKey = Buffer.from(keyText, "base64url");
const roomBytes = Buffer.from(room, "ascii");

const hkdf = (ikm, salt, info, length) => Buffer.from(crypto.hkdfSync("sha256", ikm, salt, Buffer.from(info), length));
const hmac = (key, ...parts) => {
  const h = crypto.createHmac("sha256", key);
  for (const p of parts) h.update(p);
  return h.digest();
};

function makeInit(key, roomText, nonce) {
  const auth = hkdf(key, Buffer.alloc(0), `${LABEL} auth`, 32);
  const proof = hmac(auth, Buffer.from("init"), Buffer.from(roomText, "ascii"), nonce);
  return Buffer.concat([Buffer.from([1, 1]), Buffer.alloc(8), nonce, proof]);
}

let phoneNonce = crypto.randomBytes(16);
let sendKey = null;
let receiveKey = null;
let sendCounter = 0n;
let receiveCounter = 0n;

function header(seq) {
  const h = Buffer.alloc(10);
  h[0] = 1;
  h[1] = 3;
  h.writeBigUInt64BE(seq, 2);
  return h;
}
function nonceFor(direction, seq) {
  const n = Buffer.alloc(12);
  n[0] = direction;
  n.writeBigUInt64BE(seq, 4);
  return n;
}
const aad = (direction, h) => Buffer.concat([Buffer.from(LABEL), roomBytes, Buffer.from([direction]), h]);

function sealPlain(plain) {
  const h = header(sendCounter);
  const c = crypto.createCipheriv("aes-256-gcm", sendKey, nonceFor(1, sendCounter));
  c.setAAD(aad(1, h));
  const body = Buffer.concat([c.update(plain), c.final()]);
  sendCounter += 1n;
  return Buffer.concat([h, body, c.getAuthTag()]);
}
function seal(payload) {
  const padded = Math.ceil((4 + payload.length) / 128) * 128;
  const plain = Buffer.alloc(padded);
  plain.writeUInt32BE(payload.length, 0);
  payload.copy(plain, 4);
  return sealPlain(plain);
}
function open(frame) {
  if (frame.length < 26 || frame[0] !== 1 || frame[1] !== 3) return null;
  const h = frame.subarray(0, 10);
  if (h.readBigUInt64BE(2) !== receiveCounter) return null;
  try {
    const d = crypto.createDecipheriv("aes-256-gcm", receiveKey, nonceFor(2, receiveCounter));
    d.setAAD(aad(2, h));
    d.setAuthTag(frame.subarray(frame.length - 16));
    const plain = Buffer.concat([d.update(frame.subarray(10, frame.length - 16)), d.final()]);
    if (plain.length < 128 || plain.length % 128 !== 0) return null;
    const length = plain.readUInt32BE(0);
    if (length > 65536 || 4 + length > plain.length) return null;
    if (plain.subarray(4 + length).some((b) => b !== 0)) return null;
    receiveCounter += 1n;
    return plain.subarray(4, 4 + length);
  } catch {
    return null;
  }
}

const say = (line) => process.stdout.write(line + "\n");
const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  const [command, a = "", b = ""] = line.trim().split(" ");
  if (command === "start") {
    phoneNonce = crypto.randomBytes(16);
    sendCounter = 0n;
    receiveCounter = 0n;
    return say("init " + makeInit(relayKey, room, phoneNonce).toString("hex"));
  }
  if (command === "init-with") return say("init " + makeInit(Buffer.from(a, "base64url"), b, phoneNonce).toString("hex"));
  if (command === "accept") {
    const accept = Buffer.from(a, "hex");
    const auth = hkdf(relayKey, Buffer.alloc(0), `${LABEL} auth`, 32);
    const computerNonce = accept.subarray(10, 26);
    const proof = hmac(auth, Buffer.from("accept"), roomBytes, phoneNonce, computerNonce);
    const good = accept.length === 58 && accept[0] === 1 && accept[1] === 2 &&
      accept.subarray(2, 10).every((x) => x === 0) && crypto.timingSafeEqual(proof, accept.subarray(26));
    if (!good) return say("bad-accept");
    const material = hkdf(relayKey, Buffer.concat([phoneNonce, computerNonce]), `${LABEL} session`, 64);
    sendKey = material.subarray(0, 32);
    receiveKey = material.subarray(32, 64);
    return say("ok");
  }
  if (command === "seal") return say("frame " + seal(Buffer.from(a, "hex")).toString("hex"));
  if (command === "seal-plain") return say("frame " + sealPlain(Buffer.from(a, "hex")).toString("hex"));
  if (command === "open") {
    const payload = open(Buffer.from(a, "hex"));
    return say(payload === null ? "refused" : "payload " + payload.toString("hex"));
  }
  say("unknown " + command);
});
