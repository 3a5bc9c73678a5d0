// A stand-in for the bridge (ponte.js): listens on 127.0.0.1 at NUBIX_PONTE_PORTA, answers the
// health probe with the bridge's header and its own pid, and the first-run question with
// {"abrir": FAKE_BRIDGE_ABRIR === "1"}. FAKE_BRIDGE_EXIT=<code> makes it exit at once instead.
'use strict';
const http = require('http');

if (process.env.FAKE_BRIDGE_EXIT !== undefined) process.exit(Number(process.env.FAKE_BRIDGE_EXIT));

const port = Number(process.env.NUBIX_PONTE_PORTA || 23340);
const json = (res, code, body) => {
  res.writeHead(code, { 'content-type': 'application/json', 'x-bravik-ponte': '1' });
  res.end(JSON.stringify(body));
};
const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/v1/saude') return json(res, 200, { ok: true, pid: process.pid });
  if (req.method === 'POST' && req.url === '/local/parear/primeira-vez')
    return json(res, 200, { abrir: process.env.FAKE_BRIDGE_ABRIR === '1' });
  return json(res, 404, { erro: 'not here' });
});
server.listen(port, '127.0.0.1', () => console.log(`fake bridge ${process.pid} on ${port}`));
