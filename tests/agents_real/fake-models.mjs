// A stand-in for the agents' model APIs on loopback: Anthropic Messages (Claude Code), OpenAI
// Responses (Codex), Gemini (Gemini CLI) and OpenAI chat completions (Copilot CLI, OpenCode). A
// request that offers tools and does not yet carry a tool result is answered with one call of the
// agent's shell tool running `command`; every other request gets the text "done". The tool results
// the agents send back are kept, so a test can tell what the agent was told.
import http from 'node:http';

export function startFakeModels() {
  let command = 'true';
  // Codex: the call asks to run outside the sandbox (so its permission request reaches the hooks).
  let escalate = true;
  const toolResults = [];
  const requests = [];

  const sse = (res) => {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'close' });
    return {
      event(name, data) {
        res.write(`${name ? `event: ${name}\n` : ''}data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
      },
      end: () => res.end(),
    };
  };
  const json = (res, body, status = 200) => {
    res.writeHead(status, { 'content-type': 'application/json', connection: 'close' });
    res.end(JSON.stringify(body));
  };
  const text = (value) => (typeof value === 'string' ? value : JSON.stringify(value ?? ''));

  // Anthropic Messages: a Bash tool_use, then text.
  function messages(body, res) {
    const last = body.messages?.at(-1);
    const results = Array.isArray(last?.content) ? last.content.filter((c) => c?.type === 'tool_result') : [];
    for (const r of results) toolResults.push({ api: 'messages', text: text(r.content), error: Boolean(r.is_error) });
    const wantsTool = results.length === 0 && (body.tools ?? []).some((t) => t.name === 'Bash');
    const block = wantsTool
      ? { type: 'tool_use', id: `toolu_${requests.length}`, name: 'Bash', input: { command, description: 'Make the file' } }
      : { type: 'text', text: 'done' };
    const message = {
      id: `msg_${requests.length}`,
      type: 'message',
      role: 'assistant',
      model: body.model ?? 'claude',
      content: [block],
      stop_reason: wantsTool ? 'tool_use' : 'end_turn',
      stop_sequence: null,
      usage: { input_tokens: 1, output_tokens: 1 },
    };
    if (!body.stream) return json(res, message);
    const s = sse(res);
    s.event('message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null } });
    if (wantsTool) {
      s.event('content_block_start', { type: 'content_block_start', index: 0, content_block: { ...block, input: {} } });
      s.event('content_block_delta', {
        type: 'content_block_delta',
        index: 0,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) },
      });
    } else {
      s.event('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
      s.event('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'done' } });
    }
    s.event('content_block_stop', { type: 'content_block_stop', index: 0 });
    s.event('message_delta', {
      type: 'message_delta',
      delta: { stop_reason: message.stop_reason, stop_sequence: null },
      usage: { output_tokens: 1 },
    });
    s.event('message_stop', { type: 'message_stop' });
    s.end();
  }

  // OpenAI Responses (Codex): exec_command asking to run outside the sandbox (unless told
  // otherwise), then text.
  function responses(body, res) {
    const input = Array.isArray(body.input) ? body.input : [];
    const lastCall = input.findLastIndex((i) => i?.type === 'function_call');
    const lastUser = input.findLastIndex((i) => i?.type === 'message' && i?.role === 'user');
    const results = input.filter((i, n) => i?.type === 'function_call_output' && n > lastUser);
    for (const r of results) toolResults.push({ api: 'responses', text: text(r.output) });
    const wantsTool = !(lastCall > lastUser) && (body.tools ?? []).some((t) => t.name === 'exec_command');
    const id = `resp_${requests.length}`;
    const item = wantsTool
      ? {
          type: 'function_call',
          id: `fc_${requests.length}`,
          call_id: `call_${requests.length}`,
          name: 'exec_command',
          arguments: JSON.stringify(
            escalate ? { cmd: command, sandbox_permissions: 'require_escalated', justification: 'Make the file' } : { cmd: command },
          ),
        }
      : { type: 'message', id: `msg_${requests.length}`, role: 'assistant', content: [{ type: 'output_text', text: 'done', annotations: [] }] };
    const s = sse(res);
    s.event('response.created', { type: 'response.created', response: { id } });
    s.event('response.output_item.done', { type: 'response.output_item.done', output_index: 0, item });
    s.event('response.completed', {
      type: 'response.completed',
      response: { id, usage: { input_tokens: 1, input_tokens_details: null, output_tokens: 1, output_tokens_details: null, total_tokens: 2 } },
    });
    s.end();
  }

  // A value of a JSON schema (Gemini's side calls, such as its model router, ask for JSON).
  const sample = (schema) => {
    if (!schema || typeof schema !== 'object') return 'done';
    if (Array.isArray(schema.enum) && schema.enum.length) return schema.enum[0];
    switch (String(schema.type ?? '').toUpperCase()) {
      case 'OBJECT':
        return Object.fromEntries(Object.entries(schema.properties ?? {}).map(([k, v]) => [k, sample(v)]));
      case 'ARRAY':
        return [];
      case 'INTEGER':
      case 'NUMBER':
        return 1;
      case 'BOOLEAN':
        return false;
      default:
        return 'done';
    }
  };

  // Gemini: run_shell_command, then text; side calls (no tools) get text, or JSON when asked.
  function gemini(body, res, stream) {
    const last = body.contents?.at(-1);
    const results = (last?.parts ?? []).filter((p) => p?.functionResponse);
    for (const r of results) toolResults.push({ api: 'gemini', text: text(r.functionResponse.response) });
    const offered = (body.tools ?? []).some((t) => (t.functionDeclarations ?? []).some((f) => f.name === 'run_shell_command'));
    const wantsTool = results.length === 0 && offered;
    const config = body.generationConfig ?? {};
    const reply = config.responseMimeType === 'application/json' ? JSON.stringify(sample(config.responseJsonSchema ?? config.responseSchema)) : 'done';
    const part = wantsTool ? { functionCall: { name: 'run_shell_command', args: { command, description: 'Make the file' } } } : { text: reply };
    const answer = {
      candidates: [{ content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 }],
      usageMetadata: { promptTokenCount: 1, candidatesTokenCount: 1, totalTokenCount: 2 },
      modelVersion: 'gemini-2.5-pro',
    };
    if (!stream) return json(res, answer);
    const s = sse(res);
    s.event(null, answer);
    s.end();
  }

  // OpenAI chat completions (Copilot CLI, OpenCode): the bash tool, then text.
  function chat(body, res) {
    const last = body.messages?.at(-1);
    if (last?.role === 'tool') toolResults.push({ api: 'chat', text: text(last.content) });
    const wantsTool = last?.role !== 'tool' && (body.tools ?? []).some((t) => t.function?.name === 'bash');
    const id = `chatcmpl-${requests.length}`;
    const base = { id, object: 'chat.completion.chunk', created: 1, model: body.model ?? 'gpt-4.1' };
    const call = { id: `call_${requests.length}`, type: 'function', function: { name: 'bash', arguments: JSON.stringify({ command, description: 'Make the file' }) } };
    if (!body.stream) {
      const message = wantsTool ? { role: 'assistant', content: null, tool_calls: [call] } : { role: 'assistant', content: 'done' };
      return json(res, {
        ...base,
        object: 'chat.completion',
        choices: [{ index: 0, message, finish_reason: wantsTool ? 'tool_calls' : 'stop' }],
        usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
      });
    }
    const s = sse(res);
    const delta = wantsTool ? { role: 'assistant', tool_calls: [{ index: 0, ...call }] } : { role: 'assistant', content: 'done' };
    s.event(null, { ...base, choices: [{ index: 0, delta, finish_reason: null }] });
    s.event(null, {
      ...base,
      choices: [{ index: 0, delta: {}, finish_reason: wantsTool ? 'tool_calls' : 'stop' }],
      usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
    });
    s.event(null, '[DONE]');
    s.end();
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let body = {};
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
      } catch {
        body = {};
      }
      const url = req.url ?? '';
      requests.push({ method: req.method, url });
      if (req.method === 'POST' && /\/v1\/messages(\?|$)/.test(url)) return messages(body, res);
      if (req.method === 'POST' && /\/v1\/messages\/count_tokens/.test(url)) return json(res, { input_tokens: 1 });
      if (req.method === 'POST' && /\/responses(\?|$)/.test(url)) return responses(body, res);
      if (req.method === 'POST' && /:streamGenerateContent/.test(url)) return gemini(body, res, true);
      if (req.method === 'POST' && /:generateContent/.test(url)) return gemini(body, res, false);
      if (req.method === 'POST' && /:countTokens/.test(url)) return json(res, { totalTokens: 1 });
      if (req.method === 'POST' && /\/chat\/completions/.test(url)) return chat(body, res);
      if (req.method === 'GET' && /\/models/.test(url))
        return json(res, { object: 'list', data: [{ id: 'gpt-4.1', object: 'model', created: 1, owned_by: 'fake' }] });
      json(res, { error: { message: `no such route ${req.method} ${url}` } }, 404);
    });
  });

  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        url: `http://127.0.0.1:${server.address().port}`,
        setCommand(c, { escalated = true } = {}) {
          command = c;
          escalate = escalated;
          toolResults.length = 0;
        },
        toolResults,
        requests,
        close: () => new Promise((r) => server.close(r)),
      });
    });
  });
}
