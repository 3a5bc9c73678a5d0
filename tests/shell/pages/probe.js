// Drives every kind of command answer, then waits for the native "ping" event.
import { invoke, listen } from '/bridge.js';

listen('ping', (payload) => invoke('got-ping', payload));

const results = {};
results.echo = await invoke('echo', { n: 1, s: 'quote " tag </script> \u2028 back \\' });
results.fail = await invoke('fail').then(() => 'resolved', (e) => e.message);
results.bytes = Array.from(new Uint8Array(await invoke('bytes')));
results.emptyBytes = (await invoke('empty-bytes')).byteLength;
results.number = await invoke('number');
results.dropped = await invoke('drop').then(() => 'resolved', (e) => e.message);
const stop = listen('never', () => {});
stop();
await invoke('ready', results);
