// The chat answers' Markdown subset, built as DOM nodes only: an answer's text never becomes markup,
// and only http and https addresses become links (opened by the caller, never by the page itself).
//
// renderMarkdown(text, {document, openUrl(url), copy(text) -> Promise<boolean>, copyLabel, copiedLabel})
// returns a DocumentFragment.

const FENCE = '```';
const HEADING = /^(#{1,})(?: (.*)|)$/;
const RULE = /^(?:---|\*\*\*|___)$/;
const BULLET = /^( *)[-*+] (.*)$/;
const NUMBERED = /^( *)(\d+)\. +(.*)$/;
const WORD = /[\p{L}\p{N}_]/u;
const WEB_ADDRESS = /^https?:\/\/\S+$/i;

const isQuote = (trimmed) => trimmed === '>' || trimmed.startsWith('> ');

function lineKind(line) {
  const trimmed = line.trim();
  if (line.startsWith(FENCE)) return 'fence';
  if (trimmed === '') return 'blank';
  if (HEADING.test(line)) return 'heading';
  if (RULE.test(trimmed)) return 'rule';
  if (isQuote(trimmed)) return 'quote';
  if (BULLET.test(line) || NUMBERED.test(line)) return 'item';
  return 'text';
}

/** Inline formatting of `text` appended to `parent`. */
function inline(doc, parent, text, options) {
  let plain = '';
  const flush = () => {
    if (plain) parent.append(doc.createTextNode(plain));
    plain = '';
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '`') {
      const end = text.indexOf('`', i + 1);
      if (end > i + 1) {
        flush();
        const code = doc.createElement('code');
        code.textContent = text.slice(i + 1, end);
        parent.append(code);
        i = end + 1;
        continue;
      }
    }
    if ((c === '*' || c === '_') && text[i + 1] === c) {
      const marker = c + c;
      const end = text.indexOf(marker, i + 2);
      if (end > i + 2) {
        flush();
        const strong = doc.createElement('strong');
        inline(doc, strong, text.slice(i + 2, end), options);
        parent.append(strong);
        i = end + 2;
        continue;
      }
      // An unclosed double marker stays as written and opens no single one.
      plain += marker;
      i += 2;
      continue;
    }
    if (c === '*' || c === '_') {
      const opensWord = c === '_' && i > 0 && WORD.test(text[i - 1]);
      let end = -1;
      for (let j = i + 1; j < text.length && !opensWord; j += 1) {
        if (text[j] !== c || text[j + 1] === c) continue;
        if (c === '_' && j + 1 < text.length && WORD.test(text[j + 1])) continue;
        end = j;
        break;
      }
      if (end > i + 1) {
        flush();
        const em = doc.createElement('em');
        inline(doc, em, text.slice(i + 1, end), options);
        parent.append(em);
        i = end + 1;
        continue;
      }
    }
    if (c === '[') {
      const close = text.indexOf('](', i + 1);
      const end = close < 0 ? -1 : text.indexOf(')', close + 2);
      if (close > i && end > close) {
        flush();
        const label = text.slice(i + 1, close);
        const address = text.slice(close + 2, end).trim();
        if (WEB_ADDRESS.test(address)) {
          const link = doc.createElement('a');
          link.href = address;
          link.title = address;
          link.addEventListener('click', (event) => {
            event.preventDefault();
            options.openUrl?.(address);
          });
          inline(doc, link, label, options);
          parent.append(link);
        } else {
          const span = doc.createElement('span');
          inline(doc, span, label, options);
          parent.append(span);
        }
        i = end + 1;
        continue;
      }
    }
    plain += c;
    i += 1;
  }
  flush();
}

function codeBlock(doc, language, lines, options) {
  const box = doc.createElement('div');
  box.className = 'md-code';
  if (language) box.dataset.language = language;
  const pre = doc.createElement('pre');
  pre.textContent = lines.join('\n');
  const copy = doc.createElement('button');
  copy.className = 'md-copy';
  copy.title = options.copyLabel ?? 'Copy';
  copy.textContent = options.copyLabel ?? 'Copy';
  copy.addEventListener('click', async () => {
    const ok = await options.copy?.(pre.textContent);
    if (!ok) return;
    copy.textContent = `✓ ${options.copiedLabel ?? 'Copied'}`;
    setTimeout(() => {
      copy.textContent = options.copyLabel ?? 'Copy';
    }, 1500);
  });
  box.append(pre, copy);
  return box;
}

function listItem(doc, indent, marker, text, options) {
  const item = doc.createElement('div');
  item.className = 'md-item';
  item.style.paddingLeft = `${Math.floor(indent / 2) * 12}px`;
  const mark = doc.createElement('span');
  mark.className = 'md-marker';
  mark.textContent = marker;
  const body = doc.createElement('span');
  inline(doc, body, text, options);
  item.append(mark, body);
  return item;
}

export function renderMarkdown(text, options = {}) {
  const doc = options.document ?? globalThis.document;
  const out = doc.createDocumentFragment();
  const lines = String(text ?? '').replace(/\r\n?/g, '\n').split('\n');
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const kind = lineKind(line);
    const trimmed = line.trim();
    if (kind === 'fence') {
      const language = line.slice(FENCE.length).trim();
      const body = [];
      i += 1;
      while (i < lines.length && !lines[i].startsWith(FENCE)) body.push(lines[(i += 1) - 1]);
      i += 1; // the closing fence, when there is one
      out.append(codeBlock(doc, language, body, options));
      continue;
    }
    i += 1;
    if (kind === 'blank') continue;
    if (kind === 'heading') {
      const [, hashes, content = ''] = line.match(HEADING);
      if (content.trim() === '') continue;
      const heading = doc.createElement(`h${Math.min(6, hashes.length)}`);
      heading.className = 'md-heading';
      inline(doc, heading, content.trim(), options);
      out.append(heading);
    } else if (kind === 'rule') {
      out.append(doc.createElement('hr'));
    } else if (kind === 'quote') {
      const quote = doc.createElement('blockquote');
      inline(doc, quote, trimmed === '>' ? '' : trimmed.slice(2), options);
      out.append(quote);
    } else if (kind === 'item') {
      const bullet = line.match(BULLET);
      if (bullet) out.append(listItem(doc, bullet[1].length, '•', bullet[2], options));
      else {
        const [, spaces, number, content] = line.match(NUMBERED);
        out.append(listItem(doc, spaces.length, `${number}.`, content, options));
      }
    } else {
      const paragraph = [trimmed];
      while (i < lines.length && lineKind(lines[i]) === 'text') paragraph.push(lines[(i += 1) - 1].trim());
      const p = doc.createElement('p');
      inline(doc, p, paragraph.join('\n'), options);
      out.append(p);
    }
  }
  return out;
}
