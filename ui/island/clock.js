// The clock in the middle of the compact bar: short weekday, day and short month, two spaces, then
// hour and minute, all in the system's own formats.

const dateFormat = () => new Intl.DateTimeFormat(undefined, { weekday: 'short', day: 'numeric', month: 'short' });
const timeFormat = () => new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });

export function clockText(date = new Date()) {
  return `${dateFormat().format(date)}  ${timeFormat().format(date)}`;
}

export class IslandClock {
  constructor(element) {
    this.element = element;
    this.text = '';
    this.shown = null;
  }

  refresh(date = new Date()) {
    const text = clockText(date);
    if (text !== this.text) {
      this.element.textContent = text;
      this.text = text;
    }
  }

  show(on) {
    if (on === this.shown) return;
    this.shown = on;
    this.element.classList.toggle('on', on);
    if (on) this.refresh();
  }
}
