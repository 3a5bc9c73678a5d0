// A stand-in for the test host, speaking its line protocol: it answers "echo" with its arguments,
// fails "fail" with its text, answers "slow" after "fast", and broadcasts an event for "emit".
import readline from 'node:readline';

const send = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
let slow = null;
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const { id, window, cmd, args } = JSON.parse(line);
  if (cmd === 'echo') send({ id, value: { window, args } });
  else if (cmd === 'fail') send({ id, error: args.text });
  else if (cmd === 'slow') slow = id;
  else if (cmd === 'fast') {
    send({ id, value: 'fast' });
    if (slow !== null) send({ id: slow, value: 'slow' });
  } else if (cmd === 'emit') {
    send({ event: args.event, window: args.window, payload: args.payload });
    send({ id, value: null });
  } else send({ id, error: `Command ${cmd} not found` });
});
