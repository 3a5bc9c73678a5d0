// The pages' command wrappers against the dispatcher's command table: every wrapper names a
// command the dispatcher knows, sends only its argument keys and every key it requires.
// The table is read from the dispatcher's source (app/shell/command_table.cpp); before that file exists
// the checked-in copy beside this test stands in for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { commandRows, rowKeys, CommandBridge } from '../../ui/engine.js';
import { flowRows, FlowBridge } from '../../ui/load.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.NUBIX_SOURCE_DIR ?? path.resolve(here, '../..');
const tableSource = process.env.NUBIX_COMMAND_TABLE ?? path.join(sourceDir, 'app/shell/command_table.cpp');

/** name -> [{key, optional}] from the rows {"name", MODE, GUARD, "@state key:type key:type? ..."}. */
function readDispatcherTable(cpp) {
  const table = {};
  const row = /\{\s*"([a-z0-9_]+)",\s*\w+,\s*\w+,\s*((?:"[^"]*"\s*)+)\}/g;
  for (const [, name, literals] of cpp.matchAll(row)) {
    const params = [...literals.matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
    table[name] = params
      .split(/\s+/)
      .filter((word) => word && !word.startsWith('@'))
      .map((word) => {
        const [key, type] = word.split(':');
        return { key, type, optional: type.endsWith('?') };
      });
  }
  return table;
}

const table = existsSync(tableSource)
  ? readDispatcherTable(readFileSync(tableSource, 'utf8'))
  : JSON.parse(readFileSync(path.join(here, 'fixtures/dispatcher-commands.json'), 'utf8')).commands;

// The accounts panel's calls all go through one command.
const panelRow = ['accounts', 'accounts_api', ['method', 'path', 'body'], 'strict'];
// Reached by pages directly rather than through a wrapper.
const calledDirectly = ['hooks_accounts_status'];

test('the dispatcher table has 175 commands', () => {
  assert.equal(Object.keys(table).length, 175);
});

test('every wrapper calls a known command with its exact argument keys', () => {
  const problems = [];
  for (const row of [...commandRows, ...flowRows, panelRow]) {
    const [member, command, keyTexts] = row;
    const args = table[command];
    if (!args) {
      problems.push(`${member}: ${command} is not a dispatcher command`);
      continue;
    }
    if (keyTexts.length === 1 && keyTexts[0] === '*') continue; // the caller's record is the argument record
    const sent = rowKeys(row);
    const known = args.map((a) => a.key);
    for (const key of sent) if (!known.includes(key)) problems.push(`${member}: ${command} has no argument ${key}`);
    for (const a of args) if (!a.optional && !sent.includes(a.key)) problems.push(`${member}: ${command} needs ${a.key}`);
  }
  assert.deepEqual(problems, []);
});

test('every dispatcher command is reached by a wrapper, apart from the ones pages call directly', () => {
  const reached = new Set([...commandRows, ...flowRows, panelRow].map((row) => row[1]));
  const unreached = Object.keys(table).filter((name) => !reached.has(name));
  assert.deepEqual(unreached, calledDirectly);
});

test('the wrapper tables have their members and no duplicate names', () => {
  assert.equal(commandRows.length, 138);
  assert.equal(flowRows.length, 36);
  assert.equal(Object.keys(CommandBridge).length, 138);
  assert.equal(Object.keys(FlowBridge).length, 36);
  const twice = commandRows.filter((row, i) => commandRows.findIndex((r) => r[1] === row[1]) !== i).map((r) => r[0]);
  assert.deepEqual(twice, ['approvalAnswerOrThrow']);
});
