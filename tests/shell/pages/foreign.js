// Tries every way out of app://local/ towards a page that would call a command.
import { invoke } from '/bridge.js';

const port = await invoke('port');
const evil = `http://127.0.0.1:${port}/evil.html`;
const frame = document.createElement('iframe');
frame.src = evil;
document.body.append(frame);
window.open(evil);
window.open(evil, '_self');
setTimeout(() => { location.href = evil; }, 300);
setTimeout(() => { invoke('still-here', location.href); }, 1500);
